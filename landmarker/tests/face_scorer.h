// The face geometry and the blendshape estimator on the shipped metadata and
// calibration, for tests that score synthetic faces: a mesh placed at a head
// pose, projected by the camera, brought back by the geometry and measured,
// as the engine measures a face it found.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "landmarker/blendshapes.h"
#include "landmarker/rest_level.h"
#include "landmarker/tests/geometry_test_support.h"

namespace face_engine::testing {

class FaceScorer {
 public:
  using Measurements = BlendshapeEstimator::Measurements;
  using Scores = BlendshapeEstimator::Scores;

  // Null, and a test failure, when the model files are missing.
  static std::unique_ptr<FaceScorer> Create() {
    const std::string bytes = MetadataBytes();
    EXPECT_FALSE(bytes.empty()) << "model files missing: run tools/setup.sh";
    absl::StatusOr<FaceGeometry> geometry = FaceGeometry::Create(bytes);
    EXPECT_TRUE(geometry.ok()) << geometry.status();
    if (!geometry.ok()) return nullptr;
    auto scorer = std::unique_ptr<FaceScorer>(new FaceScorer(*std::move(geometry)));
    absl::StatusOr<BlendshapeEstimator> estimator =
        BlendshapeEstimator::Create(CalibrationJson(), scorer->geometry_);
    EXPECT_TRUE(estimator.ok()) << estimator.status();
    if (!estimator.ok()) return nullptr;
    scorer->estimator_.emplace(*std::move(estimator));
    return scorer;
  }

  // Points past the mesh's 468 (irises) are projected too and handed to the
  // estimator with the rest.
  Measurements MeasurementsOf(const Mesh& face, const HeadPose& pose) const {
    const std::vector<Eigen::Vector3f> landmarks = ProjectToLandmarks(face, pose, 640, 480);
    absl::StatusOr<FaceGeometry::Estimate> estimate =
        geometry_.EstimateFromLandmarks(landmarks, 640, 480);
    EXPECT_TRUE(estimate.ok()) << estimate.status();
    if (!estimate.ok()) return {};
    const std::optional<Measurements> measured = estimator_->Measure(*estimate, landmarks);
    EXPECT_TRUE(measured.has_value());
    return measured.value_or(Measurements{});
  }

  // One face on its own, as in IMAGE mode: the absolute ramps.
  Scores ScoresOf(const Mesh& face, const HeadPose& pose) const {
    return estimator_->Score(MeasurementsOf(face, pose));
  }

  // As a face track scores it once it has learned its rest on `rest_face`
  // seen frontally: the ramps from the rest level where there are any.
  Scores TrackedScoresOf(const Mesh& face, const HeadPose& pose, const Mesh& rest_face) const {
    RestLevel rest;
    rest.Observe(MeasurementsOf(rest_face, kFrontalPose), 0);
    return estimator_->Score(MeasurementsOf(face, pose), rest.levels());
  }

  const Mesh& Canonical() const { return geometry_.canonical_vertices(); }
  const FaceGeometry& geometry() const { return geometry_; }
  const BlendshapeEstimator& estimator() const { return *estimator_; }

  static inline const HeadPose kFrontalPose{"frontal", 0, 0, 0, {0, 0, -50}};

 private:
  explicit FaceScorer(FaceGeometry geometry) : geometry_(std::move(geometry)) {}

  FaceGeometry geometry_;
  std::optional<BlendshapeEstimator> estimator_;
};

}  // namespace face_engine::testing
