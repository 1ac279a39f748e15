#include "landmarker/runtime/custom_operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace face_engine {
namespace {

constexpr float kExact = 1e-5f;

std::vector<float> Identity4() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

std::vector<float> Ramp(int count) {
  std::vector<float> values(count);
  for (int k = 0; k < count; ++k) values[k] = 1.0f + 0.5f * k;
  return values;
}

// With the identity, output pixel centres land on input pixel centres: the
// input comes back whole, its last row and column included (there the far
// neighbours lie outside but weigh nothing).
TEST(TransformTensorBilinear, IdentityGivesTheInputBack) {
  const TensorShape3 shape{4, 6, 2};
  const std::vector<float> input = Ramp(4 * 6 * 2);
  std::vector<float> output(input.size(), -1.0f);
  TransformTensorBilinear(input.data(), shape, Identity4().data(), 4, 6, output.data());
  for (size_t k = 0; k < input.size(); ++k) EXPECT_NEAR(output[k], input[k], kExact) << k;
}

// Halving: output pixel (0, 0) covers input pixels 0 and 1 of each axis, so
// its centre samples between them, the mean of the 2 x 2 block.
TEST(TransformTensorBilinear, SamplesPixelCentresWhenScaling) {
  const TensorShape3 shape{4, 6, 1};
  const std::vector<float> input = Ramp(24);
  std::vector<float> matrix = Identity4();
  matrix[0] = 2.0f, matrix[5] = 2.0f;
  std::vector<float> output(2 * 3, 0.0f);
  TransformTensorBilinear(input.data(), shape, matrix.data(), 2, 3, output.data());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      auto at = [&](int yy, int xx) { return input[yy * 6 + xx]; };
      const float mean = (at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x) +
                          at(2 * y + 1, 2 * x + 1)) / 4;
      EXPECT_NEAR(output[y * 3 + x], mean, kExact) << y << ", " << x;
    }
}

TEST(TransformTensorBilinear, PointsOutsideTheInputGiveZero) {
  const TensorShape3 shape{3, 3, 2};
  const std::vector<float> input = Ramp(18);
  std::vector<float> shifted = Identity4();
  shifted[3] = 1.0f;  // one pixel right: the last output column falls off the edge
  std::vector<float> output(18, -1.0f);
  TransformTensorBilinear(input.data(), shape, shifted.data(), 3, 3, output.data());
  for (int y = 0; y < 3; ++y)
    for (int c = 0; c < 2; ++c) {
      EXPECT_NEAR(output[(y * 3 + 0) * 2 + c], input[(y * 3 + 1) * 2 + c], kExact);
      EXPECT_EQ(output[(y * 3 + 2) * 2 + c], 0.0f);
    }
  std::vector<float> broken = Identity4();
  broken[0] = NAN;
  TransformTensorBilinear(input.data(), shape, broken.data(), 3, 3, output.data());
  for (float v : output) EXPECT_EQ(v, 0.0f);
}

// Four points on a 4 x 2 box turned by 30 degrees, left and right on its long
// axis: the matrix turns the crop back by 30 degrees, scales it to 1.5 times
// the box and centres it on the box.
TEST(LandmarksToTransformMatrix, CropsTheTurnedBoxOfTheSubset) {
  const float angle = static_cast<float>(M_PI / 6);
  const float c = std::cos(angle), s = std::sin(angle);
  const float cx = 10.0f, cy = 7.0f;
  std::vector<float> landmarks;
  for (auto [u, v] : {std::pair{-2.0f, 0.0f}, {2.0f, 0.0f}, {0.0f, -1.0f}, {0.0f, 1.0f}}) {
    landmarks.insert(landmarks.end(), {cx + c * u - s * v, cy + s * u + c * v, 5.0f});
  }
  TransformMatrixOptions options;
  options.subset = {0, 1, 2, 3};
  options.left_rotation_index = 0;
  options.right_rotation_index = 1;
  options.output_width = 8;
  options.output_height = 4;
  options.scale_x = 1.5f;
  options.scale_y = 1.5f;
  std::vector<float> m(16);
  LandmarksToTransformMatrix(options, landmarks.data(), m.data());
  auto apply = [&](float x, float y) {
    return std::pair{m[0] * x + m[1] * y + m[3], m[4] * x + m[5] * y + m[7]};
  };
  const auto [mid_x, mid_y] = apply(4.0f, 2.0f);
  EXPECT_NEAR(mid_x, cx, kExact);
  EXPECT_NEAR(mid_y, cy, kExact);
  // One crop pixel right is 1.5 * 4 / 8 along the box's long axis.
  const auto [right_x, right_y] = apply(5.0f, 2.0f);
  EXPECT_NEAR(right_x - cx, 0.75f * c, kExact);
  EXPECT_NEAR(right_y - cy, 0.75f * s, kExact);
  // One crop pixel down is 1.5 * 2 / 4 across it.
  const auto [down_x, down_y] = apply(4.0f, 3.0f);
  EXPECT_NEAR(down_x - cx, -0.75f * s, kExact);
  EXPECT_NEAR(down_y - cy, 0.75f * c, kExact);
  EXPECT_EQ(std::vector<float>(m.begin() + 8, m.end()),
            (std::vector<float>{0, 0, 1, 0, 0, 0, 0, 1}));
}

// Only the first two rows' x, y and translation terms count: the matrix's
// depth column and its third row, which here scale and shift depth, are unused.
TEST(TransformLandmarks, MovesXAndYAndKeepsDepth) {
  std::vector<float> m = Identity4();
  m[0] = 2.0f, m[1] = 1.0f, m[2] = 7.0f, m[3] = 10.0f;   // x' = 2x + y + 10
  m[4] = -1.0f, m[5] = 3.0f, m[6] = -4.0f, m[7] = 5.0f;  // y' = -x + 3y + 5
  m[8] = 0.5f, m[9] = 0.25f, m[10] = 3.0f, m[11] = -2.0f;
  const std::vector<float> flat = {1, 2, 3, 4};
  std::vector<float> moved(4);
  TransformLandmarks(flat.data(), 2, 2, m.data(), moved.data());
  EXPECT_EQ(moved, (std::vector<float>{14, 10, 20, 14}));
  const std::vector<float> deep = {1, 2, 7, 3, 4, -8};
  std::vector<float> moved_deep(6);
  TransformLandmarks(deep.data(), 2, 3, m.data(), moved_deep.data());
  EXPECT_EQ(moved_deep, (std::vector<float>{14, 10, 7, 20, 14, -8}));
}

}  // namespace
}  // namespace face_engine
