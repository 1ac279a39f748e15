#include "landmarker/face_roi.h"

#include <algorithm>
#include <cmath>

namespace face_engine {
namespace {

constexpr float kPi = 3.14159265358979323846f;
// Both regions are 1.5 times the box they come from.
constexpr float kRoiScale = 1.5f;
// Detector keypoints on the two eyes.
constexpr int kDetectionRightEye = 0;
constexpr int kDetectionLeftEye = 1;
// Mesh points on the outer eye corners (subject's right, then left).
constexpr int kMeshRightEyeOuter = 33;
constexpr int kMeshLeftEyeOuter = 263;

}  // namespace

float NormalizeRadians(float angle) {
  return angle - 2.0f * kPi * std::floor((angle + kPi) / (2.0f * kPi));
}

float RotationFromPoints(const Eigen::Vector2f& start, const Eigen::Vector2f& end, int width,
                         int height) {
  const float dx = (end.x() - start.x()) * static_cast<float>(width);
  const float dy = (end.y() - start.y()) * static_cast<float>(height);
  // The target angle is 0; y points down, hence the minus.
  return NormalizeRadians(-std::atan2(-dy, dx));
}

NormalizedRect TransformRect(const NormalizedRect& rect, int width, int height, float scale,
                             bool square_long) {
  NormalizedRect out = rect;
  if (square_long) {
    const float long_side = std::max(rect.width * static_cast<float>(width),
                                     rect.height * static_cast<float>(height));
    out.width = long_side / static_cast<float>(width);
    out.height = long_side / static_cast<float>(height);
  }
  out.width *= scale;
  out.height *= scale;
  return out;
}

NormalizedRect RoiFromDetection(const Detection& detection, int width, int height) {
  NormalizedRect rect;
  rect.x_center = detection.xmin + detection.width / 2.0f;
  rect.y_center = detection.ymin + detection.height / 2.0f;
  rect.width = detection.width;
  rect.height = detection.height;
  rect.rotation = RotationFromPoints(detection.keypoints[kDetectionRightEye],
                                     detection.keypoints[kDetectionLeftEye], width, height);
  return TransformRect(rect, width, height, kRoiScale, /*square_long=*/false);
}

NormalizedRect RoiFromLandmarks(const std::vector<Eigen::Vector3f>& landmarks, int width,
                                int height) {
  NormalizedRect rect;
  if (landmarks.size() <= static_cast<size_t>(kMeshLeftEyeOuter)) return rect;
  float min_x = landmarks[0].x(), max_x = min_x;
  float min_y = landmarks[0].y(), max_y = min_y;
  for (const Eigen::Vector3f& p : landmarks) {
    min_x = std::min(min_x, p.x());
    max_x = std::max(max_x, p.x());
    min_y = std::min(min_y, p.y());
    max_y = std::max(max_y, p.y());
  }
  rect.x_center = (min_x + max_x) / 2.0f;
  rect.y_center = (min_y + max_y) / 2.0f;
  rect.width = max_x - min_x;
  rect.height = max_y - min_y;
  rect.rotation = RotationFromPoints(landmarks[kMeshRightEyeOuter].head<2>(),
                                     landmarks[kMeshLeftEyeOuter].head<2>(), width, height);
  return TransformRect(rect, width, height, kRoiScale, /*square_long=*/true);
}

}  // namespace face_engine
