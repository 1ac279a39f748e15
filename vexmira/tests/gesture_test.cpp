/*
 * Tests a step-by-step gesture matcher, driven through update(), start(), stop(), reset() and the
 * check_/check_reset_ probes. Each test reads back the current step index, the start time and
 * whether the call reported completion. A single ManualClock is injected into every gesture built
 * by make_gesture, so timeouts depend only on explicit advance() calls and never on real time.
 * Three parameterized tables cover single transitions, signal matching and timeout boundaries.
 * Standalone tests cover construction, stop/start, reset, repeated completion, empty sequences and
 * the steady-clock fallback.
 */
#include "gesture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Step = Gesture::Step;
using Reset = Gesture::Step::ResetCondition;
using MoveType = Gesture::MoveType;
using ResetType = Gesture::ResetType;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Default signal key given by make_gesture and always sent by feed, so feed reaches every default
// gesture.
const std::string kKey = "jawOpen";
// Every comparison with NaN is false, so this value can check that a step neither passes nor
// resets on an unordered reading.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A clock that moves only when told to. make_gesture sets it to the new
// gesture's construction time, so that it never reads earlier than that.
class ManualClock {
 public:
  Gesture::Clock reader() const {
    // The lambda copies the shared_ptr, so a reader held by a gesture keeps seeing later set() and
    // advance() calls on any copy of this clock.
    return [now = now] { return *now; };
  }
  void set(Clock::time_point to) { *now = to; }
  void advance(Clock::duration by) { *now += by; }
  Clock::time_point read() const { return *now; }

 private:
  // Shared ownership keeps the time point alive for as long as any reader handed out by reader()
  // exists.
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>();
};

// One clock is shared by every test; make_gesture overwrites its time, so advances made in earlier
// tests do not carry over.
ManualClock manual_clock;
// One unit of steady_clock::duration, used to probe each timeout limit one step before and one
// step after.
const Clock::duration kTick{1};  // the clock's smallest step

// Two milliseconds is enough for a restarted start time to compare strictly greater than the one
// recorded before the tick.
void let_clock_tick() { manual_clock.advance(milliseconds(2)); }

Step higher(double value, std::optional<Reset> reset = std::nullopt) {
  return Step{MoveType::Higher, value, reset};
}
Step lower(double value, std::optional<Reset> reset = std::nullopt) {
  return Step{MoveType::Lower, value, reset};
}
Reset reset_lower(double value) { return Reset{ResetType::Lower, value}; }
Reset reset_higher(double value) { return Reset{ResetType::Higher, value}; }
Reset reset_timeout(double ms) { return Reset{ResetType::TimeoutAfterMs, ms}; }

// Construction reads the steady clock, as ConstructionLeavesItIdleOnFirstStep checks. The manual
// clock is set to that reading before it is injected, so elapsed time starts at zero. Every
// gesture made here gets the same id, label, max time and picture flag.
Gesture make_gesture(std::vector<Step> steps, std::optional<int> index = std::nullopt,
                     std::optional<std::string> key = kKey) {
  Gesture gesture("openMouth", "open mouth", 8000, true, std::move(steps), index, std::move(key));
  manual_clock.set(gesture.get_start_time());
  gesture.set_clock(manual_clock.reader());
  return gesture;
}

// Sends no index and always kKey, so against a gesture built with the default key the call always
// matches.
bool feed(Gesture& gesture, double value) { return gesture.update(value, std::nullopt, kKey); }

// Rise above 0.6, fall below 0.3 (reset above 0.9), rise above 0.5 (reset below 0.1).
std::vector<Step> three_steps() {
  // Step 0 passes above 0.6; step 1 passes below 0.3 and resets above 0.9; step 2 passes above 0.5
  // and resets below 0.1.
  return {higher(0.6), lower(0.3, reset_higher(0.9)), higher(0.5, reset_lower(0.1))};
}
// Values that pass each step of three_steps() in turn.
const std::vector<double> kToStep1 = {0.7};
// 0.7 passes step 0 (0.7 > 0.6) and 0.2 passes step 1 (0.2 < 0.3), leaving the gesture on step 2.
const std::vector<double> kToStep2 = {0.7, 0.2};
// The final 0.6 passes step 2 (0.6 > 0.5), leaving the index at 3, one past the last step.
const std::vector<double> kToDone = {0.7, 0.2, 0.6};

