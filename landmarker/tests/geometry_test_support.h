// Test support for the geometry and blendshape tests: loading the shipped
// metadata, building poses, and the camera model run forwards (a face placed
// in front of the 63-degree camera, seen as the mesh model reports it).
#pragma once

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "landmarker/face_geometry.h"

namespace face_engine::testing {

inline std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string MetadataBytes() {
  return ReadFileOrEmpty(std::string(VEXMIRA_MODEL_DIR) +
                         "/geometry_pipeline_metadata_landmarks.binarypb");
}

inline std::string CalibrationJson() {
  return ReadFileOrEmpty(std::string(VEXMIRA_SOURCE_ROOT) + "/landmarker/face_blendshapes.json");
}

constexpr double kPi = 3.14159265358979323846;

struct HeadPose {
  const char* name;
  float yaw_degrees, pitch_degrees, roll_degrees;  // about y, then x, then z
  Eigen::Vector3f translation_cm;                  // the face sits at negative z
};

inline Eigen::Matrix3f RotationOf(const HeadPose& pose) {
  const auto radians = [](float degrees) { return static_cast<float>(degrees * kPi / 180.0); };
  return (Eigen::AngleAxisf(radians(pose.yaw_degrees), Eigen::Vector3f::UnitY()) *
          Eigen::AngleAxisf(radians(pose.pitch_degrees), Eigen::Vector3f::UnitX()) *
          Eigen::AngleAxisf(radians(pose.roll_degrees), Eigen::Vector3f::UnitZ()))
      .toRotationMatrix();
}

inline Eigen::Matrix4f MatrixOf(const HeadPose& pose) {
  Eigen::Matrix4f matrix = Eigen::Matrix4f::Identity();
  matrix.topLeftCorner<3, 3>() = RotationOf(pose);
  matrix.topRightCorner<3, 1>() = pose.translation_cm;
  return matrix;
}

// Places canonical-space points with `pose` and projects them into normalised
// image landmarks: x and y through the perspective camera (origin top left),
// z as the mesh model gives it, depth about the face's mean in units of the
// frame width at the face's own scale.
inline std::vector<Eigen::Vector3f> ProjectToLandmarks(const std::vector<Eigen::Vector3f>& points,
                                                       const HeadPose& pose, int width,
                                                       int height) {
  const double near = FaceGeometry::kNear;
  const double plane_height =
      2.0 * near * std::tan(FaceGeometry::kVerticalFovDegrees * kPi / 360.0);
  const double plane_width = plane_height * width / height;
  const Eigen::Matrix4f matrix = MatrixOf(pose);

  std::vector<Eigen::Vector3d> placed;
  double mean_depth = 0.0;
  for (const Eigen::Vector3f& point : points) {
    placed.push_back((matrix * point.homogeneous()).head<3>().cast<double>());
    mean_depth += -placed.back().z();
  }
  mean_depth /= static_cast<double>(placed.size());
  const double screen_scale = near / mean_depth;

  std::vector<Eigen::Vector3f> landmarks;
  for (const Eigen::Vector3d& p : placed) {
    const double depth = -p.z();
    const double x_plane = near * p.x() / depth;
    const double y_plane = near * p.y() / depth;
    landmarks.emplace_back(static_cast<float>(x_plane / plane_width + 0.5),
                           static_cast<float>(0.5 - y_plane / plane_height),
                           static_cast<float>((depth - mean_depth) * screen_scale / plane_width));
  }
  return landmarks;
}

}  // namespace face_engine::testing
