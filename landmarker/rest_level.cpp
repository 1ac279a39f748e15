#include "landmarker/rest_level.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace face_engine {
namespace {

// The median of values[0..count), reordering them; for an even count, the
// mean of the two middle values, so that it does not lean to either side.
float MedianOf(float* values, int count) {
  float* middle = values + count / 2;
  std::nth_element(values, middle, values + count);
  if (count % 2 == 1) return *middle;
  const float below = *std::max_element(values, middle);
  return 0.5f * (below + *middle);
}

}  // namespace

void RestLevel::Reset() { count_ = 0; }

void RestLevel::Observe(const Measurements& measured, int64_t timestamp_us) {
  if (count_ == 0) start_us_ = timestamp_us;
  if (count_ >= kCapacity || timestamp_us - start_us_ > kLearningUs) return;
  samples_[count_++] = measured;
  UpdateLevels();
}

void RestLevel::UpdateLevels() {
  // The median: a blink or a word during the learning time moves it little.
  // Frames where a shape was not measured (NaN) are left out of its median;
  // a shape never measured has no level.
  std::array<float, kCapacity> column;
  for (size_t shape = 0; shape < levels_.size(); ++shape) {
    int measured = 0;
    for (int k = 0; k < count_; ++k) {
      const float value = samples_[k][shape];
      if (!std::isnan(value)) column[measured++] = value;
    }
    if (measured == 0) {
      levels_[shape] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    levels_[shape] = MedianOf(column.data(), measured);
  }
}

}  // namespace face_engine