struct Transition {
  const char* name;
  std::vector<Step> steps;
  std::vector<double> prelude;  // fed after start() to reach the state under test
  bool stopped;                 // stop() after the prelude
  double value;
  // Expected return value of the update under test.
  bool completes;
  std::size_t index_after;
  // When true, the start time must be at or after the time of the call; when false, it must equal
  // the start time recorded before the call.
  bool start_time_restarts;
};

// Lets gtest print a row by its name rather than as raw bytes.
void PrintTo(const Transition& row, std::ostream* out) { *out << row.name; }

class StepMachine : public testing::TestWithParam<Transition> {};

TEST_P(StepMachine, OneUpdate) {
  const Transition& row = GetParam();
  Gesture gesture = make_gesture(row.steps);
  gesture.start();
  // feed's return value is ignored here; the prelude only serves to reach the state under test.
  for (double value : row.prelude) feed(gesture, value);
  if (row.stopped) gesture.stop();
  const std::size_t index_before = gesture.get_current_index();
  const Clock::time_point start_before = gesture.get_start_time();

  // The tick moves call_time past start_before, so EXPECT_GE on call_time can only hold if the
  // update rewrote the start time.
  let_clock_tick();
  const Clock::time_point call_time = manual_clock.read();
  EXPECT_EQ(feed(gesture, row.value), row.completes);

  EXPECT_EQ(gesture.get_current_index(), row.index_after) << "from step " << index_before;
  if (row.start_time_restarts) {
    EXPECT_GE(gesture.get_start_time(), call_time);
  } else {
    EXPECT_EQ(gesture.get_start_time(), start_before);
  }
  // The working flag must match the stopped setting, so a single update never starts or stops the
  // gesture, even when it completes.
  EXPECT_EQ(gesture.get_working(), !row.stopped);
}

// 7 lies outside the move type values fixed by EnumerationNumbersAreFixed (0 and 1), so neither
// branch of a known type applies.
const Step kOddMove{static_cast<MoveType>(7), 0.5, std::nullopt};
// 9 lies outside the reset type values 0 to 2, and its limit of 0.0 would make a timeout fire at
// once.
const Step kOddReset{MoveType::Higher, 0.5, Reset{static_cast<ResetType>(9), 0.0}};

