// Blendshape estimator: MediaPipe's 52 blendshape scores measured from the
// face mesh, without a blendshape network.
// In: a calibration (face_blendshapes.json) once, then per frame a face's
// geometry estimate. The landmarks are brought back through the inverse pose
// into the canonical model's space, so head turns and distance cancel out;
// each shape's measurement there is compared with the same measurement on the
// canonical (neutral) mesh, and the score is a linear ramp from the
// calibration's "neutral" value (score 0) to its "full" value (score 1),
// clamped to [0, 1]. Out: 52 scores in MediaPipe's index order. Shapes the
// mesh cannot observe (gaze, cheek puff, ...) score 0; "_neutral" is 1 minus
// the largest other score. A malformed calibration fails Create with
// InvalidArgument naming the problem. Immutable after Create; Estimate costs
// a few microseconds and allocates nothing.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "absl/status/statusor.h"
#include "landmarker/face_geometry.h"

namespace face_engine {

inline constexpr int kBlendshapeCount = 52;

class BlendshapeEstimator {
 public:
  // The calibration: {"version": 1, "shapes": {"<name>": {"neutral": n,
  // "full": f}, ...}}, one entry for each estimated shape, n != f.
  static absl::StatusOr<BlendshapeEstimator> Create(std::string_view calibration_json,
                                                    const FaceGeometry& geometry);

  std::array<float, kBlendshapeCount> Estimate(const FaceGeometry::Estimate& estimate) const;

  // MediaPipe's 52 names, in index order; Left and Right are the subject's sides.
  static const std::array<const char*, kBlendshapeCount>& Names();
  // Whether the estimator measures the shape at `index` (else it is always 0;
  // "_neutral" counts as not measured, it is derived).
  static bool IsEstimated(int index);

 private:
  struct Ramp {
    float neutral = 0.0f;
    float full = 1.0f;
  };

  BlendshapeEstimator() = default;

  std::vector<Eigen::Vector3f> neutral_face_;
  std::array<Ramp, kBlendshapeCount> ramps_{};
};

}  // namespace face_engine
