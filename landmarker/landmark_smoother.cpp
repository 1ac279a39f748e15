#include "landmarker/landmark_smoother.h"

#include <algorithm>
#include <cmath>

namespace face_engine {
namespace {

constexpr float kPi = 3.14159265358979323846f;
// Rate assumed until two timestamps give a real one.
constexpr float kDefaultFrequency = 30.0f;
// Faces smaller than this (in pixels) are passed through unsmoothed.
constexpr float kMinObjectScale = 1e-6f;

}  // namespace

float LowPassFilter::Apply(float value, float alpha) {
  last_output_ = has_value_ ? alpha * value + (1.0f - alpha) * last_output_ : value;
  last_raw_ = value;
  has_value_ = true;
  return last_output_;
}

OneEuroFilter::OneEuroFilter(float min_cutoff, float beta, float derivative_cutoff)
    : frequency_(kDefaultFrequency),
      min_cutoff_(min_cutoff),
      beta_(beta),
      derivative_cutoff_(derivative_cutoff) {}

float OneEuroFilter::Alpha(float cutoff) const {
  const float te = 1.0f / frequency_;
  const float tau = 1.0f / (2.0f * kPi * cutoff);
  return 1.0f / (1.0f + tau / te);
}

float OneEuroFilter::Apply(int64_t timestamp_us, float value_scale, float value) {
  if (has_time_ && timestamp_us <= last_time_us_) return value;
  if (has_time_) frequency_ = 1e6f / static_cast<float>(timestamp_us - last_time_us_);
  has_time_ = true;
  last_time_us_ = timestamp_us;
  const float speed = x_.has_value() ? (value - x_.last_raw()) * value_scale * frequency_ : 0.0f;
  const float smoothed_speed = dx_.Apply(speed, Alpha(derivative_cutoff_));
  const float cutoff = min_cutoff_ + beta_ * std::fabs(smoothed_speed);
  return x_.Apply(value, Alpha(cutoff));
}

std::vector<Eigen::Vector3f> LandmarkSmoother::Apply(const std::vector<Eigen::Vector3f>& landmarks,
                                                     int width, int height,
                                                     int64_t timestamp_us) {
  if (landmarks.empty()) {
    Reset();
    return landmarks;
  }
  const Eigen::Vector3f size(static_cast<float>(width), static_cast<float>(height),
                             static_cast<float>(width));
  float min_x = landmarks[0].x() * size.x(), max_x = min_x;
  float min_y = landmarks[0].y() * size.y(), max_y = min_y;
  for (const Eigen::Vector3f& p : landmarks) {
    min_x = std::min(min_x, p.x() * size.x());
    max_x = std::max(max_x, p.x() * size.x());
    min_y = std::min(min_y, p.y() * size.y());
    max_y = std::max(max_y, p.y() * size.y());
  }
  const float object_scale = ((max_x - min_x) + (max_y - min_y)) / 2.0f;
  if (object_scale < kMinObjectScale) return landmarks;
  const float value_scale = 1.0f / object_scale;

  if (filters_.size() != landmarks.size() * 3) {
    filters_.assign(landmarks.size() * 3, OneEuroFilter(kMinCutoff, kBeta, kDerivativeCutoff));
  }
  std::vector<Eigen::Vector3f> out(landmarks.size());
  for (size_t i = 0; i < landmarks.size(); ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      const float pixels = landmarks[i][axis] * size[axis];
      out[i][axis] = filters_[3 * i + axis].Apply(timestamp_us, value_scale, pixels) / size[axis];
    }
  }
  return out;
}

}  // namespace face_engine