// Example from LaterStepPassesClockStays: from step 1 of three_steps, 0.2 < 0.3 passes and the
// index goes from 1 to 2. The start time stays, since only a pass of step 0 restarts it.
// PassingBeatsResetting feeds 0.7, which both passes above 0.5 and exceeds the 0.4 reset; the row
// expects the pass. ExpiredTimeoutOnFirstStepRestartsClockOnly resets to step 0, where it already
// is, so only the start time changes.
INSTANTIATE_TEST_SUITE_P(
    Transitions, StepMachine,
    testing::Values(
        // name, steps, prelude, stopped, value, completes, index after, start time restarts
        Transition{"IdleIgnoresPassingValue", three_steps(), {}, true, 0.7, false, 0, false},
        Transition{"IdleIgnoresResettingValue", three_steps(), kToStep1, true, 0.95, false, 1, false},
        Transition{"FirstStepPassesAndRestartsClock", three_steps(), {}, false, 0.7, false, 1, true},
        Transition{"ThresholdItselfDoesNotPassHigher", three_steps(), {}, false, 0.6, false, 0, false},
        Transition{"FailingValueWithoutResetChangesNothing", three_steps(), {}, false, 0.1, false, 0, false},
        Transition{"LaterStepPassesClockStays", three_steps(), kToStep1, false, 0.2, false, 2, false},
        Transition{"ThresholdItselfDoesNotPassLower", three_steps(), kToStep1, false, 0.3, false, 1, false},
        Transition{"ResetHigherGoesToFirstStep", three_steps(), kToStep1, false, 0.95, false, 0, true},
        Transition{"ResetHigherThresholdItselfStays", three_steps(), kToStep1, false, 0.9, false, 1, false},
        Transition{"FailingBothTestsChangesNothing", three_steps(), kToStep1, false, 0.5, false, 1, false},
        Transition{"LastStepCompletes", three_steps(), kToStep2, false, 0.6, true, 3, false},
        Transition{"ResetFromLaterStepGoesToFirstStep", three_steps(), kToStep2, false, 0.05, false, 0, true},
        Transition{"ResetLowerThresholdItselfStays", three_steps(), kToStep2, false, 0.1, false, 2, false},
        Transition{"CompletedIgnoresHighValue", three_steps(), kToDone, false, 0.95, false, 3, false},
        Transition{"CompletedIgnoresLowValue", three_steps(), kToDone, false, 0.0, false, 3, false},
        Transition{"NaNNeitherPassesNorResetsHigher", three_steps(), kToStep1, false, kNaN, false, 1, false},
        Transition{"NaNNeitherPassesNorResetsLower", three_steps(), kToStep2, false, kNaN, false, 2, false},
        Transition{"PassingBeatsResetting", {higher(0.5, reset_higher(0.4)), higher(0.5)}, {}, false, 0.7, false, 1, true},
        Transition{"OneStepCompletesOnFirstPass", {higher(0.5)}, {}, false, 0.7, true, 1, true},
        Transition{"NoStepsNeverCompletes", {}, {}, false, 0.7, false, 0, false},
        Transition{"UnknownMoveTypeNeverPassesHigh", {kOddMove}, {}, false, 0.7, false, 0, false},
        Transition{"UnknownMoveTypeNeverPassesLow", {kOddMove}, {}, false, -0.7, false, 0, false},
        Transition{"UnknownResetTypeNeverResets", {kOddReset, higher(0.5)}, {}, false, 0.1, false, 0, false},
        Transition{"ExpiredTimeoutOnFirstStepRestartsClockOnly", {higher(0.5, reset_timeout(0))}, {}, false, 0.1, false, 0, true},
        Transition{"PendingTimeoutDoesNotReset", {higher(0.5), higher(0.5, reset_timeout(1e9))}, kToStep1, false, 0.1, false, 1, false},
        Transition{"ExpiredTimeoutResetsOnNaN", {higher(0.5), higher(0.5, reset_timeout(0))}, kToStep1, false, kNaN, false, 0, true},
        Transition{"ExpiredTimeoutWaitsForFailingValue", {higher(0.5), higher(0.5, reset_timeout(0)), higher(0.5)}, kToStep1, false, 0.7, false, 2, false}),
    [](const testing::TestParamInfo<Transition>& info) { return std::string(info.param.name); });

struct SignalCall {
  const char* name;
  // Signal index the gesture is built with; the key below is the gesture's own key in the same
  // way.
  std::optional<int> own_index;
  std::optional<std::string> own_key;
  std::optional<int> index;
  std::optional<std::string> key;
  // True when the call is expected to move the gesture from step 0 to step 1.
  bool reaches;
};

void PrintTo(const SignalCall& row, std::ostream* out) { *out << row.name; }

class SignalMatching : public testing::TestWithParam<SignalCall> {};

TEST_P(SignalMatching, OnlyMatchingCallsMoveTheGesture) {
  const SignalCall& row = GetParam();
  // With two steps, passing the first cannot complete the gesture, so update must return false
  // whichever way the match goes.
  Gesture gesture = make_gesture({higher(0.5), higher(0.5)}, row.own_index, row.own_key);
  gesture.start();
  EXPECT_FALSE(gesture.update(0.7, row.index, row.key));
  EXPECT_EQ(gesture.get_current_index(), row.reaches ? 1u : 0u);
}

