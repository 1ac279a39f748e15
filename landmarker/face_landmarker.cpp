#include "landmarker/face_landmarker.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace mediapipe::tasks::vision::face_landmarker {
namespace {

using vision::core::RunningMode;

absl::Status ValidateOptions(const FaceLandmarkerOptions& options) {
  const bool live = options.running_mode == RunningMode::LIVE_STREAM;
  if (live && !options.result_callback) {
    return absl::InvalidArgumentError(
        "The vision task is in live stream mode, a user-defined result callback must be "
        "provided.");
  }
  if (!live && options.result_callback) {
    return absl::InvalidArgumentError(
        "The vision task is in image or video mode, a user-defined result callback shouldn't "
        "be provided.");
  }
  if (options.num_faces != 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "This face landmarker tracks one face only: num_faces must be 1, got ",
        options.num_faces, "."));
  }
  return absl::OkStatus();
}

}  // namespace

class FaceLandmarker::Impl {};

absl::StatusOr<std::unique_ptr<FaceLandmarker>> FaceLandmarker::Create(
    std::unique_ptr<FaceLandmarkerOptions> options) {
  if (options == nullptr) return absl::InvalidArgumentError("FaceLandmarkerOptions are missing.");
  if (absl::Status status = ValidateOptions(*options); !status.ok()) return status;
  // The inference engine is not wired in yet.
  return absl::UnimplementedError("The face landmarker engine is not built yet.");
}

FaceLandmarker::FaceLandmarker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FaceLandmarker::~FaceLandmarker() { Close().IgnoreError(); }

absl::StatusOr<FaceLandmarkerResult> FaceLandmarker::Detect(
    Image, std::optional<vision::core::ImageProcessingOptions>) {
  return absl::UnimplementedError("The face landmarker engine is not built yet.");
}

absl::StatusOr<FaceLandmarkerResult> FaceLandmarker::DetectForVideo(
    Image, int64_t, std::optional<vision::core::ImageProcessingOptions>) {
  return absl::UnimplementedError("The face landmarker engine is not built yet.");
}

absl::Status FaceLandmarker::DetectAsync(Image, int64_t,
                                         std::optional<vision::core::ImageProcessingOptions>) {
  return absl::UnimplementedError("The face landmarker engine is not built yet.");
}

absl::Status FaceLandmarker::Close() { return absl::OkStatus(); }

}  // namespace mediapipe::tasks::vision::face_landmarker
