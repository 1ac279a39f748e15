// The gesture set shipped in gestures/: every file loads, listens to a
// blendshape the face landmarker delivers, can be performed with scores
// between 0 and 1, and names an icon that the overlay can read.
#include "gesture_detector.h"

#include "blendshape_names.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = VEXMIRA_SOURCE_ROOT;
const fs::path kGestureFolder = kRoot / "gestures";

const std::set<std::string> kBlendshapeNames(blendshape_names().begin(),
                                               blendshape_names().end());

// The entry offers the loader the folder's own ".json" entries, not recursively.
std::vector<std::string> shipped_files() {
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(kGestureFolder)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Loaded {
  GestureDetector detector;
  std::vector<GestureDetector::AddResult> results;
};

void load_all(Loaded& loaded) {
  for (const std::string& file : shipped_files()) {
    loaded.results.push_back(loaded.detector.add_gesture_from_file(file));
    EXPECT_TRUE(loaded.results.back().success) << file;
  }
}

TEST(ShippedGestures, TheNamedGesturesAreThereWithDistinctLabels) {
  Loaded loaded;
  load_all(loaded);
  ASSERT_EQ(loaded.detector.get_gestures().size(), shipped_files().size());
  std::set<std::string> ids;
  std::set<std::string> labels;
  for (const GestureDetector::AddResult& result : loaded.results) {
    ids.insert(result.gesture_id);
    labels.insert(result.label);
  }
  // The instruction texts are keyed by these IDs.
  for (const char* id : {"blink", "smile", "openMouth", "raiseEyebrows", "pucker"}) {
    EXPECT_EQ(ids.count(id), 1u) << id;
  }
  // The sequencer starts a gesture by its label: two equal labels would start the wrong one.
  EXPECT_EQ(labels.size(), loaded.results.size());
  EXPECT_EQ(ids.size(), loaded.results.size());
}

TEST(ShippedGestures, EachListensToABlendshapeAndRisesThenFalls) {
  Loaded loaded;
  load_all(loaded);
  for (std::size_t i = 0; i < loaded.results.size(); ++i) {
    const Gesture& gesture = *loaded.detector.get_gestures()[i];
    const std::string& id = loaded.results[i].gesture_id;
    ASSERT_TRUE(gesture.get_signal_key().has_value()) << id;
    EXPECT_EQ(kBlendshapeNames.count(*gesture.get_signal_key()), 1u) << id;

    const std::vector<Gesture::Step>& steps = gesture.get_sequence();
    ASSERT_GE(steps.size(), 2u) << id;
    EXPECT_LE(steps.size(), 3u) << id;
    EXPECT_EQ(steps.front().type, Gesture::MoveType::Higher) << id;
    EXPECT_EQ(steps.back().type, Gesture::MoveType::Lower) << id;
    EXPECT_LT(steps.back().value, steps.front().value) << id;
    for (const Gesture::Step& step : steps) {
      EXPECT_GT(step.value, 0.0) << id;
      EXPECT_LT(step.value, 1.0) << id;
    }
    EXPECT_GE(loaded.results[i].total_recommended_max_time, 5000) << id;
    EXPECT_LE(loaded.results[i].total_recommended_max_time, 15000) << id;
  }
}

// Rest, full expression, rest: what a person does in front of the camera.
TEST(ShippedGestures, EachCompletesOnRestPeakRest) {
  Loaded loaded;
  load_all(loaded);
  std::vector<std::string> fired;
  loaded.detector.set_signal_trigger_callback(
      [&](const std::string& label) { fired.push_back(label); });
  for (const GestureDetector::AddResult& result : loaded.results) {
    ASSERT_TRUE(loaded.detector.start_by_label(result.label));
    const std::string key = *loaded.detector.get_gesture_by_label(result.label)->get_signal_key();
    for (double score : {0.02, 0.95, 0.95, 0.02}) loaded.detector.process_signals({{key, score}});
    EXPECT_EQ(fired.size(), 1u) << result.gesture_id;
    EXPECT_EQ(fired.empty() ? "" : fired.back(), result.label);
    fired.clear();
    loaded.detector.stop_all();
  }
}

TEST(ShippedGestures, EachIconIsAnImageWithAlpha) {
  Loaded loaded;
  load_all(loaded);
  for (const GestureDetector::AddResult& result : loaded.results) {
    // Relative to the working folder of the service, which runs from the repository root.
    const fs::path icon = fs::path(result.icon_path);
    ASSERT_FALSE(result.icon_path.empty()) << result.gesture_id;
    EXPECT_TRUE(icon.is_relative()) << result.icon_path;
    const cv::Mat image = cv::imread((kRoot / icon).string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty()) << result.icon_path;
    EXPECT_EQ(image.channels(), 4) << result.icon_path;
    EXPECT_EQ(image.depth(), CV_8U) << result.icon_path;
    EXPECT_GE(image.cols, 64) << result.icon_path;
    EXPECT_GE(image.rows, 64) << result.icon_path;
  }
}

}  // namespace
