#include "gesture_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Step = Gesture::Step;
using MoveType = Gesture::MoveType;

Step higher(double value) { return Step{MoveType::Higher, value, std::nullopt}; }
Step lower(double value) { return Step{MoveType::Lower, value, std::nullopt}; }

std::unique_ptr<Gesture> make_gesture(const std::string& label, std::optional<std::string> key,
                                      std::vector<Step> steps,
                                      std::optional<int> index = std::nullopt) {
  return std::make_unique<Gesture>(label + "Id", label, 8000, false, std::move(steps), index,
                                   std::move(key));
}

// A detector whose trigger callback records every label it is given.
class Detector : public testing::Test {
 protected:
  void SetUp() override { record_triggers(); }

  void record_triggers() {
    detector.set_signal_trigger_callback([this](const std::string& label) { fired.push_back(label); });
  }
  Gesture& add(const std::string& label, std::optional<std::string> key, std::vector<Step> steps,
               std::optional<int> index = std::nullopt) {
    detector.add_gesture(make_gesture(label, std::move(key), std::move(steps), index));
    return *detector.get_gestures().back();
  }
  Gesture& at(std::size_t position) { return *detector.get_gestures().at(position); }

  GestureDetector detector;
  std::vector<std::string> fired;
};

using Strings = std::vector<std::string>;

TEST_F(Detector, EmptyCollectionSelectsNothing) {
  EXPECT_FALSE(detector.start_all());
  EXPECT_FALSE(detector.stop_all());
  EXPECT_FALSE(detector.reset_all());
  EXPECT_FALSE(detector.start_by_index(0));
  EXPECT_FALSE(detector.stop_by_index(0));
  EXPECT_FALSE(detector.reset_by_index(0));
  EXPECT_FALSE(detector.start_by_label("smile"));
  EXPECT_FALSE(detector.stop_by_label("smile"));
  EXPECT_FALSE(detector.reset_by_label("smile"));
  EXPECT_EQ(detector.get_gesture_by_label("smile"), nullptr);
  detector.process_signals({{"jawOpen", 0.9}});
  detector.process_signal(0.9, 0);
  EXPECT_TRUE(fired.empty());
}

TEST_F(Detector, OperationsByPositionTouchOnlyThatGesture) {
  add("a", "jawOpen", {higher(0.5), lower(0.2)});
  add("b", "jawOpen", {higher(0.5), lower(0.2)});

  EXPECT_TRUE(detector.start_by_index(1));
  EXPECT_FALSE(at(0).get_working());
  EXPECT_TRUE(at(1).get_working());

  EXPECT_FALSE(detector.start_by_index(2));
  EXPECT_FALSE(detector.stop_by_index(2));
  EXPECT_FALSE(detector.reset_by_index(2));
  EXPECT_FALSE(at(0).get_working());

  detector.process_signals({{"jawOpen", 0.7}});
  ASSERT_EQ(at(1).get_current_index(), 1u);
  EXPECT_TRUE(detector.reset_by_index(1));
  EXPECT_EQ(at(1).get_current_index(), 0u);
  EXPECT_TRUE(at(1).get_working());

  EXPECT_TRUE(detector.stop_by_index(1));
  EXPECT_FALSE(at(1).get_working());
}

TEST_F(Detector, OperationsByLabelReachOnlyTheFirstOfEqualLabels) {
  add("smile", "mouthSmileLeft", {higher(0.5), lower(0.2)});
  add("smile", "mouthSmileLeft", {higher(0.5), lower(0.2)});

  EXPECT_EQ(detector.get_gesture_by_label("smile"), &at(0));
  EXPECT_EQ(detector.get_gesture_by_label("Smile"), nullptr);
  EXPECT_FALSE(detector.start_by_label("Smile"));
  EXPECT_FALSE(detector.start_by_label("smil"));

  EXPECT_TRUE(detector.start_by_label("smile"));
  EXPECT_TRUE(at(0).get_working());
  EXPECT_FALSE(at(1).get_working());

  detector.start_by_index(1);
  detector.process_signals({{"mouthSmileLeft", 0.7}});
  EXPECT_TRUE(detector.reset_by_label("smile"));
  EXPECT_EQ(at(0).get_current_index(), 0u);
  EXPECT_EQ(at(1).get_current_index(), 1u);

  EXPECT_TRUE(detector.stop_by_label("smile"));
  EXPECT_FALSE(at(0).get_working());
  EXPECT_TRUE(at(1).get_working());
}

TEST_F(Detector, OperationsOnAllGestures) {
  add("a", "jawOpen", {higher(0.5), lower(0.2)});
  add("b", "jawOpen", {higher(0.5), lower(0.2)});

  EXPECT_TRUE(detector.start_all());
  EXPECT_TRUE(at(0).get_working() && at(1).get_working());
  detector.process_signals({{"jawOpen", 0.7}});
  EXPECT_TRUE(detector.reset_all());
  EXPECT_EQ(at(0).get_current_index(), 0u);
  EXPECT_EQ(at(1).get_current_index(), 0u);
  EXPECT_TRUE(at(0).get_working() && at(1).get_working());
  EXPECT_TRUE(detector.stop_all());
  EXPECT_FALSE(at(0).get_working() || at(1).get_working());
}