// The rows expect a call to match when its index equals the gesture's index or its key equals the
// gesture's key exactly, with case counting and no prefix match. A side left empty on either the
// gesture or the call never matches, even when both are empty.
INSTANTIATE_TEST_SUITE_P(
    Calls, SignalMatching,
    testing::Values(
        SignalCall{"SameKey", std::nullopt, "jawOpen", std::nullopt, "jawOpen", true},
        SignalCall{"OtherKey", std::nullopt, "jawOpen", std::nullopt, "jawLeft", false},
        SignalCall{"KeyDiffersInCase", std::nullopt, "jawOpen", std::nullopt, "JawOpen", false},
        SignalCall{"KeyIsPrefix", std::nullopt, "jawOpen", std::nullopt, "jaw", false},
        SignalCall{"IndexForKeyOnlyGesture", std::nullopt, "jawOpen", 25, std::nullopt, false},
        SignalCall{"SameIndex", 25, std::nullopt, 25, std::nullopt, true},
        SignalCall{"OtherIndex", 25, std::nullopt, 24, std::nullopt, false},
        SignalCall{"KeyForIndexOnlyGesture", 25, std::nullopt, std::nullopt, "jawOpen", false},
        SignalCall{"BothNamedIndexMatches", 25, "jawOpen", 25, "other", true},
        SignalCall{"BothNamedKeyMatches", 25, "jawOpen", 3, "jawOpen", true},
        SignalCall{"BothNamedNeitherMatches", 25, "jawOpen", 3, "other", false},
        SignalCall{"NoSignalAtAll", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        SignalCall{"CallNamesNothing", 25, "jawOpen", std::nullopt, std::nullopt, false}),
    [](const testing::TestParamInfo<SignalCall>& info) { return std::string(info.param.name); });

TEST(Gesture, ConstructionLeavesItIdleOnFirstStep) {
  // The gesture here is built directly with the steady clock, so its start time is bounded by real
  // readings taken before and after.
  const Clock::time_point before = Clock::now();
  Gesture gesture("blink", "blink label", 9000.5, true, {higher(0.5), lower(0.2)}, 9,
                  std::string("eyeBlinkLeft"));
  EXPECT_FALSE(gesture.get_working());
  EXPECT_EQ(gesture.get_current_index(), 0u);
  EXPECT_GE(gesture.get_start_time(), before);
  EXPECT_LE(gesture.get_start_time(), Clock::now());
  EXPECT_EQ(gesture.get_gesture_id(), "blink");
  EXPECT_EQ(gesture.get_label(), "blink label");
  // A fractional value such as 9000.5 must come back unchanged.
  EXPECT_EQ(gesture.get_total_recommended_max_time(), 9000.5);
  EXPECT_TRUE(gesture.get_take_picture_at_the_end());
  EXPECT_EQ(gesture.get_signal_index(), 9);
  EXPECT_EQ(gesture.get_signal_key(), "eyeBlinkLeft");
  ASSERT_EQ(gesture.get_sequence().size(), 2u);
  EXPECT_EQ(gesture.get_sequence()[1].type, MoveType::Lower);
  EXPECT_EQ(gesture.get_sequence()[1].value, 0.2);
}

// Pins each enumerator's integer value, so any renumbering makes this test fail.
TEST(Gesture, EnumerationNumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(MoveType::Higher), 0);
  EXPECT_EQ(static_cast<int>(MoveType::Lower), 1);
  EXPECT_EQ(static_cast<int>(ResetType::Lower), 0);
  EXPECT_EQ(static_cast<int>(ResetType::Higher), 1);
  EXPECT_EQ(static_cast<int>(ResetType::TimeoutAfterMs), 2);
}

// stop() keeps both the index and the start time. start() returns to step 0 and restarts the time;
// the tick before it makes the new time strictly later.
TEST(Gesture, StopKeepsProgressAndStartBeginsAgain) {
  Gesture gesture = make_gesture(three_steps());
  gesture.start();
  for (double value : kToStep2) feed(gesture, value);
  const Clock::time_point started = gesture.get_start_time();

  gesture.stop();
  EXPECT_FALSE(gesture.get_working());
  EXPECT_EQ(gesture.get_current_index(), 2u);
  EXPECT_EQ(gesture.get_start_time(), started);

  let_clock_tick();
  gesture.start();
  EXPECT_TRUE(gesture.get_working());
  EXPECT_EQ(gesture.get_current_index(), 0u);
  EXPECT_GT(gesture.get_start_time(), started);
}

// reset() returns to step 0 and restarts the time but leaves the gesture idle, so a value that
// would pass step 0 is still ignored.
TEST(Gesture, ResetOnIdleGestureDoesNotStartIt) {
  Gesture gesture = make_gesture(three_steps());
  const Clock::time_point constructed = gesture.get_start_time();
  let_clock_tick();
  gesture.reset();
  EXPECT_FALSE(gesture.get_working());
  EXPECT_EQ(gesture.get_current_index(), 0u);
  EXPECT_GT(gesture.get_start_time(), constructed);
  EXPECT_FALSE(feed(gesture, 0.7));
}

