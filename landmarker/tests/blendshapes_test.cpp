#include "landmarker/blendshapes.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/status/status.h"
#include "landmarker/rest_level.h"
#include "landmarker/tests/blendshape_index.h"
#include "landmarker/tests/face_scorer.h"
#include "landmarker/tests/geometry_test_support.h"

namespace face_engine {
namespace {

using ::testing::HasSubstr;
using testing::BlendshapeIndex;
using testing::HeadPose;
using Scores = std::array<float, kBlendshapeCount>;
using testing::DropJaw;
using testing::kBrows;
using testing::kLeftLids;
using testing::kLips;
using testing::kCheeks;
using testing::kRightLids;
using testing::kUpperLids;
using testing::OtherProportions;
using testing::Mesh;
using testing::MoveLidOntoLid;
using testing::Pucker;
using testing::RaiseBrows;
using testing::ShrinkLips;
using testing::Smile;

// A performed shape must score at least this, an uninvolved one at most kLow.
constexpr float kHigh = 0.7f;
constexpr float kLow = 0.15f;
// Turning the head may move a score only by the pose estimate's own error.
constexpr float kPoseInvariance = 0.05f;

const HeadPose kFrontal{"frontal", 0, 0, 0, {0, 0, -50}};
const HeadPose kTurnedPoses[] = {
    {"yaw", 28, 0, 0, {3, 0, -50}},
    {"pitch_and_roll", 0, -15, 12, {-2, 4, -45}},
    {"combined", -22, 10, -8, {6, -3, -65}},
};

class Blendshapes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scorer_ = testing::FaceScorer::Create().release(); }
  static void TearDownTestSuite() {
    delete scorer_;
    scorer_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(scorer_, nullptr); }

  static Scores ScoresOf(const Mesh& face, const HeadPose& pose) {
    return scorer_->ScoresOf(face, pose);
  }
  // As a face track that rested on the canonical face (or on `rest_face`).
  static Scores TrackedScoresOf(const Mesh& face, const HeadPose& pose,
                                const Mesh& rest_face) {
    return scorer_->TrackedScoresOf(face, pose, rest_face);
  }
  static Scores TrackedScoresOf(const Mesh& face, const HeadPose& pose) {
    return TrackedScoresOf(face, pose, Canonical());
  }
  static const Mesh& Canonical() { return scorer_->Canonical(); }
  static const FaceGeometry& geometry() { return scorer_->geometry(); }
  static const BlendshapeEstimator& estimator() { return scorer_->estimator(); }

  static testing::FaceScorer* scorer_;
};
testing::FaceScorer* Blendshapes::scorer_ = nullptr;

TEST(BlendshapeNames, AreMediaPipesInIndexOrder) {
  const auto& names = BlendshapeEstimator::Names();
  EXPECT_STREQ(names[0], "_neutral");
  EXPECT_STREQ(names[9], "eyeBlinkLeft");
  EXPECT_STREQ(names[10], "eyeBlinkRight");
  EXPECT_STREQ(names[25], "jawOpen");
  EXPECT_STREQ(names[38], "mouthPucker");
  EXPECT_STREQ(names[44], "mouthSmileLeft");
  EXPECT_STREQ(names[51], "noseSneerRight");
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 52u);
}

TEST(BlendshapeNames, CheekPuffAndTheLikeAreNotEstimated) {
  for (const char* name : {"cheekPuff", "jawForward", "mouthRollLower", "_neutral"}) {
    EXPECT_FALSE(BlendshapeEstimator::IsEstimated(BlendshapeIndex(name))) << name;
  }
  for (const char* name : {"eyeBlinkLeft", "jawOpen", "mouthSmileRight", "browInnerUp",
                           "mouthPucker", "noseSneerLeft", "cheekSquintRight", "jawLeft",
                           "eyeLookDownLeft", "eyeLookUpRight", "eyeLookInLeft",
                           "eyeLookOutRight"}) {
    EXPECT_TRUE(BlendshapeEstimator::IsEstimated(BlendshapeIndex(name))) << name;
  }
}