TEST_F(Detector, PassSkipsIdleGesturesAndMissingKeys) {
  Gesture& idle = add("idle", "jawOpen", {higher(0.5)});
  Gesture& keyless = add("keyless", std::nullopt, {higher(0.5)}, 25);
  Gesture& other = add("other", "mouthPucker", {higher(0.5)});
  keyless.start();
  other.start();

  detector.process_signals({{"jawOpen", 0.9}});
  EXPECT_EQ(idle.get_current_index(), 0u);
  EXPECT_EQ(keyless.get_current_index(), 0u);
  EXPECT_EQ(other.get_current_index(), 0u);
  EXPECT_TRUE(fired.empty());
}

// A timeout is evaluated only inside a matching update: a map without the key
// must not reach the reset test either.
TEST_F(Detector, MapWithoutTheKeyLeavesGestureUntouched) {
  Gesture& gesture =
      add("blink", "eyeBlinkLeft",
          {Step{MoveType::Higher, 0.5, Step::ResetCondition{Gesture::ResetType::TimeoutAfterMs, 0}}});
  std::chrono::steady_clock::time_point now = gesture.get_start_time();
  gesture.set_clock([&now] { return now; });
  gesture.start();
  const auto started = gesture.get_start_time();
  now += std::chrono::milliseconds(2);

  detector.process_signals({});
  detector.process_signals({{"eyeBlinkRight", 0.1}, {"eyeblinkleft", 0.1}});
  EXPECT_EQ(gesture.get_start_time(), started);

  detector.process_signals({{"eyeBlinkLeft", 0.1}});
  EXPECT_GT(gesture.get_start_time(), started);
}

TEST_F(Detector, CompletionFiresCallbackWithLabelAndGestureStaysWorking) {
  Gesture& gesture = add("open mouth", "jawOpen", {higher(0.5), lower(0.2)});
  detector.start_by_label("open mouth");
  detector.process_signals({{"jawOpen", 0.7}});
  EXPECT_TRUE(fired.empty());
  detector.process_signals({{"jawOpen", 0.1}});
  EXPECT_EQ(fired, Strings{"open mouth"});

  for (double value : {0.7, 0.1}) detector.process_signals({{"jawOpen", value}});
  EXPECT_EQ(fired, Strings{"open mouth"});
  EXPECT_TRUE(gesture.get_working());
  EXPECT_EQ(gesture.get_current_index(), 2u);
}

TEST_F(Detector, CompletionWithoutCallbackOnlyCompletes) {
  GestureDetector bare;
  bare.add_gesture(make_gesture("a", "jawOpen", {higher(0.5)}));
  bare.start_all();
  bare.process_signals({{"jawOpen", 0.7}});
  EXPECT_EQ(bare.get_gestures()[0]->get_current_index(), 1u);
  EXPECT_TRUE(bare.get_gestures()[0]->get_working());
}

TEST_F(Detector, SecondCallbackReplacesTheFirst) {
  Strings second;
  detector.set_signal_trigger_callback([&](const std::string& label) { second.push_back(label); });
  add("a", "jawOpen", {higher(0.5)});
  detector.start_all();
  detector.process_signals({{"jawOpen", 0.7}});
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(second, Strings{"a"});
}

TEST_F(Detector, SimultaneousCompletionsFireInCollectionOrder) {
  add("second", "mouthPucker", {higher(0.5)});
  add("first", "jawOpen", {higher(0.5)});
  add("third", "mouthPucker", {higher(0.5)});
  detector.start_all();
  detector.process_signals({{"jawOpen", 0.7}, {"mouthPucker", 0.7}});
  EXPECT_EQ(fired, (Strings{"second", "first", "third"}));
}