// After completion the index stays at the sequence size (2), and values that passed before no
// longer return true. Only reset() brings the gesture back to step 0.
TEST(Gesture, CompletedGestureCompletesAgainOnlyAfterReset) {
  Gesture gesture = make_gesture({higher(0.5), lower(0.2)});
  gesture.start();
  EXPECT_FALSE(feed(gesture, 0.7));
  EXPECT_TRUE(feed(gesture, 0.1));
  for (double value : {0.7, 0.1, 0.7, 0.1}) EXPECT_FALSE(feed(gesture, value));
  EXPECT_TRUE(gesture.get_working());
  EXPECT_EQ(gesture.get_current_index(), 2u);

  gesture.reset();
  EXPECT_EQ(gesture.get_current_index(), 0u);
  EXPECT_FALSE(feed(gesture, 0.7));
  EXPECT_TRUE(feed(gesture, 0.1));
}

// With no steps there is no current step, so the index stays 0 and both checks report false for
// any value, NaN included.
TEST(Gesture, GestureWithoutStepsNeverCompletes) {
  Gesture gesture = make_gesture({});
  gesture.start();
  for (double value : {-1.0, 0.0, 0.5, 1.0, 2.0, kNaN}) EXPECT_FALSE(feed(gesture, value));
  EXPECT_EQ(gesture.get_current_index(), 0u);
  EXPECT_FALSE(gesture.check_(1.0));
  EXPECT_FALSE(gesture.check_reset_(1.0));
}

// The third step's timeout counts from the passing of the first step, not from
// the moment the third step became current.
TEST(Gesture, LaterTimeoutCountsFromFirstStep) {
  // The timeout is 1 ms. The second pass happens 3 ms after the first, and it does not restart the
  // clock, so step 2 begins already past its limit.
  Gesture gesture = make_gesture({higher(0.5), lower(0.2), higher(0.5, reset_timeout(1))});
  gesture.start();
  feed(gesture, 0.7);
  manual_clock.advance(milliseconds(3));
  feed(gesture, 0.1);
  ASSERT_EQ(gesture.get_current_index(), 2u);
  // check_reset_ reports the expired timeout without changing state; the feed that follows is what
  // moves the gesture back to step 0.
  EXPECT_TRUE(gesture.check_reset_(0.3));
  EXPECT_FALSE(feed(gesture, 0.3));
  EXPECT_EQ(gesture.get_current_index(), 0u);
}

// Calls whose key or index does not match leave the start time untouched even after the limit has
// passed. Only the matching call restarts it.
TEST(Gesture, TimeoutIsNoticedOnlyWhenAMatchingValueArrives) {
  Gesture gesture = make_gesture({higher(0.5, reset_timeout(1)), higher(0.5)});
  gesture.start();
  const Clock::time_point started = gesture.get_start_time();
  manual_clock.advance(milliseconds(3));

  EXPECT_FALSE(gesture.update(0.1, std::nullopt, std::string("jawLeft")));
  EXPECT_FALSE(gesture.update(0.1, 3, std::nullopt));
  EXPECT_EQ(gesture.get_start_time(), started);

  EXPECT_FALSE(feed(gesture, 0.1));
  EXPECT_GT(gesture.get_start_time(), started);
}

struct TimeoutCase {
  const char* name;
  // When this is false, the first step is passed 7 ms in, which restarts the start time the limit
  // is measured from.
  bool on_first_step;  // else on the second, whose time counts from the first step's passing
  double limit_ms;
  Clock::duration elapsed;
  bool resets;
};

void PrintTo(const TimeoutCase& row, std::ostream* out) { *out << row.name; }

class TimeoutBoundary : public testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutBoundary, ResetsOnlyStrictlyAfterTheLimit) {
  const TimeoutCase& row = GetParam();
  const Reset timeout = reset_timeout(row.limit_ms);
  Gesture gesture = row.on_first_step ? make_gesture({higher(0.5, timeout), higher(0.5)})
                                      : make_gesture({higher(0.5), higher(0.5, timeout)});
  gesture.start();
  if (!row.on_first_step) {
    manual_clock.advance(milliseconds(7));
    feed(gesture, 0.7);
  }
  const Clock::time_point counted_from = gesture.get_start_time();
  const std::size_t step = row.on_first_step ? 0 : 1;

