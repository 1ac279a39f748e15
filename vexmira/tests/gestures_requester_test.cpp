/*
 * Exercises GesturesRequester, which wraps the gestures loaded by a GestureDetector in a list of
 * requests and walks through it. The list is a not-alive entry, a starting pause, the chosen
 * gestures in load order, and a final alive entry. The RequesterTest fixture gives the requester a
 * clock read from its own `now` field and records the alive, not-alive and picture callbacks as
 * strings, so each test sets readings, calls process_requests or process_image, and checks the
 * shown text and the events. Other tests load icons from scratch files, with size checks made
 * before decoding, and compare drawn text, icons, face squares and pixelation pixel for pixel
 * against OpenCV reference drawings.
 */
#include "gestures_requester.h"

#include "fifo_support.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

using AddResult = GestureDetector::AddResult;

// A fixed fake clock reading. It is large enough that the tests can subtract an hour (3'600'000
// ms) or a minute from it and stay far above zero in unsigned arithmetic.
constexpr std::uint64_t kStartMs = 1'700'000'000'000;

// A scratch folder for icon files, removed afterwards.
class ScratchFolder {
 public:
  // mkdtemp replaces the six X's inside the buffer in place, so the pattern must be a mutable
  // std::string. Its result points into that buffer and is copied into path_ before the buffer
  // goes away.
  ScratchFolder() {
    std::string pattern = (fs::path(testing::TempDir()) / "requester_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // Uses the error_code overload so that a removal problem is ignored instead of throwing out of a
  // destructor.
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copies are deleted so that two objects never remove the same folder.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // imwrite picks the encoder from the file's extension. EXPECT rather than ASSERT records a
  // failed write but still hands back the path, so the test goes on with a missing or empty file.
  std::string write_image(const std::string& name, const cv::Mat& image) const {
    const std::string path = (path_ / name).string();
    EXPECT_TRUE(cv::imwrite(path, image)) << path;
    return path;
  }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when the path is returned. Tests use this to put non-image bytes under image names.
  std::string write_text(const std::string& name, const std::string& text) const {
    const std::string path = (path_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Builds the result a successful detector load would return. max_time_ms becomes
// total_recommended_max_time, which the requester copies into the entry's max_time_ms, as the
// list-building test shows.
AddResult loaded(const std::string& id, const std::string& label, double max_time_ms,
                 bool take_picture = false, const std::string& icon_path = "") {
  AddResult result;
  result.success = true;
  result.gesture_id = id;
  result.label = label;
  result.icon_path = icon_path;
  result.total_recommended_max_time = max_time_ms;
  result.take_picture_at_the_end = take_picture;
  return result;
}

// A one-step gesture on a blendshape score, completed by a score above 0.5.
std::unique_ptr<Gesture> one_step_gesture(const std::string& id, const std::string& label,
                                          const std::string& signal_key) {
  // Step completed once the signal under signal_key rises above 0.5. Tests feed 0.9 to finish the
  // gesture through the detector.
  std::vector<Gesture::Step> steps{{Gesture::MoveType::Higher, 0.5, std::nullopt}};
  return std::make_unique<Gesture>(id, label, 10000, false, steps, std::nullopt, signal_key);
}

// With no locale file the translation of a key is the key itself, so the text shown for an entry
// is this string, for example key_of("blink") gives "gestures.blink.label".
std::string key_of(const std::string& id) { return "gestures." + id + ".label"; }

// The requester with a settable clock and a record of its callbacks. Without
// a locale file every text is its key, which names the current entry.
class RequesterTest : public testing::Test {
 protected:
  // Output is captured while the detector and translation manager are built, so their messages
  // (the locale folder under scratch never exists) stay off the test log; the captured text is
  // thrown away.
  RequesterTest() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    detector = std::make_unique<GestureDetector>();
    translations = std::make_unique<TranslationManager>("en", scratch.path() + "/no-locales");
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
  }

  // Builds the requester for n gestures and hands it the load results.
  void start(int n, const std::vector<AddResult>& results, bool with_callbacks = true) {
    requester = std::make_unique<GesturesRequester>(n, detector.get(), translations.get(),
                                                    GesturesRequester::DebugLevel::Info);
    // The lambda reads `now` through `this` on every call, so frame_at and tests that assign `now`
    // directly control every reading the requester takes.
    requester->set_clock([this] { return now; });
    if (with_callbacks) {
      // Each verdict is logged as "alive" or "not alive", in call order next to "picture", so
      // tests can check both the count and the order of callbacks.
      requester->set_report_alive_callback(
          [this](bool alive) { events.push_back(alive ? "alive" : "not alive"); });
      requester->set_ask_to_take_picture_callback([this] { events.push_back("picture"); });
    }
    // Builds the request list; from here the requester sits on the starting entry, index 1, until
    // its first frame.
    requester->set_gestures_list(results);
  }

  // One frame's settling of the time limits, at the given clock reading.
  std::string frame_at(std::uint64_t ms) {
    // The reading is set before the call, so the time limits are settled against exactly ms. Only
    // the text half of the returned pair is kept.
    now = ms;
    return requester->process_requests().first;
  }

  // gesture_detected_callback prints "Gesture Detected:<label>" and a line feed to stdout. The
  // capture returns that line so tests can check it and keeps it off the log.
  std::string complete(const std::string& label) {
    testing::internal::CaptureStdout();
    requester->gesture_detected_callback(label);
    return testing::internal::GetCapturedStdout();
  }

  // False both when the gesture is not working and when the detector holds no gesture with this
  // label, which is the case in tests that never add gestures to the detector.
  bool started(const std::string& label) const {
    const Gesture* gesture = detector->get_gesture_by_label(label);
    return gesture != nullptr && gesture->get_working();
  }

  // Members are destroyed in reverse order, so requester, which holds raw pointers to detector and
  // translations, goes first and scratch, whose folder the translation manager was pointed at,
  // goes last.
  ScratchFolder scratch;
  std::unique_ptr<GestureDetector> detector;
  std::unique_ptr<TranslationManager> translations;
  std::unique_ptr<GesturesRequester> requester;
  std::uint64_t now = kStartMs;
  // Callback record in call order, cleared by tests that call start several times in one loop.
  std::vector<std::string> events;
};

// Before set_gestures_list there is no list: process_requests answers "No gesture" with an empty
// icon, and a completion only prints its line and calls no verdict callback.
TEST_F(RequesterTest, AnswersNoGestureBeforeTheListIsBuilt) {
  requester = std::make_unique<GesturesRequester>(1, detector.get(), translations.get(),
                                                  GesturesRequester::DebugLevel::Info);
  requester->set_report_alive_callback([this](bool) { events.push_back("verdict"); });
  const auto [text, icon] = requester->process_requests();
  EXPECT_EQ(text, "No gesture");
  EXPECT_TRUE(icon.empty());
  testing::internal::CaptureStdout();
  requester->gesture_detected_callback("blink");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Gesture Detected:blink\n");
  EXPECT_EQ(requester->process_requests().first, "No gesture");
  EXPECT_THAT(events, IsEmpty());
}

// Two gestures give five entries: two fixed ones in front, the gestures, and one at the end. The
// fixed entries carry 5000 ms and no gesture flag.
TEST_F(RequesterTest, BuildsTheChallengeListAroundTheLoadResults) {
  start(2, {loaded("blink", "Blink", 3000, true, ""), loaded("smile", "Smile", 4500.5)});
  const auto& requests = requester->get_requests();
  ASSERT_EQ(requests.size(), 5u);

  struct Expected {
    const char* id;
    const char* label;
    double max_time_ms;
    bool is_gesture;
    bool take_picture;
  };
  // 4500.5 checks that a fractional limit from the load result is kept as it is, not rounded.
  const Expected expected[] = {{"notAlive", "Not Alive", 5000, false, false},
                               {"starting", "Starting", 5000, false, false},
                               {"blink", "Blink", 3000, true, true},
                               {"smile", "Smile", 4500.5, true, false},
                               {"youarealive", "You Are Alive", 5000, false, false}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].gesture_id, expected[i].id);
    EXPECT_EQ(requests[i].label, expected[i].label);
    EXPECT_EQ(requests[i].max_time_ms, expected[i].max_time_ms);
    EXPECT_EQ(requests[i].is_gesture, expected[i].is_gesture);
    EXPECT_EQ(requests[i].take_picture_at_the_end, expected[i].take_picture);
    EXPECT_TRUE(requests[i].icon_path.empty());
    EXPECT_TRUE(requests[i].icon.empty());
  }
  // A fresh list starts on the starting pause, not on the not-alive entry at index 0.
  EXPECT_EQ(requester->get_request_index(), 1u);
  EXPECT_EQ(requester->get_current_request(), &requests[1]);
}

// The entry count is 3 plus n clamped to between 0 and the number of load results, for example n =
// 5 with three results gives 6, n = 2 gives 5, and n = 0 or -4 gives 3.
TEST_F(RequesterTest, NumberOfGesturesDecidesHowManyAreRequested) {
  const std::vector<AddResult> results = {loaded("a", "A", 1), loaded("b", "B", 1),
                                          loaded("c", "C", 1)};
  struct Case {
    int n;
    std::size_t entries;
  };
  for (const Case c : {Case{5, 6u}, Case{3, 6u}, Case{2, 5u}, Case{0, 3u}, Case{-4, 3u}}) {
    SCOPED_TRACE(c.n);
    start(c.n, results);
    const auto& requests = requester->get_requests();
    ASSERT_EQ(requests.size(), c.entries);
    // The chosen gestures keep their load order.
    std::string order;
    // Gestures sit between index 2 and the last entry, so the fixed entries at both ends are
    // skipped.
    for (std::size_t i = 2; i + 1 < requests.size(); ++i) order += requests[i].gesture_id;
    // The ids a, b and c are in alphabetical order, so any subset taken in load order gives a
    // sorted string. Which subset is chosen for n = 2 is left open.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << order;
    if (c.n >= 3) {
      EXPECT_EQ(order, "abc");
    }
  }
}

// The 5000 ms pause counts from the first frame's reading, not from when the list was built, so a
// first frame 60 s late still gets the whole pause.
TEST_F(RequesterTest, StartingPauseRunsFromTheFirstFrame) {
  detector->add_gesture(one_step_gesture("blink", "Blink", "eyeBlinkLeft"));
  start(1, {loaded("blink", "Blink", 3000)});
  const std::uint64_t first_frame = kStartMs + 60'000;  // however late it comes

  // The first frame records the pause's start; nothing is started in the detector while the pause
  // runs.
  EXPECT_EQ(frame_at(first_frame), key_of("starting"));
  EXPECT_EQ(frame_at(first_frame + 4999), key_of("starting"));
  EXPECT_FALSE(started("Blink"));
  // The frame that reaches 5000 ms already shows the first gesture.
  EXPECT_EQ(frame_at(first_frame + 5000), key_of("blink"));
  EXPECT_TRUE(started("Blink"));
  // Its limit counts from that frame's reading.
  EXPECT_EQ(frame_at(first_frame + 5000 + 2999), key_of("blink"));
  // 3000 ms after the gesture began equals its 3000 ms limit, so the entry fails, the not-alive
  // text shows and the callback fires once.
  EXPECT_EQ(frame_at(first_frame + 5000 + 3000), key_of("notAlive"));
  EXPECT_THAT(events, ElementsAre("not alive"));
}

TEST_F(RequesterTest, ElapsedTimeIsUpAtTheLimitNotAfterIt) {
  struct Case {
    double limit;
    std::uint64_t still_running;  // last elapsed reading that keeps the gesture
  };
  // Elapsed time is whole milliseconds and fails once it reaches the limit: 1000.5 keeps the
  // gesture at 1000 and fails at 1001, and a limit of 1 keeps it only at 0.
  for (const Case c : {Case{3000, 2999}, Case{1000.5, 1000}, Case{1, 0}}) {
    SCOPED_TRACE(c.limit);
    events.clear();
    start(1, {loaded("blink", "Blink", c.limit)});
    // The first frame starts the pause and the frame 5000 ms later moves on to blink and starts
    // its limit.
    frame_at(kStartMs);
    frame_at(kStartMs + 5000);
    EXPECT_EQ(frame_at(kStartMs + 5000 + c.still_running), key_of("blink"));
    EXPECT_EQ(frame_at(kStartMs + 5000 + c.still_running + 1), key_of("notAlive"));
    EXPECT_THAT(events, ElementsAre("not alive"));
  }
}

// A limit of 0 or below cannot fail the frame that starts the gesture, because that frame only
// switches to it. The next frame, even at the same reading, has 0 elapsed, which is not below the
// limit, so it fails.
TEST_F(RequesterTest, LimitOfZeroOrLessFailsOnTheNextFrame) {
  for (const double limit : {0.0, -50.0}) {
    SCOPED_TRACE(limit);
    events.clear();
    start(1, {loaded("blink", "Blink", limit)});
    frame_at(kStartMs);
    EXPECT_EQ(frame_at(kStartMs + 5000), key_of("blink"));
    EXPECT_EQ(frame_at(kStartMs + 5000), key_of("notAlive"));
    EXPECT_THAT(events, ElementsAre("not alive"));
  }
}

// Once the not-alive entry at index 0 is reached, no later completion or frame leaves it, and the
// not-alive callback is not repeated.
TEST_F(RequesterTest, NotAliveIsFinal) {
  detector->add_gesture(one_step_gesture("blink", "Blink", "eyeBlinkLeft"));
  start(2, {loaded("blink", "Blink", 1000, true), loaded("smile", "Smile", 1000)});
  frame_at(kStartMs);
  frame_at(kStartMs + 5000);
  // A pause in the frames longer than the limit fails the person.
  EXPECT_EQ(frame_at(kStartMs + 5000 + 60'000), key_of("notAlive"));
  // Index 0 is the not-alive entry at the front of the list.
  EXPECT_EQ(requester->get_request_index(), 0u);

  // The completion still prints its line but does not move the index off not alive.
  EXPECT_EQ(complete("Blink"), "Gesture Detected:Blink\n");
  EXPECT_EQ(frame_at(kStartMs + 999'999), key_of("notAlive"));
  EXPECT_EQ(requester->get_request_index(), 0u);
  EXPECT_THAT(events, ElementsAre("not alive"));
  // The gesture whose time ran out stays started.
  EXPECT_TRUE(started("Blink"));
}

// Walks a three-gesture list by completions alone and checks when the picture and verdict
// callbacks fire.
TEST_F(RequesterTest, CompletionsMoveThroughTheGesturesToAlive) {
  detector->add_gesture(one_step_gesture("blink", "Blink", "eyeBlinkLeft"));
  detector->add_gesture(one_step_gesture("smile", "Smile", "mouthSmileLeft"));
  detector->add_gesture(one_step_gesture("pucker", "Pucker", "mouthPucker"));
  start(3, {loaded("blink", "Blink", 9000, true), loaded("smile", "Smile", 9000),
            loaded("pucker", "Pucker", 9000, true)});
  frame_at(kStartMs);

  // A completion moves on from any entry, the starting one included, and
  // whatever label it reports.
  EXPECT_EQ(complete("whatever"), "Gesture Detected:whatever\n");
  // The completion during the pause moved straight to blink and started it in the detector,
  // without waiting for the rest of the 5000 ms.
  EXPECT_EQ(frame_at(kStartMs + 1), key_of("blink"));
  EXPECT_TRUE(started("Blink"));
  EXPECT_THAT(events, IsEmpty());

  // A take-picture gesture that is not the last asks for the picture only.
  complete("Blink");
  EXPECT_EQ(frame_at(kStartMs + 2), key_of("smile"));
  EXPECT_TRUE(started("Smile"));
  // Blink carries take_picture_at_the_end, so its completion asked for the picture; smile does
  // not, so the record stays the same below.
  EXPECT_THAT(events, ElementsAre("picture"));

  complete("Smile");
  EXPECT_EQ(frame_at(kStartMs + 3), key_of("pucker"));
  EXPECT_THAT(events, ElementsAre("picture"));

  // The last one: the picture first, then the verdict, within one move.
  complete("Pucker");
  // Pucker is both take-picture and last, so one completion gives the picture request and then the
  // alive verdict.
  EXPECT_THAT(events, ElementsAre("picture", "picture", "alive"));
  EXPECT_EQ(frame_at(kStartMs + 4), key_of("youarealive"));
  // Three gestures make six entries, so index 5 is the alive entry at the end.
  EXPECT_EQ(requester->get_request_index(), 5u);

  // It is the last entry: neither its 5000 ms nor a completion move on.
  EXPECT_EQ(frame_at(kStartMs + 5003), key_of("youarealive"));
  EXPECT_EQ(frame_at(kStartMs + 5004), key_of("youarealive"));
  EXPECT_EQ(frame_at(kStartMs + 60'000), key_of("youarealive"));
  EXPECT_EQ(requester->get_request_index(), 5u);
  // get_current_request points into the stored list, so it can be compared with the address of its
  // last element.
  EXPECT_EQ(requester->get_current_request(), &requester->get_requests().back());
  complete("Pucker");
  EXPECT_EQ(requester->get_request_index(), 5u);
  EXPECT_EQ(frame_at(kStartMs + 5005), key_of("youarealive"));
  EXPECT_THAT(events, ElementsAre("picture", "picture", "alive"));
}

// The detector's own signal processing finishes the gesture. The printed line is the one the
// requester's callback prints, and the requester moves on, so a detection reaches the requester
// from the detector.
TEST_F(RequesterTest, CompletionThroughTheDetectorStartsTheNextGesture) {
  detector->add_gesture(one_step_gesture("blink", "Blink", "eyeBlinkLeft"));
  detector->add_gesture(one_step_gesture("smile", "Smile", "mouthSmileLeft"));
  start(2, {loaded("blink", "Blink", 9000), loaded("smile", "Smile", 9000)});
  frame_at(kStartMs);
  frame_at(kStartMs + 5000);

  testing::internal::CaptureStdout();
  // 0.9 is above the step's 0.5 threshold, so this one signal completes the blink gesture.
  detector->process_signals({{"eyeBlinkLeft", 0.9}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Gesture Detected:Blink\n");
  EXPECT_EQ(frame_at(kStartMs + 5001), key_of("smile"));
  EXPECT_TRUE(started("Smile"));
  EXPECT_THAT(events, IsEmpty());

  testing::internal::CaptureStdout();
  detector->process_signals({{"mouthSmileLeft", 0.9}});
  // The printed line for smile is discarded; only the move to the alive entry is checked.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(frame_at(kStartMs + 5002), key_of("youarealive"));
  EXPECT_THAT(events, ElementsAre("alive"));
}

// With no load results, only the three fixed entries exist whatever n is, so the end of the pause
// moves straight to the alive entry and reports alive.
TEST_F(RequesterTest, WithoutGesturesTheStartingPauseEndsAlive) {
  for (const int n : {0, 2}) {
    SCOPED_TRACE(n);
    events.clear();
    start(n, {});
    ASSERT_EQ(requester->get_requests().size(), 3u);
    frame_at(kStartMs);
    EXPECT_EQ(frame_at(kStartMs + 5000), key_of("youarealive"));
    EXPECT_THAT(events, ElementsAre("alive"));
  }
}

// With no callbacks set, picture requests and verdicts are skipped without error and the entries
// change exactly as with callbacks.
TEST_F(RequesterTest, WithoutCallbacksTheChallengeRunsTheSameWay) {
  start(2, {loaded("blink", "Blink", 9000, true), loaded("smile", "Smile", 1000, true)},
        /*with_callbacks=*/false);
  frame_at(kStartMs);
  EXPECT_EQ(frame_at(kStartMs + 5000), key_of("blink"));
  complete("Blink");
  EXPECT_EQ(frame_at(kStartMs + 5001), key_of("smile"));
  // Smile's 1000 ms limit counts from the 5001 reading, so 6001 reaches it and fails.
  EXPECT_EQ(frame_at(kStartMs + 6001), key_of("notAlive"));
}

// A reading below the recorded start moves that start down to the new reading. The step itself
// therefore counts as no time, and neither the pause nor a gesture ends on it.
TEST_F(RequesterTest, ClockSteppingBackCountsAsNoTimePassed) {
  start(1, {loaded("blink", "Blink", 3000)});
  frame_at(kStartMs);
  // An hour back from the pause's start: the start moves down, and the pause goes on.
  EXPECT_EQ(frame_at(kStartMs - 3'600'000), key_of("starting"));
  // 5000 ms past the original start is an hour and 5 s past the moved start, so the pause ends and
  // blink begins.
  EXPECT_EQ(frame_at(kStartMs + 5000), key_of("blink"));
  EXPECT_EQ(frame_at(kStartMs + 5000 - 1), key_of("blink"));
  EXPECT_EQ(frame_at(0), key_of("blink"));
  EXPECT_THAT(events, IsEmpty());
  // Limits are still reached once the clock runs forward past them.
  EXPECT_EQ(frame_at(kStartMs + 8000), key_of("notAlive"));
  EXPECT_THAT(events, ElementsAre("not alive"));
}

// The time limit is the liveness safeguard: a clock set back an hour must not
// give the person an hour more.
TEST_F(RequesterTest, LimitCountsOnFromABackwardStepOfTheClock) {
  constexpr std::uint64_t kHourMs = 3'600'000;
  start(1, {loaded("blink", "Blink", 10'000)});
  frame_at(kStartMs);
  EXPECT_EQ(frame_at(kStartMs + 5000), key_of("blink"));  // blink's limit counts from here
  EXPECT_EQ(frame_at(kStartMs + 8000), key_of("blink"));
  const std::uint64_t stepped = kStartMs + 8000 - kHourMs;
  EXPECT_EQ(frame_at(stepped), key_of("blink"));  // the step itself counts as no time
  EXPECT_EQ(frame_at(stepped + 9999), key_of("blink"));
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(frame_at(stepped + 10'000), key_of("notAlive"));
  EXPECT_THAT(events, ElementsAre("not alive"));
}

// The same rule holds for the pause: after a one-minute step back, 5000 ms count from the stepped
// reading.
TEST_F(RequesterTest, StartingPauseCountsOnFromABackwardStepOfTheClock) {
  start(1, {loaded("blink", "Blink", 10'000)});
  frame_at(kStartMs);
  const std::uint64_t stepped = kStartMs - 60'000;
  EXPECT_EQ(frame_at(stepped), key_of("starting"));
  EXPECT_EQ(frame_at(stepped + 4999), key_of("starting"));
  EXPECT_EQ(frame_at(stepped + 5000), key_of("blink"));
}

// The default clock is the steady one: a reading taken from it leaves the
// gesture its whole limit, where the wall clock's milliseconds since 1970
// would read as decades gone by.
TEST_F(RequesterTest, DefaultClockIsTheSteadyClock) {
  start(1, {loaded("blink", "Blink", 600'000)});
  requester->set_clock(nullptr);
  // This first frame starts the pause on the default clock, so move_to_next_gesture below leaves
  // the starting entry.
  requester->process_requests();
  const auto steady_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  requester->move_to_next_gesture(static_cast<std::uint64_t>(steady_ms.count()));
  EXPECT_EQ(requester->process_requests().first, key_of("blink"));
  EXPECT_THAT(events, IsEmpty());
}

// Two gestures share the label "Eyes". Starting a gesture by label reaches the first loaded one,
// so after moving to wink the detector still shows the first working and the second idle.
TEST_F(RequesterTest, SameLabelTwiceStartsTheFirstLoadedGesture) {
  detector->add_gesture(one_step_gesture("blink", "Eyes", "eyeBlinkLeft"));
  detector->add_gesture(one_step_gesture("wink", "Eyes", "eyeBlinkRight"));
  start(2, {loaded("blink", "Eyes", 9000), loaded("wink", "Eyes", 9000)});
  frame_at(kStartMs);
  EXPECT_EQ(frame_at(kStartMs + 5000), key_of("blink"));
  complete("Eyes");
  EXPECT_EQ(frame_at(kStartMs + 5001), key_of("wink"));
  EXPECT_TRUE(detector->get_gestures()[0]->get_working());
  EXPECT_FALSE(detector->get_gestures()[1]->get_working());
}

// The overwrite text replaces what is drawn on frames, while the time limits go on being settled
// underneath.
TEST_F(RequesterTest, OverwriteTextReplacesTheTextWhileTheChallengeGoesOn) {
  start(1, {loaded("blink", "Blink", 1000)});
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(90));
  requester->set_overwrite_text("Hold still", true);

  now = kStartMs;
  const cv::Mat overwritten = requester->process_image(frame, 0, {}, "");
  cv::Mat expected = frame.clone();
  // Mirrors the requester's own drawing: 8.3333 percent of the height for the first baseline,
  // white text, black outline.
  GesturesRequester::add_text_to_image(expected, "Hold still", 8.3333,
                                       cv::Scalar(255, 255, 255, 0), cv::Scalar(0, 0, 0, 0));
  EXPECT_EQ(cv::norm(overwritten, expected, cv::NORM_INF), 0);

  now = kStartMs + 5000;
  requester->process_image(frame, 0, {}, "");
  // Blink's 1000 ms limit, counted from the frame at +5000, runs out here even though the shown
  // text is the overwrite.
  now = kStartMs + 6000;
  requester->process_image(frame, 0, {}, "");
  EXPECT_THAT(events, ElementsAre("not alive"));

  // Turning the overwrite off brings back the text of the current entry, now not alive.
  requester->set_overwrite_text("", false);
  const cv::Mat restored = requester->process_image(frame, 0, {}, "");
  expected = frame.clone();
  GesturesRequester::add_text_to_image(expected, key_of("notAlive"), 8.3333,
                                       cv::Scalar(255, 255, 255, 0), cv::Scalar(0, 0, 0, 0));
  EXPECT_EQ(cv::norm(restored, expected, cv::NORM_INF), 0);
}

// set_gestures_list leaves a finished challenge and starts a new pause from the next frame;
// cleanup drops the list so frames answer "No gesture" again.
TEST_F(RequesterTest, CleanupAndANewListStartOver) {
  start(1, {loaded("blink", "Blink", 1000)});
  frame_at(kStartMs);
  frame_at(kStartMs + 5000);
  frame_at(kStartMs + 6000);
  ASSERT_EQ(requester->get_request_index(), 0u);

  // A new list leaves not alive and waits for its first frame again.
  requester->set_gestures_list({loaded("smile", "Smile", 1000)});
  // The new pause starts at this reading, 100'000 ms in, so it ends at 105'000.
  EXPECT_EQ(frame_at(kStartMs + 100'000), key_of("starting"));
  EXPECT_EQ(frame_at(kStartMs + 104'999), key_of("starting"));
  EXPECT_EQ(frame_at(kStartMs + 105'000), key_of("smile"));

  requester->cleanup();
  // After cleanup no limit is settled and no verdict is given, although smile's 1000 ms would have
  // run out by now.
  EXPECT_EQ(frame_at(kStartMs + 200'000), "No gesture");
  complete("Smile");
  EXPECT_EQ(frame_at(kStartMs + 300'000), "No gesture");
  EXPECT_THAT(events, ElementsAre("not alive"));
}

// --- icons -------------------------------------------------------------------

// Alpha 0 left of the given column, the given alpha from there on.
cv::Mat bgra_icon(int size, const cv::Scalar& color, int opaque_from_column, int alpha = 1) {
  cv::Mat icon(size, size, CV_8UC4, color);
  std::vector<cv::Mat> channels;
  cv::split(icon, channels);
  channels[3].setTo(0);
  // colRange ends at size, so columns opaque_from_column through size - 1 get the alpha.
  channels[3].colRange(opaque_from_column, size).setTo(alpha);
  cv::merge(channels, icon);
  return icon;
}

// Icons are converted once, when the list is built, into 8-bit BGR or BGRA, and unreadable paths
// give an empty icon without dropping the gesture.
TEST_F(RequesterTest, IconsAreReadOnceAsDrawableImages) {
  const std::string bgra = scratch.write_image("bgra.png", bgra_icon(16, {10, 20, 30, 0}, 8));
  const std::string bgr = scratch.write_image("bgr.png", cv::Mat(8, 12, CV_8UC3, {1, 2, 3}));
  const std::string grey = scratch.write_image("grey.png", cv::Mat(8, 8, CV_8UC1, {77}));
  const std::string deep = scratch.write_image("deep.png", cv::Mat(8, 8, CV_16UC3, {65535, 0, 0}));
  const std::string not_image = scratch.write_text("text.png", "not an image");
  const std::string folder = scratch.path();
  start(8, {loaded("a", "A", 1, false, bgra), loaded("b", "B", 1, false, bgr),
            loaded("c", "C", 1, false, grey), loaded("d", "D", 1, false, deep),
            loaded("e", "E", 1, false, not_image), loaded("f", "F", 1, false, folder),
            loaded("g", "G", 1, false, scratch.path() + "/missing.png"),
            loaded("h", "H", 1, false, "")});
  const auto& requests = requester->get_requests();
  ASSERT_EQ(requests.size(), 11u);

  // Four channels at 8 bits are kept as they are, alpha included.
  EXPECT_EQ(requests[2].icon.type(), CV_8UC4);
  EXPECT_EQ(requests[3].icon.type(), CV_8UC3);
  EXPECT_EQ(requests[3].icon.size(), cv::Size(12, 8));
  EXPECT_EQ(requests[4].icon.type(), CV_8UC3);  // grey becomes BGR
  // A grey value of 77 becomes 77 in all three colour channels.
  EXPECT_EQ(requests[4].icon.at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));
  EXPECT_EQ(requests[5].icon.type(), CV_8UC3);  // 16-bit becomes 8-bit
  // 16-bit 65535 is scaled into the 8-bit range, giving 255.
  EXPECT_EQ(requests[5].icon.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));
  // Indices 6 to 9 hold the text file, the folder, the missing file and the empty path. Each keeps
  // its gesture entry but gets no icon.
  for (std::size_t i = 6; i <= 9; ++i) {
    EXPECT_TRUE(requests[i].icon.empty()) << requests[i].icon_path;
    EXPECT_TRUE(requests[i].is_gesture);
  }
  // The stored path is the one loaded, even when the pixels were converted.
  EXPECT_EQ(requests[5].icon_path, deep);

  // Frames get the stored pixels, not a copy.
  frame_at(kStartMs);
  // At 5000 ms the pause ends and the first gesture, "a", with the BGRA icon, becomes current.
  now = kStartMs + 5000;
  const cv::Mat handed_out = requester->process_requests().second;
  // Equal data pointers show that the returned Mat shares the stored buffer.
  EXPECT_EQ(handed_out.data, requests[2].icon.data);
}

// Reading a FIFO would wait for a writer for ever while the list is built.
TEST_F(RequesterTest, IconThatIsAFifoIsNoIconAndIsNotOpened) {
  // A FIFO named like a PNG; opening it for reading would wait until a writer appears.
  const std::string fifo = scratch.path() + "/icon.png";
  fifo_support::make_fifo(fifo);
  // The helper runs the list building next to the FIFO and reports in `hung` whether the call did
  // not come back.
  const auto run = fifo_support::run_beside_fifo(fifo, [&] {
    start(1, {loaded("blink", "Blink", 60'000, false, fifo)});
    return true;
  });
  EXPECT_FALSE(run.hung);
  ASSERT_EQ(requester->get_requests().size(), 4u);
  EXPECT_EQ(requester->get_requests()[2].icon_path, fifo);
  EXPECT_TRUE(requester->get_requests()[2].icon.empty());
}

// An icon is drawn at 64 x 64: its header's size is checked before it is
// decoded, since a small file may decode to gigabytes.
TEST_F(RequesterTest, IconsBeyondTheBoundsAreRefusedByName) {
  cv::Mat noise(700, 700, CV_8UC3);
  // Random bytes barely compress, so a 700 x 700 x 3 image, 1'470'000 raw bytes, makes a PNG file
  // larger than the 1'048'576-byte limit even though each side is under 1024.
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
  struct Case {
    const char* file;
    cv::Mat image;
    bool read;
    std::string line;  // after the path
  };
  const Case cases[] = {
      {"widest.png", cv::Mat(4, 1024, CV_8UC4, {1, 2, 3, 255}), true, ""},
      {"too_wide.png", cv::Mat(4, 1025, CV_8UC4, {1, 2, 3, 255}), false,
       " is 1025 x 4 pixels, more than 1024 on a side: no icon\n"},
      {"too_high.png", cv::Mat(1025, 4, CV_8UC3, {1, 2, 3}), false,
       " is 4 x 1025 pixels, more than 1024 on a side: no icon\n"},
      {"highest.jpg", cv::Mat(1024, 4, CV_8UC3, {1, 2, 3}), true, ""},
      {"too_wide.jpg", cv::Mat(4, 1025, CV_8UC3, {1, 2, 3}), false,
       " is 1025 x 4 pixels, more than 1024 on a side: no icon\n"},
      {"widest.bmp", cv::Mat(4, 1024, CV_8UC3, {1, 2, 3}), true, ""},
      {"too_high.bmp", cv::Mat(1025, 4, CV_8UC3, {1, 2, 3}), false,
       " is 4 x 1025 pixels, more than 1024 on a side: no icon\n"},
      {"noise.png", noise, false, " holds more than 1048576 bytes: no icon\n"},
      {"small.tiff", cv::Mat(8, 8, CV_8UC3, {1, 2, 3}), false,
       " has no PNG, JPEG or BMP header that gives its size: no icon\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = scratch.write_image(c.file, c.image);
    testing::internal::CaptureStderr();
    start(1, {loaded("blink", "Blink", 1, false, path)});
    // Refusals print "Icon ", the path and the case's line to stderr; accepted files print
    // nothing.
    const std::string expected = c.line.empty() ? "" : "Icon " + path + c.line;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    const cv::Mat& icon = requester->get_requests()[2].icon;
    EXPECT_EQ(icon.empty(), !c.read);
    if (c.read) {
      EXPECT_EQ(icon.size(), c.image.size());
    }
  }
  // A file that is no image at all still gives no icon without a word.
  testing::internal::CaptureStderr();
  // Unlike the TIFF case, a file that is not an image at all gives no stderr line.
  start(1, {loaded("blink", "Blink", 1, false, scratch.write_text("text.png", "not an image"))});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A BMP stored top down gives its height as a negative number.
TEST_F(RequesterTest, TopDownBmpIconIsMeasuredByItsHeightsMagnitude) {
  for (const int rows : {1024, 1025}) {
    SCOPED_TRACE(rows);
    std::vector<unsigned char> encoded;
    ASSERT_TRUE(cv::imencode(".bmp", cv::Mat(rows, 4, CV_8UC3, {1, 2, 3}), encoded));
    // The height field, little-endian at byte 22.
    const std::uint32_t top_down = static_cast<std::uint32_t>(-rows);
    for (int i = 0; i < 4; ++i) encoded[22 + i] = static_cast<unsigned char>(top_down >> (8 * i));
    const std::string path = scratch.write_text(
        "top_down.bmp", std::string(encoded.begin(), encoded.end()));
    testing::internal::CaptureStderr();
    start(1, {loaded("blink", "Blink", 1, false, path)});
    const std::string printed = testing::internal::GetCapturedStderr();
    // The height's magnitude is checked, so 1024 rows top down are read and 1025 are refused. The
    // message names 1025, not a negative number.
    EXPECT_EQ(requester->get_requests()[2].icon.empty(), rows > 1024);
    const std::string refusal =
        "Icon " + path + " is 4 x 1025 pixels, more than 1024 on a side: no icon\n";
    EXPECT_EQ(printed, rows > 1024 ? refusal : "");
  }
}

// VEXMIRA_SOURCE_ROOT comes from the build. Every .json in gestures is loaded and all of them are
// requested, so the requests after the two fixed entries line up one to one with results.
TEST(ShippedGesturesTest, ShippedGesturesGetTheirIconsAndTexts) {
  // Icon paths in the definition files are relative to the service's working
  // directory, the repository root.
  const fs::path previous = fs::current_path();
  fs::current_path(VEXMIRA_SOURCE_ROOT);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  GestureDetector detector;
  TranslationManager translations("en", "gestures/locales");
  std::vector<AddResult> results;
  for (const fs::directory_entry& entry : fs::directory_iterator("gestures")) {
    if (entry.path().extension() == ".json") {
      results.push_back(detector.add_gesture_from_file(entry.path().string()));
    }
  }
  GesturesRequester requester(static_cast<int>(results.size()), &detector, &translations,
                              GesturesRequester::DebugLevel::Info);
  requester.set_gestures_list(results);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  // The working directory is restored before any ASSERT, so a failed check cannot leave later
  // tests in the source tree.
  fs::current_path(previous);

  ASSERT_FALSE(results.empty());
  const auto& requests = requester.get_requests();
  ASSERT_EQ(requests.size(), results.size() + 3);
  for (std::size_t i = 2; i < requests.size() - 1; ++i) {
    SCOPED_TRACE(requests[i].icon_path);
    EXPECT_TRUE(results[i - 2].success);
    ASSERT_FALSE(requests[i].icon.empty());
    EXPECT_EQ(requests[i].icon.depth(), CV_8U);
    EXPECT_TRUE(requests[i].icon.channels() == 3 || requests[i].icon.channels() == 4);
  }
  // With the real English locale, the starting entry shows its translated text instead of its key.
  EXPECT_EQ(requester.process_requests().first, "Get ready...");
}

// --- drawing -----------------------------------------------------------------

const cv::Scalar kWhite(255, 255, 255, 0);
// The fourth component is ignored when drawing on three-channel frames.
const cv::Scalar kYellow(0, 255, 255, 0);
const cv::Scalar kBlack(0, 0, 0, 0);

// Same font, scale 1 and thickness 2 that the requester measures with, so centring origins
// computed here match its drawing.
int width_of(const std::string& text) {
  return cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.0, 2, nullptr).width;
}

// The text drawn the plain way: outline, then text, at the given origins.
cv::Mat reference_text(const cv::Mat& frame, const std::vector<std::pair<std::string, cv::Point>>& lines,
                       const cv::Scalar& color) {
  cv::Mat expected = frame.clone();
  for (const auto& [line, origin] : lines) {
    cv::putText(expected, line, origin, cv::FONT_HERSHEY_SIMPLEX, 1.0, kBlack, 5, cv::LINE_AA);
    cv::putText(expected, line, origin, cv::FONT_HERSHEY_SIMPLEX, 1.0, color, 2, cv::LINE_AA);
  }
  return expected;
}

// Size and type are compared first because cv::norm on mismatched matrices throws instead of
// returning a difference.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Rows and columns that hold a pixel differing from the background.
cv::Rect changed_area(const cv::Mat& image, const cv::Mat& background) {
  cv::Mat difference;
  cv::absdiff(image, background, difference);
  cv::Mat grey;
  cv::cvtColor(difference, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point> points;
  cv::findNonZero(grey > 0, points);
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

// The first baseline is rows times percent over 100, truncated: 480 x 8.3333 % is 39.99984, so 39,
// and 720 gives 59.99976, so 59, while 80 % gives 384 and 576 exactly.
TEST(TextOverlayTest, FirstBaselineFollowsTheImageHeight) {
  struct Case {
    int columns, rows;
    double percent;
    int baseline;
  };
  for (const Case c : {Case{640, 480, 8.3333, 39}, Case{1280, 720, 8.3333, 59},
                       Case{1280, 720, 80.0, 576}, Case{640, 480, 80.0, 384}}) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " at " << c.percent);
    const cv::Mat frame(c.rows, c.columns, CV_8UC3, cv::Scalar(40, 80, 120));
    cv::Mat drawn = frame.clone();
    GesturesRequester::add_text_to_image(drawn, "EEEE", c.percent, kWhite, kBlack);

    // Integer division centres the line, rounding toward zero.
    const cv::Point origin((c.columns - width_of("EEEE")) / 2, c.baseline);
    EXPECT_TRUE(same_pixels(drawn, reference_text(frame, {{"EEEE", origin}}, kWhite)));
    // "E" sits on the baseline: its white strokes end on that row, and the
    // drawing is centred on the middle column.
    cv::Mat white;
    cv::inRange(drawn, cv::Scalar(250, 250, 250), cv::Scalar(255, 255, 255), white);
    std::vector<cv::Point> points;
    cv::findNonZero(white, points);
    ASSERT_FALSE(points.empty());
    const cv::Rect strokes = cv::boundingRect(points);
    // A tolerance of one row allows for anti-aliased stroke ends.
    EXPECT_NEAR(strokes.y + strokes.height - 1, c.baseline, 1);
    EXPECT_NEAR(strokes.x + strokes.width / 2.0, c.columns / 2.0, 2.0);
  }
}

// Drawing the outline after the text would cover the white strokes, so the two orders give
// different pixels.
TEST(TextOverlayTest, OutlineIsDrawnBeneathTheText) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  cv::Mat drawn = frame.clone();
  GesturesRequester::add_text_to_image(drawn, "Blink", 8.3333, kWhite, kBlack);
  const cv::Point origin((640 - width_of("Blink")) / 2, 39);

  cv::Mat text_first = frame.clone();
  cv::putText(text_first, "Blink", origin, cv::FONT_HERSHEY_SIMPLEX, 1.0, kWhite, 2, cv::LINE_AA);
  cv::putText(text_first, "Blink", origin, cv::FONT_HERSHEY_SIMPLEX, 1.0, kBlack, 5, cv::LINE_AA);
  EXPECT_FALSE(same_pixels(drawn, text_first));
  // reshape(1) views every channel separately, so any channel at 255 counts as white showing.
  EXPECT_GT(cv::countNonZero(drawn.reshape(1) == 255), 0);  // white shows on top
  cv::Mat black;
  cv::inRange(drawn, cv::Scalar(0, 0, 0), cv::Scalar(0, 0, 0), black);
  EXPECT_GT(cv::countNonZero(black), 0);
}

// Each line is centred on its own width, and baselines step by 40 rows: 39, 79, 119.
TEST(TextOverlayTest, LinesAreWrappedAndSpacedFortyRowsApart) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string long_line =
      "Turn your head slowly to the left and then slowly back to the right";
  const Case cases[] = {
      {"LineFeeds", "Blink\n\nSmile", {"Blink", "", "Smile"}},
      {"TrailingLineFeed", "Blink\n", {"Blink", ""}},
      {"Wrapped", long_line, GesturesRequester::split_text(long_line, 640, 0, 1.0, 2, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat drawn = frame.clone();
    GesturesRequester::add_text_to_image(drawn, c.text, 8.3333, kWhite, kBlack);
    std::vector<std::pair<std::string, cv::Point>> lines;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      lines.push_back({c.lines[i], cv::Point((640 - width_of(c.lines[i])) / 2,
                                             39 + 40 * static_cast<int>(i))});
    }
    EXPECT_TRUE(same_pixels(drawn, reference_text(frame, lines, kWhite)));
  }
  // A trailing line feed changes nothing visible.
  cv::Mat with_feed = frame.clone(), without = frame.clone();
  GesturesRequester::add_text_to_image(with_feed, "Blink\n", 8.3333, kWhite, kBlack);
  GesturesRequester::add_text_to_image(without, "Blink", 8.3333, kWhite, kBlack);
  EXPECT_TRUE(same_pixels(with_feed, without));
  // The wrapped case really wraps.
  EXPECT_GT(cases[2].lines.size(), 1u);
}

TEST(TextOverlayTest, WordWiderThanTheImageOverflowsBothEdges) {
  const std::string word = "Pneumonoultramicroscopicsilicovolcanoconiosis";
  const int width = width_of(word);
  int columns = 400;
  // With an odd overflow the halving cannot come out exact, so the expected origin tells rounding
  // toward zero from flooring: an overflow of 101 gives -50, not -51.
  if ((columns - width) % 2 == 0) ++columns;  // an odd difference shows the truncation
  ASSERT_GT(width, columns);
  const cv::Mat frame(480, columns, CV_8UC3, cv::Scalar(40, 80, 120));
  cv::Mat drawn = frame.clone();
  GesturesRequester::add_text_to_image(drawn, "a " + word + " b", 8.3333, kWhite, kBlack);

  // Negating the halved positive overflow rounds toward zero, the same as (columns - width) / 2
  // does in C++.
  const int column = -((width - columns) / 2);  // toward zero
  const std::vector<std::pair<std::string, cv::Point>> lines = {
      {"a", {(columns - width_of("a")) / 2, 39}},
      {word, {column, 79}},
      {"b", {(columns - width_of("b")) / 2, 119}}};
  EXPECT_TRUE(same_pixels(drawn, reference_text(frame, lines, kWhite)));
  const cv::Rect area = changed_area(drawn, frame);
  // The word is wider than the frame, so the changed pixels run from column 0 to the last column.
  EXPECT_EQ(area.x, 0);
  EXPECT_EQ(area.x + area.width, columns);
}

TEST(TextOverlayTest, EmptyTextDrawsNothing) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  cv::Mat drawn = frame.clone();
  GesturesRequester::add_text_to_image(drawn, "", 8.3333, kWhite, kBlack);
  // split_text gives one empty line for empty text, and drawing it changes no pixel.
  EXPECT_TRUE(same_pixels(drawn, frame));
}

TEST(SplitTextTest, WrapsPiecesAsTheirBlanksAllow) {
  // Widths in this font at scale 1, thickness 2, so the cases do not depend
  // on guessed glyph sizes: each maximum is an available width plus margins.
  const std::string three_words = "Blink your eyes";
  const int full = width_of(three_words);
  const int two_words = width_of("Blink your");
  struct Case {
    const char* name;
    std::string text;
    int available;
    std::vector<std::string> lines;
  };
  // Blanks inside a piece that fits are kept, while blanks where a piece is broken or leading a
  // wrapped piece are dropped. A piece of only blanks gives no line at all, and empty pieces
  // between line feeds are kept.
  const Case cases[] = {
      {"EmptyText", "", 100, {""}},
      {"LineFeedsKeepEmptyPieces", "a\n\nb\n", 100, {"a", "", "b", ""}},
      {"FitsExactly", three_words, full, {three_words}},
      {"OnePixelTooWide", three_words, full - 1, {"Blink your", "eyes"}},
      {"FittingPieceKeepsItsBlanks", "  a  b  ", 1000, {"  a  b  "}},
      {"EveryWordAlone", three_words, 1, {"Blink", "your", "eyes"}},
      {"LeadingBlanksVanish", "  Blink your eyes", two_words, {"Blink your", "eyes"}},
      {"DoubleBlankKeptWhileItFits", "Blink  your eyes", width_of("Blink  your"),
       {"Blink  your", "eyes"}},
      {"BlanksAtTheBreakVanish", "Blink your  eyes", two_words, {"Blink your", "eyes"}},
      {"TrailingBlankKeptWhenItFits", "Blink your eyes ", width_of("Blink your "),
       {"Blink your", "eyes "}},
      {"TrailingBlankDroppedAtABreak", "Blink your ", two_words, {"Blink your"}},
      {"OnlyBlanksGiveNoLine", "     ", 1, {}},
      {"OnlyBlanksBesideOtherPieces", "a\n     \nb", 1, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing available + 20 with margins of 10 leaves exactly `available` pixels for text, which
    // FitsExactly and OnePixelTooWide pin down to the pixel.
    EXPECT_EQ(GesturesRequester::split_text(c.text, c.available + 20, 0, 1.0, 2, 10), c.lines);
  }
}

// A 128 x 32 icon is squeezed to 64 x 64 with linear scaling, and only that square at (550, 400)
// changes.
TEST(IconOverlayTest, IconCoversItsFixedPlaceOnly) {
  ScratchFolder scratch;
  cv::Mat icon(32, 128, CV_8UC3, cv::Scalar(0, 0, 255));
  icon.colRange(64, 128).setTo(cv::Scalar(255, 0, 0));
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  cv::Mat drawn = frame.clone();
  GesturesRequester::add_icon_to_image(drawn, icon, 550, 400, 64, 64);

  cv::Mat squeezed;
  cv::resize(icon, squeezed, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
  EXPECT_TRUE(same_pixels(drawn(cv::Rect(550, 400, 64, 64)), squeezed));
  EXPECT_EQ(changed_area(drawn, frame), cv::Rect(550, 400, 64, 64));
  // Column 551 lies in the left, red half of the scaled icon (BGR 0, 0, 255) and column 612 in the
  // blue half.
  EXPECT_EQ(drawn.at<cv::Vec3b>(430, 551), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(drawn.at<cv::Vec3b>(430, 612), cv::Vec3b(255, 0, 0));
}

TEST(IconOverlayTest, AlphaIsAMaskWithoutBlending) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  // 64 x 64: alpha 0 left of column 20, 1 from there on.
  const cv::Mat icon = bgra_icon(64, cv::Scalar(200, 10, 30, 0), 20);
  const cv::Mat stored = icon.clone();
  cv::Mat drawn = frame.clone();
  GesturesRequester::add_icon_to_image(drawn, icon, 550, 400, 64, 64);
  // Columns before 550 + 20 keep the frame's pixels because the icon's alpha is 0 there.
  EXPECT_TRUE(same_pixels(drawn.colRange(0, 570), frame.colRange(0, 570)));
  EXPECT_TRUE(same_pixels(drawn(cv::Rect(570, 400, 44, 64)),
                          cv::Mat(64, 44, CV_8UC3, cv::Scalar(200, 10, 30))));
  // The icon passed in is left unchanged by the drawing.
  EXPECT_TRUE(same_pixels(icon, stored));

  // 32 x 32: the alpha is scaled with the colours, and the pixels along the
  // edge, whose scaled alpha lies between 0 and 255, are copied in full.
  const cv::Mat small = bgra_icon(32, cv::Scalar(200, 10, 30, 0), 10, 255);
  drawn = frame.clone();
  GesturesRequester::add_icon_to_image(drawn, small, 550, 400, 64, 64);
  cv::Mat scaled;
  cv::resize(small, scaled, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
  std::vector<cv::Mat> channels;
  cv::split(scaled, channels);
  int edge_pixels = 0;
  for (int column = 0; column < 64; ++column) {
    const uchar alpha = channels[3].at<uchar>(10, column);
    const cv::Vec3b pixel = drawn.at<cv::Vec3b>(410, 550 + column);
    // Any scaled alpha above 0 copies the icon colour unblended, so edge pixels match the icon and
    // not a mix.
    EXPECT_EQ(pixel, alpha == 0 ? frame.at<cv::Vec3b>(0, 0) : cv::Vec3b(200, 10, 30)) << column;
    edge_pixels += alpha != 0 && alpha != 255;
  }
  EXPECT_GT(edge_pixels, 0);
}

// Other formats are converted to 8-bit BGR before drawing: grey is spread over three channels,
// 16-bit and float values are scaled into 0 to 255, and a grey-with-alpha icon masks by its alpha.
TEST(IconOverlayTest, OtherIconFormatsAreDrawnAsBgr) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  cv::Mat grey_alpha(64, 64, CV_8UC2, cv::Scalar(200, 0));
  grey_alpha.colRange(32, 64).setTo(cv::Scalar(200, 255));
  struct Case {
    const char* name;
    cv::Mat icon;
    cv::Vec3b left, right;
  };
  const Case cases[] = {
      {"Grey", cv::Mat(64, 64, CV_8UC1, cv::Scalar(77)), {77, 77, 77}, {77, 77, 77}},
      {"SixteenBit", cv::Mat(64, 64, CV_16UC1, cv::Scalar(65535)), {255, 255, 255},
       {255, 255, 255}},
      {"GreyWithAlpha", grey_alpha, {40, 80, 120}, {200, 200, 200}},
      {"Float", cv::Mat(64, 64, CV_32FC3, cv::Scalar(1.0, 0.5, 0.0)), {255, 128, 0},
       {255, 128, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat drawn = frame.clone();
    ASSERT_NO_THROW(GesturesRequester::add_icon_to_image(drawn, c.icon, 550, 400, 64, 64));
    EXPECT_EQ(drawn.at<cv::Vec3b>(430, 560), c.left);
    EXPECT_EQ(drawn.at<cv::Vec3b>(430, 600), c.right);
  }
}

TEST(IconOverlayTest, IconIsClippedToSmallFrames) {
  const cv::Mat icon = bgra_icon(64, cv::Scalar(200, 10, 30, 0), 0);
  struct Case {
    int columns, rows;
    cv::Rect drawn_area;
  };
  // The icon keeps its place at (550, 400) and is cut at the frame edge: 600 columns leave 50 of
  // its columns, 420 rows leave 20 rows, and frames that end at or before 550 show none of it.
  for (const Case c : {Case{600, 480, {550, 400, 50, 64}}, Case{640, 420, {550, 400, 64, 20}},
                       Case{550, 480, {}}, Case{100, 50, {}}, Case{1, 1, {}}}) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows);
    const cv::Mat frame(c.rows, c.columns, CV_8UC3, cv::Scalar(40, 80, 120));
    cv::Mat drawn = frame.clone();
    GesturesRequester::add_icon_to_image(drawn, icon, 550, 400, 64, 64);
    EXPECT_EQ(changed_area(drawn, frame), c.drawn_area);
  }
}

class OverlayTest : public RequesterTest {
 protected:
  // A requester whose current request is a gesture with the given icon.
  void start_with_icon(const cv::Mat& icon) {
    icon_path = scratch.write_image("icon.png", icon);
    start(1, {loaded("blink", "Blink", 60'000, false, icon_path)});
    frame_at(kStartMs);
    frame_at(kStartMs + 5000);
  }
  std::string icon_path;
};

TEST_F(OverlayTest, FrameGetsTheTextAndTheIcon) {
  const cv::Mat icon = bgra_icon(64, cv::Scalar(200, 10, 30, 0), 32);
  start_with_icon(icon);
  const cv::Mat stored = requester->get_requests()[2].icon.clone();
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  const cv::Mat caller_copy = frame.clone();

  const cv::Mat reply = requester->process_image(frame, 0, {}, "");

  const std::string text = key_of("blink");
  cv::Mat expected = reference_text(frame, {{text, {(640 - width_of(text)) / 2, 39}}}, kWhite);
  // Alpha is 0 left of icon column 32, so the icon shows from 550 + 32 = 582 on, 32 columns wide.
  expected(cv::Rect(582, 400, 32, 64)).setTo(cv::Scalar(200, 10, 30));
  EXPECT_TRUE(same_pixels(reply, expected));
  // process_image draws on its own copy: the caller's frame and the stored icon are unchanged, and
  // the reply has its own buffer.
  EXPECT_TRUE(same_pixels(frame, caller_copy));
  EXPECT_TRUE(same_pixels(requester->get_requests()[2].icon, stored));
  EXPECT_NE(reply.data, frame.data);
}

TEST_F(OverlayTest, ExtraTextIsYellowAndLower) {
  start(1, {loaded("blink", "Blink", 60'000)});
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  const cv::Mat reply = requester->process_image(frame, 0, {}, "Look here");
  const std::string text = key_of("starting");
  cv::Mat expected = reference_text(frame, {{text, {(640 - width_of(text)) / 2, 39}}}, kWhite);
  // Extra text is drawn in yellow at 80 % of the height, 384 rows down on a 480-row frame, after
  // the main text.
  expected = reference_text(expected, {{"Look here", {(640 - width_of("Look here")) / 2, 384}}},
                            kYellow);
  EXPECT_TRUE(same_pixels(reply, expected));
}

// Any frame size, empty included, and each mode in 0 to 2 give a reply of the same size, and
// non-empty frames come back as 8-bit BGR.
TEST_F(OverlayTest, FramesOfAnySizeAreAnswered) {
  start_with_icon(cv::Mat(64, 64, CV_8UC3, cv::Scalar(200, 10, 30)));
  for (const cv::Size size : {cv::Size(0, 0), cv::Size(1, 1), cv::Size(9, 9), cv::Size(320, 240),
                              cv::Size(600, 470), cv::Size(1920, 1080)}) {
    SCOPED_TRACE(testing::Message() << size);
    const cv::Mat frame(size, CV_8UC3, cv::Scalar(40, 80, 120));
    cv::Mat reply;
    const SignalMap square = {{"topSquare", 0.2}, {"leftSquare", 0.2}, {"rightSquare", 0.8},
                              {"bottomSquare", 0.8}};
    for (const int mode : {0, 1, 2}) {
      ASSERT_NO_THROW(reply = requester->process_image(frame, mode, square, "extra"));
      EXPECT_EQ(reply.size(), size);
      if (!frame.empty()) {
        EXPECT_EQ(reply.type(), CV_8UC3);
      }
    }
  }
  // The time limits are settled on an empty frame too.
  now = kStartMs + 5000 + 60'000;
  requester->process_image(cv::Mat(), 0, {}, "");
  EXPECT_THAT(events, ElementsAre("not alive"));
}

// Mode 1 outlines the face square and mode 2 pixelates outside it, but only when the map is not
// empty. Mode 0 and mode 3 draw neither.
TEST_F(OverlayTest, ModesDrawTheSquareOnlyWithAMap) {
  start(1, {loaded("blink", "Blink", 60'000)});
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  const SignalMap square = {{"topSquare", 0.25}, {"leftSquare", 0.25}, {"rightSquare", 0.75},
                            {"bottomSquare", 0.75}};
  const cv::Mat plain = requester->process_image(frame, 0, {}, "");

  EXPECT_TRUE(same_pixels(requester->process_image(frame, 0, square, ""), plain));
  EXPECT_TRUE(same_pixels(requester->process_image(frame, 3, square, ""), plain));
  EXPECT_TRUE(same_pixels(requester->process_image(frame, 1, {}, ""), plain));
  EXPECT_TRUE(same_pixels(requester->process_image(frame, 2, {}, ""), plain));

  cv::Mat squared = frame.clone();
  GesturesRequester::draw_square(squared, square);
  const std::string text = key_of("starting");
  const cv::Point origin((640 - width_of(text)) / 2, 39);
  EXPECT_TRUE(same_pixels(requester->process_image(frame, 1, square, ""),
                          reference_text(squared, {{text, origin}}, kWhite)));
  const cv::Mat pixelated = GesturesRequester::pixelate_outside_square(frame, square);
  EXPECT_TRUE(same_pixels(requester->process_image(frame, 2, square, ""),
                          reference_text(pixelated, {{text, origin}}, kWhite)));

  // A map without the square keys throws before the time limits are settled.
  EXPECT_THROW(requester->process_image(frame, 1, {{"other", 1}}, ""), std::out_of_range);
}

// --- face square -------------------------------------------------------------

SignalMap square_map(double top, double left, double right, double bottom) {
  return {{"topSquare", top}, {"leftSquare", left}, {"rightSquare", right},
          {"bottomSquare", bottom}};
}

// Each pixel's value depends on both its row and its column, wrapping past 255, so a shift,
// smoothing or copy from the wrong place changes the pixels.
cv::Mat striped_frame(int columns, int rows) {
  cv::Mat frame(rows, columns, CV_8UC3);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      frame.at<cv::Vec3b>(row, column) =
          cv::Vec3b(static_cast<uchar>(column * 7), static_cast<uchar>(row * 5),
                    static_cast<uchar>((row + column) * 3));
    }
  }
  return frame;
}

TEST(FaceSquareTest, SquareOutlineFollowsTheFractions) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  struct Case {
    const char* name;
    SignalMap signals;
    cv::Point corner1, corner2;
  };
  SignalMap with_extras = square_map(0.25, 0.25, 0.75, 0.75);
  // A key that differs from "topSquare" only in spelling is ignored like any other extra key.
  with_extras["Top Square"] = 0.9;
  with_extras["noise"] = -3;
  // Corners are the fractions times the frame's width or height, truncated toward zero: 0.299 x
  // 480 is 143.52, so 143, and -0.001 x 640 is -0.64, so 0. Swapped fractions give the same
  // rectangle.
  const Case cases[] = {
      {"Quarter", square_map(0.25, 0.25, 0.75, 0.75), {160, 120}, {480, 360}},
      {"Reversed", square_map(0.75, 0.75, 0.25, 0.25), {160, 120}, {480, 360}},
      {"Truncated", square_map(0.299, -0.001, 0.5, 0.5), {0, 143}, {320, 240}},
      {"ExtraKeysIgnored", with_extras, {160, 120}, {480, 360}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat drawn = frame.clone();
    GesturesRequester::draw_square(drawn, c.signals);
    cv::Mat expected = frame.clone();
    // A green outline of thickness 2 drawn with LINE_8 between the two corners.
    cv::rectangle(expected, c.corner1, c.corner2, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
    EXPECT_TRUE(same_pixels(drawn, expected));
  }
  cv::Mat drawn = frame.clone();
  GesturesRequester::draw_square(drawn, square_map(0.25, 0.25, 0.75, 0.75));
  EXPECT_EQ(drawn.at<cv::Vec3b>(240, 160), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(drawn.at<cv::Vec3b>(120, 300), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(drawn.at<cv::Vec3b>(240, 300), cv::Vec3b(40, 80, 120));
}

TEST(FaceSquareTest, SquareOutsideTheFrameIsClipped) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double huge = 1e300;
  struct Case {
    const char* name;
    SignalMap signals;
    bool draws;
  };
  // Corners outside the frame must not throw. A square wholly outside or with corners beyond the
  // 32-bit range draws nothing, and pixelating keeps the frame's size.
  const Case cases[] = {
      {"WhollyOutside", square_map(1.5, 1.5, 2.0, 2.0), false},
      {"PartlyOutside", square_map(-0.5, 0.5, 1.5, 0.5), true},
      {"BeyondThirtyTwoBits", square_map(-huge, -huge, huge, huge), false},
      {"NotNumbers", square_map(nan, nan, nan, nan), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat drawn = frame.clone();
    ASSERT_NO_THROW(GesturesRequester::draw_square(drawn, c.signals));
    EXPECT_EQ(!same_pixels(drawn, frame), c.draws);
    cv::Mat pixelated;
    ASSERT_NO_THROW(pixelated = GesturesRequester::pixelate_outside_square(frame, c.signals));
    EXPECT_EQ(pixelated.size(), frame.size());
  }

  // Only the part inside the frame is drawn, as the corners stand.
  const cv::Mat striped = striped_frame(640, 480);
  const SignalMap partly = square_map(-0.5, 0.5, 1.5, 0.5);
  cv::Mat drawn = striped.clone(), expected = striped.clone();
  GesturesRequester::draw_square(drawn, partly);
  // The fractions give corners (320, -240) and (960, 240): only the part inside the frame appears.
  cv::rectangle(expected, {320, -240}, {960, 240}, cv::Scalar(0, 255, 0), 2, cv::LINE_8, 0);
  EXPECT_TRUE(same_pixels(drawn, expected));
  const cv::Mat pixelated = GesturesRequester::pixelate_outside_square(striped, partly);
  // Columns 320 to 639 and rows 0 to 240, the bottom corner row included, keep the frame's pixels.
  const cv::Rect kept(320, 0, 320, 241);
  EXPECT_TRUE(same_pixels(pixelated(kept), striped(kept)));
  EXPECT_FALSE(same_pixels(pixelated.colRange(0, 320), striped.colRange(0, 320)));
  // Corners at the 32-bit limits keep the whole frame.
  EXPECT_TRUE(same_pixels(GesturesRequester::pixelate_outside_square(
                              striped, square_map(-huge, -huge, huge, huge)),
                          striped));
}

// A missing square key throws std::out_of_range before any pixel is drawn.
TEST(FaceSquareTest, MissingKeyThrowsAndLeavesTheFrame) {
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  for (const char* missing : {"topSquare", "leftSquare", "rightSquare", "bottomSquare"}) {
    SCOPED_TRACE(missing);
    SignalMap signals = square_map(0.25, 0.25, 0.75, 0.75);
    signals.erase(missing);
    cv::Mat drawn = frame.clone();
    EXPECT_THROW(GesturesRequester::draw_square(drawn, signals), std::out_of_range);
    EXPECT_TRUE(same_pixels(drawn, frame));
    EXPECT_THROW(GesturesRequester::pixelate_outside_square(drawn, signals), std::out_of_range);
  }
}

TEST(FaceSquareTest, PixelatesOutsideTheSquareOnly) {
  const cv::Mat frame = striped_frame(640, 480);
  const cv::Mat caller_copy = frame.clone();
  const cv::Mat result =
      GesturesRequester::pixelate_outside_square(frame, square_map(0.25, 0.25, 0.75, 0.75));
  EXPECT_TRUE(same_pixels(frame, caller_copy));
  ASSERT_EQ(result.size(), frame.size());
  EXPECT_NE(result.data, frame.data);

  // Inside, corner rows and columns included: the frame's pixels.
  const cv::Rect inside(160, 120, 321, 241);
  EXPECT_TRUE(same_pixels(result(inside), frame(inside)));
  // Outside: blocks of 10 x 10 of one colour, the reduced frame's pixels.
  cv::Mat reduced;
  // 640 x 480 shrunk by ten on each side gives 64 x 48, and each reduced pixel fills a 10 x 10
  // block outside the square.
  cv::resize(frame, reduced, cv::Size(64, 48), 0, 0, cv::INTER_LINEAR);
  for (const cv::Point block : {cv::Point(0, 0), cv::Point(63, 47), cv::Point(5, 30)}) {
    const cv::Rect area(block.x * 10, block.y * 10, 10, 10);
    EXPECT_TRUE(same_pixels(result(area), cv::Mat(10, 10, CV_8UC3, cv::Scalar(reduced.at<cv::Vec3b>(block)))))
        << block;
  }
  // Row 119 lies just above the square, and dividing by ten gives reduced row 11 and column 30.
  EXPECT_EQ(result.at<cv::Vec3b>(119, 300), reduced.at<cv::Vec3b>(11, 30));
}

TEST(FaceSquareTest, SquareWhollyOutsidePixelatesTheWholeFrame) {
  const cv::Mat frame = striped_frame(640, 480);
  const cv::Mat outside =
      GesturesRequester::pixelate_outside_square(frame, square_map(2, 2, 3, 3));
  const cv::Mat everything =
      GesturesRequester::pixelate_outside_square(frame, square_map(-1, -1, 2, 2));
  cv::Mat reduced, expected;
  cv::resize(frame, reduced, cv::Size(64, 48), 0, 0, cv::INTER_LINEAR);
  cv::resize(reduced, expected, frame.size(), 0, 0, cv::INTER_NEAREST);
  EXPECT_TRUE(same_pixels(outside, expected));
  EXPECT_TRUE(same_pixels(everything, frame));
}

TEST(FaceSquareTest, NarrowFramesReduceToOneColumnOrRow) {
  const SignalMap square = square_map(0.4, 0.4, 0.6, 0.6);
  // 15 columns: one reduced column, so each row outside the square is one colour.
  const cv::Mat narrow = striped_frame(15, 40);
  const cv::Mat result = GesturesRequester::pixelate_outside_square(narrow, square);
  for (int row = 0; row < 40; ++row) {
    if (row >= 16 && row <= 24) continue;  // rows crossing the square
    for (int column = 1; column < 15; ++column) {
      ASSERT_EQ(result.at<cv::Vec3b>(row, column), result.at<cv::Vec3b>(row, 0)) << row;
    }
  }
  // 15 rows: one reduced row, so each column outside the square is one colour.
  const cv::Mat low = striped_frame(40, 15);
  const cv::Mat flat = GesturesRequester::pixelate_outside_square(low, square);
  for (int column = 0; column < 40; ++column) {
    if (column >= 16 && column <= 24) continue;
    for (int row = 1; row < 15; ++row) {
      ASSERT_EQ(flat.at<cv::Vec3b>(row, column), flat.at<cv::Vec3b>(0, column)) << column;
    }
  }
}

// Fewer than ten columns or rows give no reduced size, so pixelating returns an unchanged copy in
// a new buffer, and drawing the square does not throw.
TEST(FaceSquareTest, FramesTooSmallToReduceComeBackUnchanged) {
  const SignalMap square = square_map(0.4, 0.4, 0.6, 0.6);
  for (const cv::Size size : {cv::Size(9, 100), cv::Size(100, 9), cv::Size(1, 1), cv::Size(0, 0)}) {
    SCOPED_TRACE(testing::Message() << size);
    const cv::Mat frame = striped_frame(size.width, size.height);
    cv::Mat result;
    ASSERT_NO_THROW(result = GesturesRequester::pixelate_outside_square(frame, square));
    EXPECT_EQ(result.size(), size);
    if (!frame.empty()) {
      EXPECT_TRUE(same_pixels(result, frame));
      EXPECT_NE(result.data, frame.data);
    }
    cv::Mat drawn = frame.clone();
    EXPECT_NO_THROW(GesturesRequester::draw_square(drawn, square));
  }
}

}  // namespace
