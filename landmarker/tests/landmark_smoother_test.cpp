#include "landmarker/landmark_smoother.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace face_engine {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int64_t kFrameUs = 33333;  // 30 frames a second

// A 200 x 200 pixel face: two corner points and one point that moves.
std::vector<Eigen::Vector3f> Face(float moving_x_pixels) {
  return {{200.0f / kWidth, 100.0f / kHeight, 0.0f},
          {400.0f / kWidth, 300.0f / kHeight, 0.1f},
          {moving_x_pixels / kWidth, 200.0f / kHeight, 0.0f}};
}

float MovingXPixels(const std::vector<Eigen::Vector3f>& face) { return face[2].x() * kWidth; }

TEST(LandmarkSmoother, FirstFramePassesUnchangedAndStillFacesStayStill) {
  LandmarkSmoother smoother;
  const std::vector<Eigen::Vector3f> face = Face(300.0f);
  for (int i = 0; i < 5; ++i) {
    const std::vector<Eigen::Vector3f> out = smoother.Apply(face, kWidth, kHeight, i * kFrameUs);
    for (size_t p = 0; p < face.size(); ++p) EXPECT_TRUE(out[p].isApprox(face[p], 1e-6f)) << i;
  }
}

TEST(LandmarkSmoother, DampsJitterButFollowsFastMovement) {
  LandmarkSmoother smoother;
  smoother.Apply(Face(300.0f), kWidth, kHeight, 0);
  // Half a pixel of jitter on a 200 px face is mostly smoothed away.
  const float jittered = MovingXPixels(smoother.Apply(Face(300.5f), kWidth, kHeight, kFrameUs));
  EXPECT_GT(jittered, 300.0f);
  EXPECT_LT(jittered - 300.0f, 0.3f * 0.5f);

  // A 50 px jump within one frame is followed almost at once.
  LandmarkSmoother fresh;
  fresh.Apply(Face(300.0f), kWidth, kHeight, 0);
  const float jumped = MovingXPixels(fresh.Apply(Face(350.0f), kWidth, kHeight, kFrameUs));
  EXPECT_GT(jumped - 300.0f, 0.9f * 50.0f);
  EXPECT_LT(jumped, 350.0f);
}

TEST(LandmarkSmoother, RepeatedTimestampPassesTheFrameUnfiltered) {
  LandmarkSmoother smoother;
  smoother.Apply(Face(300.0f), kWidth, kHeight, 1000);
  const float out = MovingXPixels(smoother.Apply(Face(300.5f), kWidth, kHeight, 1000));
  EXPECT_NEAR(out, 300.5f, 1e-3f);
}

TEST(LandmarkSmoother, AFrameWithoutAFaceStartsAfresh) {
  LandmarkSmoother smoother;
  smoother.Apply(Face(300.0f), kWidth, kHeight, 0);
  EXPECT_TRUE(smoother.Apply({}, kWidth, kHeight, kFrameUs).empty());
  // After the reset the next face is a first sample again: unchanged.
  const float out = MovingXPixels(smoother.Apply(Face(300.5f), kWidth, kHeight, 2 * kFrameUs));
  EXPECT_NEAR(out, 300.5f, 1e-3f);
}

TEST(LandmarkSmoother, ADegenerateFacePassesThrough) {
  LandmarkSmoother smoother;
  std::vector<Eigen::Vector3f> dot(3, Eigen::Vector3f(0.5f, 0.5f, 0.0f));
  smoother.Apply(dot, kWidth, kHeight, 0);
  dot[0].z() = 0.25f;
  const std::vector<Eigen::Vector3f> out = smoother.Apply(dot, kWidth, kHeight, kFrameUs);
  EXPECT_FLOAT_EQ(out[0].z(), 0.25f);
}

}  // namespace
}  // namespace face_engine
