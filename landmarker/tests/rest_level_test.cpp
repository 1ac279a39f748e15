#include "landmarker/rest_level.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace face_engine {
namespace {

using Measurements = RestLevel::Measurements;

constexpr int64_t kFrameUs = 41'708;  // 23.976 frames a second
constexpr int kShape = 9;             // any one shape; all are learned alike

Measurements With(float value, int shape = kShape) {
  Measurements m{};
  m[shape] = value;
  return m;
}

TEST(RestLevel, HasNoLevelsBeforeTheFirstFrame) {
  RestLevel rest;
  EXPECT_EQ(rest.levels(), nullptr);
  rest.Observe(With(0.4f), 0);
  ASSERT_NE(rest.levels(), nullptr);
  EXPECT_FLOAT_EQ((*rest.levels())[kShape], 0.4f);
}

TEST(RestLevel, AShortMovementDuringTheLearningTimeMovesItLittle) {
  // A second at rest around 0.1 with a six-frame blink at 2.0 in it.
  RestLevel rest;
  for (int frame = 0; frame < 24; ++frame) {
    const bool blinking = frame >= 10 && frame < 16;
    const float value = blinking ? 2.0f : 0.1f + 0.01f * (frame % 3);
    rest.Observe(With(value), frame * kFrameUs);
  }
  EXPECT_NEAR((*rest.levels())[kShape], 0.11f, 0.011f);
}

TEST(RestLevel, IsFrozenOnceTheLearningTimeIsOver) {
  RestLevel rest;
  int64_t t = 0;
  for (; t <= RestLevel::kLearningUs; t += 100'000) rest.Observe(With(0.2f), t);
  for (int frame = 0; frame < 100; ++frame, t += kFrameUs) rest.Observe(With(1.0f), t);
  EXPECT_FLOAT_EQ((*rest.levels())[kShape], 0.2f);
}

TEST(RestLevel, AFastStreamStopsLearningWhenItsStoreIsFull) {
  // 120 frames a second: the store fills in 0.4 s, well within the learning time.
  RestLevel rest;
  constexpr int64_t kFastFrameUs = 8'333;
  int frame = 0;
  for (; frame < RestLevel::kCapacity; ++frame) rest.Observe(With(0.3f), frame * kFastFrameUs);
  for (; frame < 200; ++frame) rest.Observe(With(5.0f), frame * kFastFrameUs);
  EXPECT_FLOAT_EQ((*rest.levels())[kShape], 0.3f);
}

TEST(RestLevel, ResetStartsANewTrack) {
  RestLevel rest;
  for (int frame = 0; frame < 10; ++frame) rest.Observe(With(0.5f), frame * kFrameUs);
  rest.Reset();
  EXPECT_EQ(rest.levels(), nullptr);
  // The new track learns from its own first frame, whatever its timestamps.
  rest.Observe(With(-0.7f), 50'000'000);
  rest.Observe(With(-0.7f), 50'000'000 + kFrameUs);
  EXPECT_FLOAT_EQ((*rest.levels())[kShape], -0.7f);
}

// The median of an even count is the mean of the two middle values, and
// frames where a shape was not measured count neither way: both change the
// level here if they break.
TEST(RestLevel, IsTheMedianOfTheMeasuredFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<float> values;
    float level;
  } kCases[] = {
      {"odd count", {0.9f, 0.1f, 0.5f}, 0.5f},
      {"even count", {0.9f, 0.1f, 0.3f, 0.7f}, 0.5f},
      {"not measured at the start", {nan, nan, nan, 0.2f, 0.4f}, 0.3f},
      {"not measured in between", {0.1f, nan, 0.3f, nan, 0.8f, nan, nan}, 0.3f},
  };
  for (const auto& c : kCases) {
    RestLevel rest;
    for (size_t frame = 0; frame < c.values.size(); ++frame) {
      rest.Observe(With(c.values[frame]), static_cast<int64_t>(frame) * kFrameUs);
    }
    EXPECT_FLOAT_EQ((*rest.levels())[kShape], c.level) << c.name;
  }
}

TEST(RestLevel, FramesWhereAShapeWasNotMeasuredAreLeftOutOfItsLevel) {
  RestLevel rest;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int frame = 0; frame < 8; ++frame) {
    Measurements m = With(0.25f);
    m[kShape + 1] = frame == 3 ? nan : 0.6f;  // once not measured
    m[kShape + 2] = nan;                      // never measured
    rest.Observe(m, frame * kFrameUs);
  }
  EXPECT_FLOAT_EQ((*rest.levels())[kShape], 0.25f);
  EXPECT_FLOAT_EQ((*rest.levels())[kShape + 1], 0.6f);
  EXPECT_TRUE(std::isnan((*rest.levels())[kShape + 2]));
}

}  // namespace
}  // namespace face_engine
