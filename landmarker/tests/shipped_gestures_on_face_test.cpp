// The shipped gesture files against the face engine's own scores, as the
// service's face track gives them once it has learned the face's rest: each
// gesture must complete when its movement is performed from the face at rest
// and must never complete on the face at rest. Two faces at rest: the
// canonical one and one of other proportions.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gesture_detector.h"
#include "landmarker/blendshapes.h"
#include "landmarker/tests/face_scorer.h"
#include "landmarker/tests/geometry_test_support.h"

namespace face_engine {
namespace {

using testing::HeadPose;
using testing::Mesh;

const HeadPose kPoses[] = {
    {"frontal", 0, 0, 0, {0, 0, -50}},
    {"turned", -22, 10, -8, {6, -3, -65}},
};

struct ShippedGesture {
  const char* file;
  const char* signal_key;
  std::function<Mesh(Mesh)> perform;
};

void PrintTo(const ShippedGesture& g, std::ostream* os) { *os << g.file; }

class ShippedGestureOnFace : public ::testing::TestWithParam<ShippedGesture> {
 protected:
  static void SetUpTestSuite() { scorer_ = testing::FaceScorer::Create().release(); }
  static void TearDownTestSuite() {
    delete scorer_;
    scorer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(scorer_, nullptr);
    const std::string path =
        std::string(VEXMIRA_SOURCE_ROOT) + "/gestures/" + GetParam().file;
    const GestureDetector::AddResult added = detector_.add_gesture_from_file(path);
    ASSERT_TRUE(added.success) << path;
    gesture_ = detector_.get_gesture_by_label(added.label);
    ASSERT_NE(gesture_, nullptr);
    ASSERT_EQ(gesture_->get_signal_key(), std::string(GetParam().signal_key));
    ASSERT_GE(gesture_->get_sequence().size(), 2u);
    detector_.set_signal_trigger_callback([this](const std::string&) { ++completions_; });
    detector_.start_all();
  }

  // The 52 scores of `face` seen through `pose` by a face track that learned
  // its rest on `rest` (seen frontally), named as the service passes them on.
  static SignalMap SignalsOf(const Mesh& face, const HeadPose& pose, const Mesh& rest) {
    const BlendshapeEstimator::Scores scores = scorer_->TrackedScoresOf(face, pose, rest);
    SignalMap signals;
    for (int i = 0; i < kBlendshapeCount; ++i) {
      signals[BlendshapeEstimator::Names()[i]] = scores[i];
    }
    return signals;
  }

  double ScoreOf(const Mesh& face, const HeadPose& pose, const Mesh& rest) const {
    return SignalsOf(face, pose, rest).at(GetParam().signal_key);
  }
  double RiseThreshold() const { return gesture_->get_sequence().front().value; }
  double FallThreshold() const { return gesture_->get_sequence().back().value; }
  static const Mesh& Canonical() { return scorer_->Canonical(); }
  static std::vector<Mesh> RestFaces() {
    return {Canonical(), testing::OtherProportions(Canonical())};
  }

  static testing::FaceScorer* scorer_;
  GestureDetector detector_;
  Gesture* gesture_ = nullptr;
  int completions_ = 0;
};
testing::FaceScorer* ShippedGestureOnFace::scorer_ = nullptr;

TEST_P(ShippedGestureOnFace, ThresholdsSeparateRestFromMovement) {
  for (const Mesh& rest_face : RestFaces()) {
    const Mesh performed = GetParam().perform(rest_face);
    for (const HeadPose& pose : kPoses) {
      const double rest = ScoreOf(rest_face, pose, rest_face);
      const double moved = ScoreOf(performed, pose, rest_face);
      RecordProperty(std::string(pose.name) + "_rest", std::to_string(rest));
      RecordProperty(std::string(pose.name) + "_performed", std::to_string(moved));
      EXPECT_LT(rest, FallThreshold()) << pose.name;
      EXPECT_FALSE(gesture_->check_(rest)) << pose.name << ": rest passes the first step";
      EXPECT_GT(moved, RiseThreshold()) << pose.name;
    }
  }
}

TEST_P(ShippedGestureOnFace, RestMovementRestCompletesTheGesture) {
  for (const Mesh& rest_face : RestFaces()) {
    const Mesh performed = GetParam().perform(rest_face);
    for (const HeadPose& pose : kPoses) {
      detector_.reset_all();
      completions_ = 0;
      const SignalMap rest = SignalsOf(rest_face, pose, rest_face);
      detector_.process_signals(rest);
      detector_.process_signals(SignalsOf(performed, pose, rest_face));
      EXPECT_EQ(completions_, 0) << pose.name << ": completed before the return to rest";
      detector_.process_signals(rest);
      EXPECT_EQ(completions_, 1) << pose.name;
    }
  }
}

TEST_P(ShippedGestureOnFace, RestAloneNeverCompletesIt) {
  for (const Mesh& rest_face : RestFaces()) {
    for (const HeadPose& pose : kPoses) {
      const SignalMap rest = SignalsOf(rest_face, pose, rest_face);
      for (int frame = 0; frame < 30; ++frame) detector_.process_signals(rest);
      EXPECT_EQ(gesture_->get_current_index(), 0u) << pose.name;
    }
  }
  EXPECT_EQ(completions_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shipped, ShippedGestureOnFace,
    ::testing::Values(
        ShippedGesture{"blink.json", "eyeBlinkLeft",
                       [](Mesh m) { testing::MoveLidOntoLid(m, testing::kLeftLids); return m; }},
        ShippedGesture{"smile.json", "mouthSmileLeft", testing::Smile},
        ShippedGesture{"openMouth.json", "jawOpen",
                       [](Mesh m) { return testing::DropJaw(m, 2.2f); }},
        ShippedGesture{"raiseEyebrows.json", "browInnerUp", testing::RaiseBrows},
        ShippedGesture{"pucker.json", "mouthPucker", testing::Pucker}),
    [](const ::testing::TestParamInfo<ShippedGesture>& info) {
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

}  // namespace
}  // namespace face_engine