// The sequencer starts the next request from inside the callback. A gesture
// so started that stands later in the collection sees the very map that
// completed the previous one; one that stands earlier, or the gesture that
// has just completed, waits for the next map.
TEST(DetectorCallbackStarts, GestureStartedMidPassSeesTheMapOnlyWhenItStandsLater) {
  struct Expected {
    std::string label;
    bool working;
    std::size_t index;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<Step>>> gestures;  // all on jawOpen
    std::vector<std::pair<std::string, std::string>> starts;  // completed label, label started
    std::string started_first;
    Strings fired_after_first_map;
    std::vector<Expected> after_first_map;
    Strings fired_after_second_map;
  };
  const Case cases[] = {
      {"later_gesture_sees_the_same_map",
       {{"a", {higher(0.5)}}, {"b", {higher(0.5), lower(0.2)}}},
       {{"a", "b"}},
       "a",
       {"a"},
       {{"b", true, 1}},
       {"a"}},
      {"one_step_later_gesture_completes_in_the_same_pass",
       {{"a", {higher(0.5)}}, {"b", {higher(0.6)}}, {"c", {higher(0.9)}}},
       {{"a", "b"}, {"b", "c"}},
       "a",
       {"a", "b"},
       {{"c", true, 0}},
       {"a", "b"}},
      {"earlier_gesture_waits_for_the_next_map",
       {{"earlier", {higher(0.5)}}, {"later", {higher(0.5)}}},
       {{"later", "earlier"}},
       "later",
       {"later"},
       {{"earlier", true, 0}},
       {"later", "earlier"}},
      {"restarted_gesture_waits_for_the_next_map",
       {{"a", {higher(0.5)}}},
       {{"a", "a"}},
       "a",
       {"a"},
       {{"a", true, 0}},
       {"a", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GestureDetector detector;
    for (const auto& [label, steps] : c.gestures) {
      detector.add_gesture(make_gesture(label, "jawOpen", steps));
    }
    Strings fired;
    detector.set_signal_trigger_callback([&](const std::string& label) {
      fired.push_back(label);
      for (const auto& [completed, next] : c.starts) {
        if (label == completed) detector.start_by_label(next);
      }
    });
    detector.start_by_label(c.started_first);

    detector.process_signals({{"jawOpen", 0.7}});
    EXPECT_EQ(fired, c.fired_after_first_map);
    for (const Expected& gesture : c.after_first_map) {
      SCOPED_TRACE(gesture.label);
      const Gesture* found = detector.get_gesture_by_label(gesture.label);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->get_working(), gesture.working);
      EXPECT_EQ(found->get_current_index(), gesture.index);
    }
    detector.process_signals({{"jawOpen", 0.7}});
    EXPECT_EQ(fired, c.fired_after_second_map);
  }
}

TEST_F(Detector, ThrowingCallbackEndsThePass) {
  add("a", "jawOpen", {higher(0.5)});
  Gesture& after = add("b", "jawOpen", {higher(0.5), lower(0.2)});
  detector.set_signal_trigger_callback([](const std::string&) { throw std::runtime_error("boom"); });
  detector.start_all();
  EXPECT_THROW(detector.process_signals({{"jawOpen", 0.7}}), std::runtime_error);
  EXPECT_EQ(after.get_current_index(), 0u);
}

TEST_F(Detector, NumberedSignalsReachOnlyGesturesWithThatIndex) {
  Gesture& by_index = add("byIndex", std::nullopt, {higher(0.5), lower(0.2)}, 3);
  Gesture& by_key = add("byKey", "jawOpen", {higher(0.5), lower(0.2)});
  Gesture& by_both = add("byBoth", "jawOpen", {higher(0.5), lower(0.2)}, 3);
  detector.start_all();

  detector.process_signal(0.7, 4);
  EXPECT_EQ(by_index.get_current_index(), 0u);

  detector.process_signal(0.7, 3);
  EXPECT_EQ(by_index.get_current_index(), 1u);
  EXPECT_EQ(by_key.get_current_index(), 0u);
  EXPECT_EQ(by_both.get_current_index(), 1u);

  detector.process_signals({{"jawOpen", 0.1}});
  EXPECT_EQ(by_index.get_current_index(), 1u);
  EXPECT_EQ(by_key.get_current_index(), 0u);
  EXPECT_EQ(by_both.get_current_index(), 2u);
  EXPECT_EQ(fired, Strings{"byBoth"});

  detector.process_signal(0.1, 3);
  EXPECT_EQ(fired, (Strings{"byBoth", "byIndex"}));
}

TEST_F(Detector, CleanupKeepsTheCallback) {
  add("a", "jawOpen", {higher(0.5)});
  detector.cleanup();
  EXPECT_TRUE(detector.get_gestures().empty());
  EXPECT_FALSE(detector.start_all());

  add("b", "jawOpen", {higher(0.5)});
  detector.start_all();
  detector.process_signals({{"jawOpen", 0.7}});
  EXPECT_EQ(fired, Strings{"b"});
}

TEST_F(Detector, SignalTriggerReportsTheLabel) {
  Gesture& gesture = add("raise eyebrows", "browInnerUp", {higher(0.5)});
  detector.signal_trigger(&gesture);
  detector.signal_trigger(nullptr);
  EXPECT_EQ(fired, Strings{"raise eyebrows"});
}

TEST_F(Detector, EmptyGesturePointerIsNotKept) {
  detector.add_gesture(nullptr);
  EXPECT_TRUE(detector.get_gestures().empty());
}

TEST(DetectorLifetime, AnnouncesCreationAndDestruction) {
  testing::internal::CaptureStdout();
  {
    GestureDetector detector;
    detector.add_gesture(make_gesture("a", "jawOpen", {higher(0.5)}));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "GestureDetector created.\nGestureDetector destroyed.\n");
}

}  // namespace
