// Blendshape estimator: MediaPipe's 52 blendshape scores measured from the
// face mesh, without a blendshape network.
// In: a calibration (face_blendshapes.json) once, then per frame a face's
// geometry estimate and its landmarks. The landmarks are brought back through
// the inverse pose into the canonical model's space, so head turns and
// distance cancel out; each shape's measurement there is compared with the
// same measurement on the canonical (neutral) mesh, and the score is a linear
// ramp from the calibration's "neutral" value (score 0) to its "full" value
// (score 1), clamped to [0, 1]. Given a face track's own rest levels, shapes
// calibrated for it are ramped on the measurement less that level instead.
// Out: 52 scores in MediaPipe's index order. Shapes the mesh cannot observe
// (cheek puff, ...) score 0; "_neutral" is 1 minus the largest other score. A
// malformed calibration fails Create with InvalidArgument naming the problem.
// Immutable after Create; Estimate costs a few microseconds and allocates
// nothing.
#pragma once

#include <array>
#include <optional>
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
  // "full": f}, ...}}, one entry for each estimated shape, n != f. An entry
  // may add "rest": {"neutral": n, "full": f}, a ramp on the measurement less
  // the face's own rest level, used once a face track has learned that level.
  static absl::StatusOr<BlendshapeEstimator> Create(std::string_view calibration_json,
                                                    const FaceGeometry& geometry);

  // One value per shape in index order: the raw measurement of an estimated
  // shape, 0 for the others.
  using Measurements = std::array<float, kBlendshapeCount>;
  using Scores = std::array<float, kBlendshapeCount>;
  // A score's linear ramp: 0 at `neutral`, 1 at `full`, clamped.
  struct Ramp {
    float neutral = 0.0f;
    float full = 1.0f;
  };

  // `landmarks`: the face's landmarks as the mesh gave them (normalised
  // image coordinates). With the refined mesh's 478 points the irises give
  // the gaze shapes; without them those are not measured (NaN, scoring 0).
  Scores Estimate(const FaceGeometry::Estimate& estimate,
                  const std::vector<Eigen::Vector3f>& landmarks = {}) const;

  // The raw measurements; nullopt when the estimate cannot be measured (too
  // few landmarks, a degenerate pose).
  std::optional<Measurements> Measure(const FaceGeometry::Estimate& estimate,
                                      const std::vector<Eigen::Vector3f>& landmarks = {}) const;
  // The scores of measurements: each ramp clamped to [0, 1], "_neutral" last.
  // With a face's rest levels (one per shape, in measurement units), shapes
  // that have a rest ramp are scored on it.
  Scores Score(const Measurements& measured, const Measurements* rest_levels = nullptr) const;
  // The scores of a face Measure cannot measure: "_neutral" 1, every other 0.
  static Scores UnmeasuredScores();
  // The mesh points where the estimator measures them: in the canonical
  // model's space, aligned on the points no expression moves (cm). For tools
  // and tests; nullopt as for Measure.
  std::optional<std::vector<Eigen::Vector3f>> CanonicalFace(
      const FaceGeometry::Estimate& estimate) const;

  // MediaPipe's 52 names, in index order; Left and Right are the subject's sides.
  static const std::array<const char*, kBlendshapeCount>& Names();
  // Whether the estimator measures the shape at `index` (else it is always 0;
  // "_neutral" counts as not measured, it is derived).
  static bool IsEstimated(int index);

 private:
  struct ShapeCalibration {
    Ramp absolute;
    std::optional<Ramp> from_rest;
  };

  BlendshapeEstimator() = default;
  // Fills face[0..467] with the canonical-space points; false when unusable.
  bool ToCanonicalSpace(const FaceGeometry::Estimate& estimate, Eigen::Vector3f* face) const;

  std::vector<Eigen::Vector3f> neutral_face_;
  std::array<ShapeCalibration, kBlendshapeCount> calibration_{};
};

}  // namespace face_engine
