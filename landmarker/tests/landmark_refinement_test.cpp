#include "landmarker/landmark_refinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

namespace face_engine {
namespace {

// MediaPipe's placement of the refined sets, written out again from its graph
// mediapipe/modules/face_landmark/tensors_to_face_landmarks_with_attention.pbtxt
// (google-ai-edge/mediapipe): the indexes_mapping of its
// LandmarksRefinementCalculator, one list per model output, in output order.
// Point k of a set lands on mesh point list[k].
constexpr int kMediaPipeLips[80] = {
    61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291,   // lower outer
    185, 40, 39, 37, 0, 267, 269, 270, 409,              // upper outer
    78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308,    // lower inner
    191, 80, 81, 82, 13, 312, 311, 310, 415,             // upper inner
    76, 77, 90, 180, 85, 16, 315, 404, 320, 307, 306,    // lower semi-outer
    184, 74, 73, 72, 11, 302, 303, 304, 408,             // upper semi-outer
    62, 96, 89, 179, 86, 15, 316, 403, 319, 325, 292,    // lower semi-inner
    183, 42, 41, 38, 12, 268, 271, 272, 407};            // upper semi-inner
constexpr int kMediaPipeLeftEye[71] = {
    33, 7, 163, 144, 145, 153, 154, 155, 133,            // lower contour
    246, 161, 160, 159, 158, 157, 173,                   // upper contour
    130, 25, 110, 24, 23, 22, 26, 112, 243,              // halo x2 lower
    247, 30, 29, 27, 28, 56, 190,                        // halo x2 upper
    226, 31, 228, 229, 230, 231, 232, 233, 244,          // halo x3 lower
    113, 225, 224, 223, 222, 221, 189,                   // halo x3 upper
    35, 124, 46, 53, 52, 65,                             // halo x4 upper
    143, 111, 117, 118, 119, 120, 121, 128, 245,         // halo x5 lower
    156, 70, 63, 105, 66, 107, 55, 193};                 // halo x5 upper
constexpr int kMediaPipeRightEye[71] = {
    263, 249, 390, 373, 374, 380, 381, 382, 362,
    466, 388, 387, 386, 385, 384, 398,
    359, 255, 339, 254, 253, 252, 256, 341, 463,
    467, 260, 259, 257, 258, 286, 414,
    446, 261, 448, 449, 450, 451, 452, 453, 464,
    342, 445, 444, 443, 442, 441, 413,
    265, 353, 276, 283, 282, 295,
    372, 340, 346, 347, 348, 349, 350, 357, 465,
    383, 300, 293, 334, 296, 336, 285, 417};
constexpr int kMediaPipeLeftIris[5] = {468, 469, 470, 471, 472};   // centre, then the edge
constexpr int kMediaPipeRightIris[5] = {473, 474, 475, 476, 477};
// The same graph gives each iris point the mean depth of its eye's lower and
// upper contour, the first 16 points of the eye's list (indexes_for_average).
constexpr int kContourPoints = 16;

// Distinct values for every output: the mesh point i is (i, 1000 + i, -i);
// refined set s gives its point k the x and y (-100 s - k, -1000 s - k).
struct Outputs {
  std::vector<float> mesh = std::vector<float>(468 * 3);
  std::vector<float> sets[5];
  Outputs() {
    for (int i = 0; i < 468; ++i) {
      mesh[3 * i] = i, mesh[3 * i + 1] = 1000.0f + i, mesh[3 * i + 2] = -i;
    }
    const int sizes[5] = {80, 71, 71, 5, 5};
    for (int s = 0; s < 5; ++s) {
      for (int k = 0; k < sizes[s]; ++k) {
        sets[s].push_back(-100.0f * (s + 1) - k);
        sets[s].push_back(-1000.0f * (s + 1) - k);
      }
    }
  }
  RefinedMeshOutputs View() const {
    return {mesh.data(), sets[0].data(), sets[1].data(), sets[2].data(), sets[3].data(),
            sets[4].data()};
  }
};

TEST(RefineMeshLandmarks, PutsEachSetOnItsPointsAndKeepsTheMeshElsewhere) {
  const Outputs outputs;
  std::vector<float> refined(478 * 3, NAN);
  RefineMeshLandmarks(outputs.View(), refined.data());

  std::set<int> moved;
  auto expect_set = [&](int s, const int* targets, int count) {
    for (int k = 0; k < count; ++k) {
      const int i = targets[k];
      moved.insert(i);
      EXPECT_EQ(refined[3 * i], -100.0f * (s + 1) - k) << "set " << s << " point " << k;
      EXPECT_EQ(refined[3 * i + 1], -1000.0f * (s + 1) - k) << "set " << s << " point " << k;
    }
  };
  expect_set(0, kMediaPipeLips, 80);
  expect_set(1, kMediaPipeLeftEye, 71);
  expect_set(2, kMediaPipeRightEye, 71);
  expect_set(3, kMediaPipeLeftIris, 5);
  expect_set(4, kMediaPipeRightIris, 5);
  // The lips and eyes leave the mesh's depth; everything else is the mesh.
  EXPECT_EQ(moved.size(), 80u + 71u + 71u + 10u);
  for (int i = 0; i < 468; ++i) {
    EXPECT_EQ(refined[3 * i + 2], -i) << i;
    if (!moved.count(i)) {
      EXPECT_EQ(refined[3 * i], i) << i;
      EXPECT_EQ(refined[3 * i + 1], 1000.0f + i) << i;
    }
  }
}

// Each iris takes the mean depth of its eye's 16 contour points.
TEST(RefineMeshLandmarks, GivesEachIrisItsEyesMeanLidDepth) {
  const Outputs outputs;
  std::vector<float> refined(478 * 3);
  RefineMeshLandmarks(outputs.View(), refined.data());
  // The mesh gives point i the depth -i.
  auto lid_depth = [](const int* eye) {
    float sum = 0.0f;
    for (int k = 0; k < kContourPoints; ++k) sum += -eye[k];
    return sum / kContourPoints;
  };
  for (int i = 468; i < 473; ++i) {
    EXPECT_FLOAT_EQ(refined[3 * i + 2], lid_depth(kMediaPipeLeftEye)) << i;
  }
  for (int i = 473; i < 478; ++i) {
    EXPECT_FLOAT_EQ(refined[3 * i + 2], lid_depth(kMediaPipeRightEye)) << i;
  }
}

}  // namespace
}  // namespace face_engine