  // Advances the clock by the elapsed time, measured from counted_from.
  manual_clock.advance(row.elapsed);
  EXPECT_EQ(gesture.check_reset_(0.1), row.resets);
  // 0.1 fails both steps' pass tests, so only the timeout can move the gesture.
  EXPECT_FALSE(feed(gesture, 0.1));

  EXPECT_EQ(gesture.get_current_index(), row.resets ? 0 : step);
  // A reset restarts the start time at the current reading; otherwise it keeps the time the limit
  // was counted from.
  EXPECT_EQ(gesture.get_start_time(), row.resets ? manual_clock.read() : counted_from);
}

// A reset is expected only when the elapsed time is strictly greater than the limit. For example,
// with a 5 ms limit, 5 ms stays and 5 ms plus one tick resets. A limit of 2.5 is compared as 2500
// microseconds.
INSTANTIATE_TEST_SUITE_P(
    Limits, TimeoutBoundary,
    testing::Values(
        // name, on first step, limit ms, elapsed, resets
        TimeoutCase{"LaterStepExactlyAtLimitStays", false, 5, milliseconds(5), false},
        TimeoutCase{"LaterStepOneTickPastLimitResets", false, 5, milliseconds(5) + kTick, true},
        TimeoutCase{"LaterStepOneTickShortStays", false, 5, milliseconds(5) - kTick, false},
        TimeoutCase{"FirstStepExactlyAtLimitStays", true, 5, milliseconds(5), false},
        TimeoutCase{"FirstStepOneTickPastLimitResets", true, 5, milliseconds(5) + kTick, true},
        TimeoutCase{"ZeroLimitWithoutElapsedTimeStays", false, 0, Clock::duration::zero(), false},
        TimeoutCase{"ZeroLimitOneTickLaterResets", false, 0, kTick, true},
        TimeoutCase{"FractionalLimitExactlyStays", false, 2.5, microseconds(2500), false},
        TimeoutCase{"FractionalLimitOneTickPastResets", false, 2.5, microseconds(2500) + kTick, true},
        TimeoutCase{"LongLimitExactlyStays", false, 8000, milliseconds(8000), false},
        TimeoutCase{"LongLimitOneTickPastResets", false, 8000, milliseconds(8000) + kTick, true}),
    [](const testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// Timeouts count on the steady clock, which a step of the wall clock does not
// move: such a step neither fires a timeout at once nor holds one back.
TEST(Gesture, EmptyClockRestoresTheSteadyClock) {
  Gesture gesture = make_gesture({higher(0.5)});
  // After a 24-hour jump, a start time still read from the manual clock would fall far outside the
  // real readings checked below.
  manual_clock.advance(std::chrono::hours(24));
  // An empty clock is expected to put the steady clock back in place for later reads.
  gesture.set_clock(nullptr);
  const Clock::time_point before = Clock::now();
  gesture.reset();
  EXPECT_GE(gesture.get_start_time(), before);
  EXPECT_LE(gesture.get_start_time(), Clock::now());
}

TEST(Gesture, ChecksReadOnlyTheCurrentStep) {
  // Step 0 passes above 0.5 and resets below 0.2; step 1 passes below 0.3 and resets above 0.8.
  Gesture gesture = make_gesture({higher(0.5, reset_lower(0.2)), lower(0.3, reset_higher(0.8))});
  gesture.start();
  EXPECT_TRUE(gesture.check_(0.6));
  EXPECT_FALSE(gesture.check_(0.1));
  EXPECT_TRUE(gesture.check_reset_(0.1));
  EXPECT_FALSE(gesture.check_reset_(0.9));
  feed(gesture, 0.6);
  // After 0.6 passes step 0, both checks follow step 1's rules, so 0.1 now passes and only 0.9
  // resets.
  EXPECT_TRUE(gesture.check_(0.1));
  EXPECT_TRUE(gesture.check_reset_(0.9));
  EXPECT_FALSE(gesture.check_reset_(0.1));
}

}  // namespace
