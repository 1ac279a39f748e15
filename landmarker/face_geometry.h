// Face geometry: the facial transformation matrix of one face.
// In: the geometry pipeline metadata (a binary GeometryPipelineMetadata
// protobuf holding the canonical face mesh and the Procrustes landmark
// weights) once, then per frame the 468 mesh landmarks in normalised image
// coordinates. Out: the 4 x 4 pose that maps the canonical mesh (cm) into a
// right-handed metric camera space (cm, camera at the origin looking down -z),
// and the face's landmarks in that space. Malformed metadata gives DataLoss
// (broken wire format) or InvalidArgument (inconsistent content); unusable
// landmarks give InvalidArgument or FailedPrecondition; nothing crashes.
// Immutable after Create: one instance may serve several threads.
#pragma once

#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "absl/status/statusor.h"

namespace face_engine {

// The mesh model gives 468 points; the canonical mesh has one vertex per point.
inline constexpr int kMeshLandmarkCount = 468;

class FaceGeometry {
 public:
  struct Estimate {
    // Canonical model space (cm) to metric camera space (cm): s * R | t.
    Eigen::Matrix4f pose;
    // The 468 landmarks in metric camera space.
    std::vector<Eigen::Vector3f> metric_landmarks;
  };

  // Parses and checks the metadata; the bytes need not outlive the call.
  static absl::StatusOr<FaceGeometry> Create(std::string_view metadata_binarypb);

  // landmarks: the mesh points in normalised image coordinates (x / width,
  // y / height, z in units of the width, as the mesh gives them); only the
  // first 468 are used, so 478-point lists are accepted. FailedPrecondition
  // when the face is too compact to estimate a pose (no geometry for it).
  absl::StatusOr<Estimate> EstimateFromLandmarks(const std::vector<Eigen::Vector3f>& landmarks,
                                                 int frame_width, int frame_height) const;

  // The canonical (neutral) face, cm: +x the subject's left, +y up, +z forward.
  const std::vector<Eigen::Vector3f>& canonical_vertices() const { return canonical_; }
  // Triangles of the canonical mesh, three vertex indices each.
  const std::vector<int>& canonical_triangles() const { return triangles_; }

  // The perspective camera of the Tasks face landmarker.
  static constexpr float kVerticalFovDegrees = 63.0f;
  static constexpr float kNear = 1.0f;
  static constexpr float kFar = 10000.0f;

 private:
  struct BasisPoint {
    int landmark;
    double weight;
  };

  FaceGeometry() = default;

  std::vector<Eigen::Vector3f> canonical_;
  std::vector<int> triangles_;
  std::vector<BasisPoint> basis_;
};

}  // namespace face_engine
