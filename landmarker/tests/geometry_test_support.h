// Test support for the geometry and blendshape tests: loading the shipped
// metadata, building poses, controlled deformations of the canonical mesh, and
// the camera model run forwards (a face placed
// in front of the 63-degree camera, seen as the mesh model reports it).
#pragma once

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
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

using Mesh = std::vector<Eigen::Vector3f>;

// Controlled deformations of the canonical mesh (cm; +x is the subject's left).
inline void MoveLidOntoLid(Mesh& m, const std::vector<std::pair<int, int>>& upper_to_lower) {
  for (const auto& [upper, lower] : upper_to_lower) m[upper] = m[lower] + 0.1f * (m[upper] - m[lower]);
}
inline const std::vector<std::pair<int, int>> kRightLids = {
    {246, 7}, {161, 163}, {160, 144}, {159, 145}, {158, 153}, {157, 154}, {173, 155}};
inline const std::vector<std::pair<int, int>> kLeftLids = {
    {466, 249}, {388, 390}, {387, 373}, {386, 374}, {385, 380}, {384, 381}, {398, 382}};
// The outer and inner lip rings.
inline const std::vector<int> kLips = {
    61,  146, 91,  181, 84,  17,  314, 405, 321, 375, 291, 185, 40,  39,  37,  0,   267, 269, 270, 409,
    78,  95,  88,  178, 87,  14,  317, 402, 318, 324, 308, 191, 80,  81,  82,  13,  312, 311, 310, 415};
inline const std::vector<int> kBrows = {70,  63,  105, 66,  107, 46,  53,  52,  65,  55,
                                        300, 293, 334, 296, 336, 276, 283, 282, 295, 285};

inline const std::vector<int> kUpperLids = {246, 161, 160, 159, 158, 157, 173,
                                            466, 388, 387, 386, 385, 384, 398};
inline const std::vector<int> kCheeks = {118, 50, 101, 347, 280, 330};

inline Mesh Raise(Mesh m, const std::vector<int>& points, float dy_cm) {
  for (int i : points) m[i].y() += dy_cm;
  return m;
}

// A face at rest whose proportions differ from the canonical one's: brows
// set 0.6 cm higher, lids 0.25 cm further apart, cheeks 0.4 cm higher.
inline Mesh OtherProportions(Mesh m) {
  return Raise(Raise(Raise(std::move(m), kBrows, 0.6f), kUpperLids, 0.25f), kCheeks, 0.4f);
}

inline Mesh DropJaw(Mesh m, float drop_cm) {
  // Everything below the mouth corners, inside the jaw line, goes down; the
  // corners go half as far, as a real jaw takes them.
  for (Eigen::Vector3f& v : m) {
    if (v.y() < -4.38f && std::abs(v.x()) < 6.0f) v.y() -= drop_cm;
  }
  for (int i : {61, 78, 291, 308}) m[i].y() -= 0.5f * drop_cm;
  return m;
}

inline Mesh Smile(Mesh m) {
  for (int i : {61, 78, 291, 308}) {
    m[i].y() += 0.5f;
    m[i].x() += m[i].x() > 0 ? 0.4f : -0.4f;
  }
  return m;
}

inline Mesh ShrinkLips(Mesh m, float factor) {
  for (int i : kLips) {
    m[i].x() *= factor;
    m[i].z() += 0.3f;
  }
  return m;
}

inline Mesh Pucker(Mesh m) { return ShrinkLips(m, 0.65f); }

inline Mesh RaiseBrows(Mesh m) {
  for (int i : kBrows) m[i].y() += 0.7f;
  return m;
}

}  // namespace face_engine::testing