Mesh ShiftLips(Mesh m, float dx) {
  for (int i : kLips) m[i].x() += dx;
  return m;
}

// Moves the listed points by (dx, dy), dx pointing away from the midline
// when `outward` is set.
Mesh Move(Mesh m, const std::vector<int>& points, float dx, float dy, bool outward = false) {
  for (int i : points) {
    m[i].x() += outward && m[i].x() < 0 ? -dx : dx;
    m[i].y() += dy;
  }
  return m;
}
// Points below the lower lip: the chin and the jaw under it.
std::vector<int> ChinPoints(const Mesh& m) {
  std::vector<int> points;
  for (int i = 0; i < static_cast<int>(m.size()); ++i) {
    if (m[i].y() < -5.45f && std::abs(m[i].x()) < 6.0f) points.push_back(i);
  }
  return points;
}
const std::vector<int> kLowerLids = {7, 163, 144, 145, 153, 154, 155,
                                     249, 390, 373, 374, 380, 381, 382};
const std::vector<int> kUpperLip = {185, 40, 39, 37, 0, 267, 269, 270, 409,
                                    191, 80, 81, 82, 13, 312, 311, 310, 415};
const std::vector<int> kNoseWings = {98, 64, 102, 48, 327, 294, 331, 278};
const std::vector<int> kMouthCorners = {61, 78, 291, 308};

struct DeformationCase {
  const char* name;
  std::function<Mesh(Mesh)> deform;
  std::vector<const char*> high;
  // Shapes that may move along with it; every other one must stay low.
  std::vector<const char*> along;
};

void PrintTo(const DeformationCase& c, std::ostream* os) { *os << c.name; }

class Deformation : public Blendshapes, public ::testing::WithParamInterface<DeformationCase> {};

// The deformations are movements away from the neutral face, scored as a face
// track that rested on it scores them.
TEST_P(Deformation, ScoresTheShapePerformedAndLittleElse) {
  const DeformationCase& c = GetParam();
  const Scores scores = TrackedScoresOf(c.deform(Canonical()), kFrontal);
  std::set<int> allowed = {0};
  for (const char* name : c.high) {
    EXPECT_GE(scores[BlendshapeIndex(name)], kHigh) << name;
    allowed.insert(BlendshapeIndex(name));
  }
  for (const char* name : c.along) allowed.insert(BlendshapeIndex(name));
  float strongest = 0.0f;
  for (int i = 1; i < kBlendshapeCount; ++i) {
    strongest = std::max(strongest, scores[i]);
    if (!allowed.count(i)) {
      EXPECT_LE(scores[i], kLow) << BlendshapeEstimator::Names()[i];
    }
  }
  EXPECT_FLOAT_EQ(scores[0], 1.0f - strongest);
}

