#include "landmarker/face_roi.h"

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace face_engine {
namespace {

constexpr float kPi = 3.14159265358979323846f;
// Float arithmetic on normalised coordinates of a 640 x 480 frame.
constexpr float kTolerance = 1e-5f;

struct RotationCase {
  const char* name;
  Eigen::Vector2f start;
  Eigen::Vector2f end;
  int width;
  int height;
  float expected;
};

std::ostream& operator<<(std::ostream& os, const RotationCase& c) { return os << c.name; }

class RotationFromPointsTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotationFromPointsTest, TurnsTheLineOntoTheHorizontal) {
  const RotationCase& c = GetParam();
  EXPECT_NEAR(RotationFromPoints(c.start, c.end, c.width, c.height), c.expected, kTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationFromPointsTest,
    ::testing::Values(
        RotationCase{"level", {0.4f, 0.5f}, {0.6f, 0.5f}, 640, 480, 0.0f},
        // Lower on the right: the face is turned clockwise on screen.
        RotationCase{"clockwise", {0.4f, 0.4f}, {0.5f, 0.5f}, 100, 100, kPi / 4},
        RotationCase{"anticlockwise", {0.4f, 0.5f}, {0.5f, 0.4f}, 100, 100, -kPi / 4},
        // Equal normalised steps are unequal pixel steps in a 640 x 480 frame:
        // 0.3 x 640 = 192 across, 0.4 x 480 = 192 down.
        RotationCase{"pixels_not_normalised", {0.2f, 0.1f}, {0.5f, 0.5f}, 640, 480, kPi / 4},
        RotationCase{"upside_down", {0.6f, 0.5f}, {0.4f, 0.5f}, 640, 480, -kPi}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeRadians, WrapsIntoMinusPiToPi) {
  EXPECT_NEAR(NormalizeRadians(3 * kPi / 2), -kPi / 2, kTolerance);
  EXPECT_NEAR(NormalizeRadians(-3 * kPi / 2), kPi / 2, kTolerance);
  EXPECT_NEAR(NormalizeRadians(kPi), -kPi, kTolerance);
  EXPECT_NEAR(NormalizeRadians(0.25f), 0.25f, kTolerance);
}

TEST(RoiFromDetection, EnlargesTheBoxWithoutSquaringIt) {
  Detection d;
  d.xmin = 0.4f;
  d.ymin = 0.3f;
  d.width = 0.2f;
  d.height = 0.25f;
  d.keypoints[0] = {0.45f, 0.4f};
  d.keypoints[1] = {0.55f, 0.4f};
  const NormalizedRect roi = RoiFromDetection(d, 640, 480);
  EXPECT_NEAR(roi.x_center, 0.5f, kTolerance);
  EXPECT_NEAR(roi.y_center, 0.425f, kTolerance);
  EXPECT_NEAR(roi.width, 0.3f, kTolerance);
  EXPECT_NEAR(roi.height, 0.375f, kTolerance);
  EXPECT_NEAR(roi.rotation, 0.0f, kTolerance);
}

TEST(RoiFromDetection, TakesItsRotationFromTheEyeKeypoints) {
  Detection d;
  d.width = d.height = 0.2f;
  d.keypoints[0] = {0.4f, 0.4f};
  d.keypoints[1] = {0.5f, 0.5f};
  EXPECT_NEAR(RoiFromDetection(d, 480, 480).rotation, kPi / 4, kTolerance);
}

// A mesh whose points all lie on the box [0.4, 0.6] x [0.3, 0.5], with the
// outer eye corners placed as given.
std::vector<Eigen::Vector3f> BoxMesh(Eigen::Vector2f right_eye, Eigen::Vector2f left_eye) {
  std::vector<Eigen::Vector3f> mesh(468, Eigen::Vector3f(0.5f, 0.4f, 0.0f));
  mesh[0] = {0.4f, 0.3f, 0.0f};
  mesh[1] = {0.6f, 0.5f, 0.0f};
  mesh[33] = {right_eye.x(), right_eye.y(), 0.0f};
  mesh[263] = {left_eye.x(), left_eye.y(), 0.0f};
  return mesh;
}

TEST(RoiFromLandmarks, SquaresTheBoxInPixelsAndEnlargesIt) {
  // 0.2 x 640 = 128 px wide, 0.2 x 480 = 96 px high: squared to 128 px.
  const NormalizedRect roi = RoiFromLandmarks(BoxMesh({0.45f, 0.35f}, {0.55f, 0.35f}), 640, 480);
  EXPECT_NEAR(roi.x_center, 0.5f, kTolerance);
  EXPECT_NEAR(roi.y_center, 0.4f, kTolerance);
  EXPECT_NEAR(roi.width, 0.3f, kTolerance);
  EXPECT_NEAR(roi.height, 1.5f * 128.0f / 480.0f, kTolerance);
  EXPECT_NEAR(roi.width * 640, roi.height * 480, 1e-3f);
  EXPECT_NEAR(roi.rotation, 0.0f, kTolerance);
}

TEST(RoiFromLandmarks, TakesItsRotationFromTheOuterEyeCorners) {
  const NormalizedRect roi = RoiFromLandmarks(BoxMesh({0.45f, 0.35f}, {0.55f, 0.45f}), 480, 480);
  EXPECT_NEAR(roi.rotation, kPi / 4, kTolerance);
}

TEST(RoiFromLandmarks, TooFewPointsGiveAnEmptyRegion) {
  std::vector<Eigen::Vector3f> few(10, Eigen::Vector3f(0.5f, 0.5f, 0.0f));
  EXPECT_EQ(RoiFromLandmarks(few, 640, 480).width, 0.0f);
}

}  // namespace
}  // namespace face_engine
