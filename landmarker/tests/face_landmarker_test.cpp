#include "landmarker/face_landmarker.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace mediapipe::tasks::vision::face_landmarker {
namespace {

using vision::core::RunningMode;

void IgnoreResult(absl::StatusOr<FaceLandmarkerResult>, const Image&, int64_t) {}

struct OptionsCase {
  const char* name;
  RunningMode mode;
  bool with_callback;
  int num_faces;
  const char* message;
};

class CreateRefusesOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(CreateRefusesOptions, WithInvalidArgument) {
  const OptionsCase& c = GetParam();
  auto options = std::make_unique<FaceLandmarkerOptions>();
  options->base_options.model_asset_path = std::string(VEXMIRA_MODEL_DIR) + "/face_landmarker.task";
  options->running_mode = c.mode;
  options->num_faces = c.num_faces;
  if (c.with_callback) options->result_callback = IgnoreResult;
  auto landmarker = FaceLandmarker::Create(std::move(options));
  ASSERT_FALSE(landmarker.ok());
  EXPECT_EQ(landmarker.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(landmarker.status().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Options, CreateRefusesOptions,
    ::testing::Values(
        OptionsCase{"live_stream_without_callback", RunningMode::LIVE_STREAM, false, 1,
                    "The vision task is in live stream mode, a user-defined result callback "
                    "must be provided."},
        OptionsCase{"image_with_callback", RunningMode::IMAGE, true, 1,
                    "The vision task is in image or video mode, a user-defined result "
                    "callback shouldn't be provided."},
        OptionsCase{"video_with_callback", RunningMode::VIDEO, true, 1,
                    "The vision task is in image or video mode, a user-defined result "
                    "callback shouldn't be provided."},
        OptionsCase{"two_faces", RunningMode::LIVE_STREAM, true, 2,
                    "This face landmarker tracks one face only: num_faces must be 1, got 2."},
        OptionsCase{"no_faces", RunningMode::IMAGE, false, 0,
                    "This face landmarker tracks one face only: num_faces must be 1, got 0."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaceLandmarkerCreate, RefusesMissingOptions) {
  auto landmarker = FaceLandmarker::Create(nullptr);
  EXPECT_EQ(landmarker.status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace mediapipe::tasks::vision::face_landmarker