TEST_P(Deformation, ScoresTheSameThroughATurnedHead) {
  const DeformationCase& c = GetParam();
  const Mesh face = c.deform(Canonical());
  const Scores frontal = TrackedScoresOf(face, kFrontal);
  for (const HeadPose& pose : kTurnedPoses) {
    const Scores turned = TrackedScoresOf(face, pose);
    for (int i = 0; i < kBlendshapeCount; ++i) {
      EXPECT_NEAR(turned[i], frontal[i], kPoseInvariance)
          << pose.name << ": " << BlendshapeEstimator::Names()[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Canonical, Deformation,
    ::testing::Values(
        DeformationCase{"neutral", [](Mesh m) { return m; }, {}, {}},
        DeformationCase{"right_eye_closed",
                        [](Mesh m) { MoveLidOntoLid(m, kRightLids); return m; },
                        {"eyeBlinkRight"},
                        {}},
        DeformationCase{"left_eye_closed",
                        [](Mesh m) { MoveLidOntoLid(m, kLeftLids); return m; },
                        {"eyeBlinkLeft"},
                        {}},
        // Lids pressed shut can cross in the mesh: still a closed eye.
        DeformationCase{"right_upper_lid_below_the_lower",
                        [](Mesh m) {
                          for (const auto& [upper, lower] : kRightLids) {
                            m[upper] = m[lower] - 0.2f * (m[upper] - m[lower]);
                          }
                          return m;
                        },
                        {"eyeBlinkRight"},
                        {}},
        DeformationCase{"jaw_dropped", [](Mesh m) { return DropJaw(m, 2.2f); },
                        {"jawOpen", "mouthLowerDownLeft", "mouthLowerDownRight"},
                        {}},
        DeformationCase{"smile", Smile, {"mouthSmileLeft", "mouthSmileRight"}, {}},
        DeformationCase{"pucker", Pucker, {"mouthPucker"}, {}},
        DeformationCase{"brows_raised", RaiseBrows,
                        {"browInnerUp", "browOuterUpLeft", "browOuterUpRight"},
                        {}},
        DeformationCase{"lips_to_the_left", [](Mesh m) { return ShiftLips(m, 0.7f); },
                        {"mouthLeft"},
                        {"mouthSmileLeft", "mouthStretchLeft"}},
        DeformationCase{"lips_to_the_right", [](Mesh m) { return ShiftLips(m, -0.7f); },
                        {"mouthRight"},
                        {"mouthSmileRight", "mouthStretchRight"}},
        DeformationCase{"jaw_to_the_left",
                        [](Mesh m) { return Move(m, ChinPoints(m), 0.9f, 0.0f); },
                        {"jawLeft"},
                        {}},
        DeformationCase{"jaw_to_the_right",
                        [](Mesh m) { return Move(m, ChinPoints(m), -0.9f, 0.0f); },
                        {"jawRight"},
                        {}},
        DeformationCase{"eyes_wide", [](Mesh m) { return Move(m, kUpperLids, 0.0f, 0.5f); },
                        {"eyeWideLeft", "eyeWideRight"},
                        {}},
        DeformationCase{"eyes_squinting",
                        [](Mesh m) { return Move(m, kLowerLids, 0.0f, 0.25f); },
                        {"eyeSquintLeft", "eyeSquintRight"},
                        // The lids close to 60 % of the neutral gap: as
                        // far as a blink is real eyes' half-way mark.
                        {"eyeBlinkLeft", "eyeBlinkRight"}},
        DeformationCase{"brows_lowered", [](Mesh m) { return Move(m, kBrows, 0.0f, -0.6f); },
                        {"browDownLeft", "browDownRight"},
                        {}},
        DeformationCase{"nose_sneer", [](Mesh m) { return Move(m, kNoseWings, 0.0f, 0.8f); },
                        {"noseSneerLeft", "noseSneerRight"},
                        {}},
        DeformationCase{"cheeks_raised", [](Mesh m) { return Move(m, kCheeks, 0.0f, 0.7f); },
                        {"cheekSquintLeft", "cheekSquintRight"},
                        {}},
        DeformationCase{"upper_lip_raised",
                        [](Mesh m) { return Move(m, kUpperLip, 0.0f, 1.0f); },
                        {"mouthUpperUpLeft", "mouthUpperUpRight"},
                        // The corners now sit low against the raised lip.
                        {"mouthFrownLeft", "mouthFrownRight", "mouthStretchLeft",
                         "mouthStretchRight", "jawOpen"}},
        DeformationCase{"mouth_stretched",
                        [](Mesh m) { return Move(m, kMouthCorners, 0.5f, -0.4f, true); },
                        {"mouthStretchLeft", "mouthStretchRight"},
                        {"mouthFrownLeft", "mouthFrownRight"}},
        DeformationCase{"funnel", [](Mesh m) { return DropJaw(ShrinkLips(m, 0.75f), 1.2f); },
                        {"mouthFunnel"},
                        {"jawOpen", "mouthLowerDownLeft", "mouthLowerDownRight"}},
        DeformationCase{"jaw_down_lips_closed",
                        [](Mesh m) { return Move(m, ChinPoints(m), 0.0f, -2.0f); },
                        {"mouthClose"},
                        {"jawOpen"}}),
    [](const ::testing::TestParamInfo<DeformationCase>& info) { return info.param.name; });

// Gaze: the canonical mesh has no irises, so they are added where a face
// looking straight ahead has them (a little above the eye corners' line, as
// on the real photos the calibration was set on; at the depth of the lid
// contour, as the refined mesh gives them) and moved from there.
constexpr float kIrisRadius = 0.55f;  // cm
const std::vector<int> kRightEyeContour = {33,  7,   163, 144, 145, 153, 154, 155,
                                           133, 246, 161, 160, 159, 158, 157, 173};
const std::vector<int> kLeftEyeContour = {263, 249, 390, 373, 374, 380, 381, 382,
                                          362, 466, 388, 387, 386, 385, 384, 398};
// `apart` moves each iris that far towards its ear as well, as a person's
// irises may sit when looking straight ahead.
Mesh WithIrises(Mesh m, float dx, float dy, float apart = 0.0f) {
  for (const std::vector<int>* contour : {&kRightEyeContour, &kLeftEyeContour}) {
    float depth = 0.0f;
    for (int i : *contour) depth += m[i].z() / contour->size();
    const int outer = contour->front(), inner = (*contour)[8];
    const float outward = m[outer].x() > 0 ? apart : -apart;
    Eigen::Vector3f centre = 0.5f * (m[outer] + m[inner]) +
                             Eigen::Vector3f(dx + outward, 0.16f + dy, 0.0f);
    centre.z() = depth;
    m.push_back(centre);
    for (const auto& [x, y] : {std::pair{1.0f, 0.0f}, std::pair{0.0f, 1.0f},
                               std::pair{-1.0f, 0.0f}, std::pair{0.0f, -1.0f}}) {
      m.push_back(centre + kIrisRadius * Eigen::Vector3f(x, y, 0.0f));
    }
  }
  return m;
}

struct GazeCase {
  const char* name;
  float dx, dy;  // cm, +x the subject's left
  std::vector<const char*> high;
  float apart = 0.0f;  // cm, each iris towards its ear
};

void PrintTo(const GazeCase& c, std::ostream* os) { *os << c.name; }

class Gaze : public Blendshapes, public ::testing::WithParamInterface<GazeCase> {};

TEST_P(Gaze, ScoresWhereTheIrisesLookAndNothingElse) {
  const GazeCase& c = GetParam();
  for (const HeadPose& pose : {kFrontal, kTurnedPoses[0], kTurnedPoses[1], kTurnedPoses[2]}) {
    const Scores scores = ScoresOf(WithIrises(Canonical(), c.dx, c.dy, c.apart), pose);
    std::set<int> high = {0};
    for (const char* name : c.high) {
      EXPECT_GE(scores[BlendshapeIndex(name)], kHigh) << pose.name << ": " << name;
      high.insert(BlendshapeIndex(name));
    }
    for (int i = 1; i < kBlendshapeCount; ++i) {
      if (high.count(i)) continue;
      EXPECT_LE(scores[i], kLow) << pose.name << ": " << BlendshapeEstimator::Names()[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Irises, Gaze,
    ::testing::Values(
        GazeCase{"straight_ahead", 0.0f, 0.0f, {}},
        GazeCase{"to_the_subjects_left", 0.7f, 0.0f, {"eyeLookOutLeft", "eyeLookInRight"}},
        GazeCase{"to_the_subjects_right", -0.7f, 0.0f, {"eyeLookInLeft", "eyeLookOutRight"}},
        GazeCase{"up", 0.0f, 0.45f, {"eyeLookUpLeft", "eyeLookUpRight"}},
        GazeCase{"down", 0.0f, -0.4f, {"eyeLookDownLeft", "eyeLookDownRight"}},
        // Irises that sit apart look straight ahead all the same: both
        // eyes' offsets mirror each other and no gaze shape reads them.
        GazeCase{"straight_with_irises_apart", 0.0f, 0.0f, {}, 0.4f},
        GazeCase{"to_the_left_with_irises_apart", 0.7f, 0.0f,
                 {"eyeLookOutLeft", "eyeLookInRight"}, 0.4f}),
    [](const ::testing::TestParamInfo<GazeCase>& info) { return info.param.name; });

TEST_F(Blendshapes, GazeIsNotMeasuredWithoutIrises) {
  const Mesh looking_aside = WithIrises(Canonical(), 0.7f, 0.0f);
  const Mesh mesh_only(looking_aside.begin(), looking_aside.begin() + kMeshLandmarkCount);
  const Scores scores = ScoresOf(mesh_only, kFrontal);
  for (const char* name :
       {"eyeLookOutLeft", "eyeLookInRight", "eyeLookUpLeft", "eyeLookDownRight"}) {
    EXPECT_EQ(scores[BlendshapeIndex(name)], 0.0f) << name;
  }
}

// Absolute ramps read a face of other proportions than the canonical one as
// movement; a face track that learned that face's rest does not, and still
// reads the movements made from it.
TEST_F(Blendshapes, AFaceTrackMeasuresMovementFromItsOwnRest) {
  const Mesh rest = OtherProportions(Canonical());
  const Scores absolute = ScoresOf(rest, kFrontal);
  EXPECT_GE(absolute[BlendshapeIndex("browInnerUp")], kHigh) << "absolute ramps see raised brows";
  const Scores at_rest = TrackedScoresOf(rest, kTurnedPoses[2], rest);
  for (int i = 1; i < kBlendshapeCount; ++i) {
    EXPECT_LE(at_rest[i], kLow) << BlendshapeEstimator::Names()[i];
  }
  Mesh closed = rest;
  testing::MoveLidOntoLid(closed, testing::kLeftLids);
  EXPECT_GE(TrackedScoresOf(closed, kFrontal, rest)[BlendshapeIndex("eyeBlinkLeft")], kHigh);
  EXPECT_GE(TrackedScoresOf(RaiseBrows(rest), kFrontal, rest)[BlendshapeIndex("browInnerUp")],
            kHigh);
}

TEST_F(Blendshapes, NeutralFaceIsNeutral) {
  const Scores scores = ScoresOf(Canonical(), kFrontal);
  EXPECT_GE(scores[0], 0.95f);
  for (int i = 1; i < kBlendshapeCount; ++i) {
    EXPECT_LE(scores[i], 0.05f) << BlendshapeEstimator::Names()[i];
  }
}

TEST_F(Blendshapes, ScoresGrowWithTheMovement) {
  float previous = -1.0f;
  for (float drop : {0.0f, 0.8f, 1.4f, 2.0f, 3.0f}) {
    const float score = ScoresOf(DropJaw(Canonical(), drop), kFrontal)[BlendshapeIndex("jawOpen")];
    EXPECT_GE(score, previous) << "drop " << drop;
    EXPECT_LE(score, 1.0f);
    previous = score;
  }
  EXPECT_EQ(previous, 1.0f);
}

TEST_F(Blendshapes, UnusableEstimateScoresNeutral) {
  FaceGeometry::Estimate empty{Eigen::Matrix4f::Identity(), {}};
  Scores scores = estimator().Estimate(empty);
  EXPECT_EQ(scores[0], 1.0f);
  for (int i = 1; i < kBlendshapeCount; ++i) EXPECT_EQ(scores[i], 0.0f);

  FaceGeometry::Estimate singular{Eigen::Matrix4f::Zero(), Canonical()};
  scores = estimator().Estimate(singular);
  EXPECT_EQ(scores[0], 1.0f);
}

struct CalibrationCase {
  const char* name;
  std::string json;
  const char* message;
};

// The shipped calibration with one shape's entry (an object, which may hold
// objects of its own) replaced.
std::string WithEntry(const std::string& name, const std::string& entry) {
  std::string json = testing::CalibrationJson();
  const std::string key = "\"" + name + "\": ";
  const size_t start = json.find(key) + key.size();
  size_t end = start;
  for (int depth = 0; end < json.size(); ++end) {
    if (json[end] == '{') ++depth;
    if (json[end] == '}' && --depth == 0) break;
  }
  return json.substr(0, start) + entry + json.substr(end + 1);
}

void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

class BadCalibration : public Blendshapes, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(BadCalibration, GivesAClearStatus) {
  absl::Status status = BlendshapeEstimator::Create(GetParam().json, geometry()).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
  EXPECT_THAT(std::string(status.message()), HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Json, BadCalibration,
    ::testing::Values(
        CalibrationCase{"empty", "", "blendshape calibration: not valid JSON"},
        CalibrationCase{"truncated", R"({"version": 1, "shapes": {"jawOpen": {"neutr)",
                        "not valid JSON"},
        CalibrationCase{"array", "[1, 2]", "the top level must be an object"},
        CalibrationCase{"no_version", R"({"shapes": {}})", "\"version\" must be 1"},
        CalibrationCase{"version_2", R"({"version": 2, "shapes": {}})", "\"version\" must be 1"},
        CalibrationCase{"version_text", R"({"version": "1", "shapes": {}})", "\"version\" must be 1"},
        CalibrationCase{"shapes_list", R"({"version": 1, "shapes": []})",
                        "\"shapes\" must be an object"},
        CalibrationCase{"nothing_calibrated", R"({"version": 1, "shapes": {}})",
                        "\"browDownLeft\" is missing"},
        CalibrationCase{"unknown_shape", WithEntry("jawOpen", R"({"neutral": 0, "full": 1}, "jawWide": {"neutral": 0, "full": 1})"),
                        "unknown shape \"jawWide\""},
        CalibrationCase{"unmeasurable_shape", WithEntry("jawOpen", R"({"neutral": 0, "full": 1}, "cheekPuff": {"neutral": 0, "full": 1})"),
                        "\"cheekPuff\" is not estimated"},
        CalibrationCase{"entry_not_object", WithEntry("jawOpen", "[0, 1]"),
                        "\"jawOpen\" must be an object"},
        CalibrationCase{"neutral_missing", WithEntry("jawOpen", R"({"full": 1})"),
                        "\"jawOpen\" needs a number \"neutral\""},
        CalibrationCase{"full_text", WithEntry("eyeBlinkLeft", R"({"neutral": 0.3, "full": "0.8"})"),
                        "\"eyeBlinkLeft\" needs a number \"full\""},
        CalibrationCase{"huge_value", WithEntry("jawOpen", R"({"neutral": 0, "full": 1e300})"),
                        "\"jawOpen\" has an out-of-range \"full\""},
        CalibrationCase{"flat_ramp", WithEntry("jawOpen", R"({"neutral": 0.5, "full": 0.5})"),
                        "\"jawOpen\" has equal \"neutral\" and \"full\""},
        CalibrationCase{"rest_not_object",
                        WithEntry("eyeBlinkLeft", R"({"neutral": 0.3, "full": 0.8, "rest": 0.2})"),
                        "\"eyeBlinkLeft\" \"rest\" must be an object"},
        CalibrationCase{"rest_full_missing",
                        WithEntry("eyeBlinkLeft",
                                  R"({"neutral": 0.3, "full": 0.8, "rest": {"neutral": 0.2}})"),
                        "\"eyeBlinkLeft\" \"rest\" needs a number \"full\""},
        CalibrationCase{"rest_flat",
                        WithEntry("browInnerUp", R"({"neutral": 0.1, "full": 0.6,
                                                     "rest": {"neutral": 0.2, "full": 0.2}})"),
                        "\"browInnerUp\" \"rest\" has equal \"neutral\" and \"full\""},
        CalibrationCase{"rest_huge",
                        WithEntry("browInnerUp", R"({"neutral": 0.1, "full": 0.6,
                                                     "rest": {"neutral": 0.2, "full": 1e300}})"),
                        "\"browInnerUp\" \"rest\" has an out-of-range \"full\""}),
    [](const ::testing::TestParamInfo<CalibrationCase>& info) { return info.param.name; });

}  // namespace
}  // namespace face_engine
