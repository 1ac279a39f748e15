/*
 * Checks, through table-driven gtest cases, how the server's reply state behaves. Callbacks built
 * over one shared json object write keys into it, and take_state_text hands the gathered text out
 * once and then empties the object. The undelivered-state handler merges a failed answer back
 * without overriding keys written since that answer was taken. The file also checks which gestures
 * why_gesture_cannot_complete rejects and with what wording, and that run_with_last_resort_handler
 * turns an escaping exception into one stderr line and status 1. Output is captured wherever the
 * code prints, so the lines are compared exactly.
 */
#include "vexmiraServer.h"

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gesture.h"

namespace {

using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// ---------------------------------------------------------------------------
// The reply state

// Writes through the requester's two callbacks, as the challenge does.
struct ReplyState {
  json state;
  // The lock goes only to the hand-back handler; the two callbacks are built over state alone.
  std::mutex lock;
  // Members initialize in declaration order, so state and lock exist before the callbacks built
  // over them.
  AskToTakePictureCallback ask = make_ask_to_take_picture_callback(state);
  ReportAliveCallback report = make_report_alive_callback(state);
  UndeliveredStateHandler hand_back = make_undelivered_state_handler(state, lock);

  void write(const std::vector<std::string>& writes) {
    // Each callback prints a line; capturing keeps those lines out of the test log, and the
    // captured text is thrown away after the loop.
    CaptureStdout();
    // A write string that matches none of the three tests does nothing.
    for (const std::string& write : writes) {
      if (write == "picture") ask();
      if (write == "alive") report(true);
      if (write == "not alive") report(false);
    }
    GetCapturedStdout();
  }
};

TEST(ReplyState, TextHoldsWhatWasWrittenSinceTheLastAnswer) {
  struct Case {
    std::vector<std::string> writes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"picture"}, R"({"takeAPicture":true})"},
      {{"alive"}, R"({"reportAlive":true})"},
      {{"not alive"}, R"({"reportAlive":false})"},
      {{"picture", "alive"}, R"({"reportAlive":true,"takeAPicture":true})"},
      {{"not alive", "picture"}, R"({"reportAlive":false,"takeAPicture":true})"},
      // A key written twice keeps the later value.
      {{"alive", "not alive"}, R"({"reportAlive":false})"},
      {{"picture", "picture"}, R"({"takeAPicture":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ReplyState reply;
    reply.write(c.writes);
    // Expected texts list keys alphabetically, so reportAlive comes before takeAPicture even when
    // the picture was written first, as nlohmann's default sorted objects dump them.
    EXPECT_EQ(take_state_text(reply.state), c.text);
    // Taken once: the next answer carries nothing until a callback writes again.
    EXPECT_EQ(take_state_text(reply.state), "");
    // Writing after the double take shows that the emptied state still accepts new keys.
    reply.write({"alive"});
    EXPECT_EQ(take_state_text(reply.state), R"({"reportAlive":true})");
  }
}

TEST(ReplyState, EmptyingKeepsAnObjectAndLeavesNullAlone) {
  json state;
  EXPECT_EQ(take_state_text(state), "");
  // A null state stays null after a take, while a filled one becomes an empty object rather than
  // null.
  EXPECT_TRUE(state.is_null());
  state["reportAlive"] = true;
  take_state_text(state);
  EXPECT_TRUE(state.is_object());
  EXPECT_TRUE(state.empty());
}

TEST(ReplyState, CallbacksSayWhatTheyWrite) {
  ReplyState reply;
  CaptureStdout();
  reply.ask();
  reply.report(true);
  reply.report(false);
  EXPECT_EQ(GetCapturedStdout(),
            "[Callback] Ask to take picture triggered.\n"
            "[Callback] GesturesRequester is alive.\n"
            "[Callback] GesturesRequester is not alive.\n");
}

// An answer that did not reach its client hands its text back; what was
// written after that answer was composed is newer and wins.
TEST(ReplyState, UndeliveredStateComesBackUnderNewerKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> written_before;
    std::vector<std::string> written_since;
    std::string next_text;
  };
  const Case cases[] = {
      {"nothing newer", {"not alive"}, {}, R"({"reportAlive":false})"},
      {"both keys back", {"alive", "picture"}, {}, R"({"reportAlive":true,"takeAPicture":true})"},
      {"newer verdict wins", {"alive"}, {"not alive"}, R"({"reportAlive":false})"},
      {"newer verdict wins over false", {"not alive"}, {"alive"}, R"({"reportAlive":true})"},
      {"other key joins the newer one", {"picture"}, {"alive"},
       R"({"reportAlive":true,"takeAPicture":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyState reply;
    reply.write(c.written_before);
    // Taking the text stands for composing an answer, and the text is later handed back as though
    // delivery failed.
    const std::string undelivered = take_state_text(reply.state);
    reply.write(c.written_since);
    reply.hand_back(undelivered);
    // In "newer verdict wins", the handed-back {"reportAlive":true} meets a newer false, so the
    // next text keeps false.
    EXPECT_EQ(take_state_text(reply.state), c.next_text);
    EXPECT_EQ(take_state_text(reply.state), "");
  }
}

TEST(ReplyState, UndeliveredTextThatIsNoObjectIsDroppedWithALine) {
  // Each text fails to be a JSON object: invalid syntax, an array, a boolean.
  for (const std::string text : {"not json", "[1]", "true"}) {
    SCOPED_TRACE(text);
    ReplyState reply;
    reply.write({"picture"});
    CaptureStderr();
    reply.hand_back(text);
    EXPECT_EQ(GetCapturedStderr(),
              "Undelivered state is no JSON object and is dropped: " + text + "\n");
    // The dropped text leaves what was written before it untouched.
    EXPECT_EQ(take_state_text(reply.state), R"({"takeAPicture":true})");
  }
}

// ---------------------------------------------------------------------------
// Gestures that can never be completed

Gesture gesture_on(std::optional<std::string> key, std::vector<Gesture::Step> steps) {
  // Only the signal key and steps vary; the other constructor arguments are the same for each
  // case.
  return Gesture("g", "g", 8000, false, std::move(steps), std::nullopt, std::move(key));
}

TEST(GestureUse, OnlyAGestureWithStepsOnABlendshapeNameCanComplete) {
  const std::vector<Gesture::Step> one_step = {{Gesture::MoveType::Higher, 0.5, std::nullopt}};
  struct Case {
    std::optional<std::string> key;
    std::vector<Gesture::Step> steps;
    std::string flaw;
  };
  // An empty flaw means the gesture can complete. "EyeBlinkLeft" and "eyeBlink" fail while
  // "_neutral" passes, so name matching is exact and case-sensitive.
  const Case cases[] = {
      {"eyeBlinkLeft", one_step, ""},
      {"_neutral", one_step, ""},
      {"noseSneerRight", one_step, ""},
      {"eyeBlinkLeft", {}, "it has no steps"},
      {std::nullopt, one_step, "it names no signal_key"},
      {"EyeBlinkLeft", one_step,
       "its signal_key \"EyeBlinkLeft\" is not one of the face landmarker's 52 blendshape names"},
      {"eyeBlink", one_step,
       "its signal_key \"eyeBlink\" is not one of the face landmarker's 52 blendshape names"},
      {"", one_step, "its signal_key \"\" is not one of the face landmarker's 52 blendshape names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.value_or("(none)"));
    EXPECT_EQ(why_gesture_cannot_complete(gesture_on(c.key, c.steps)), c.flaw);
  }
}

// ---------------------------------------------------------------------------
// The program's last resort

TEST(LastResort, AnEscapingExceptionBecomesOneLineAndStatusOne) {
  struct Case {
    const char* name;
    std::function<int()> program;
    int status;
    std::string line;
  };
  // A plain return passes its status through with no stderr line. A std::exception is reported
  // with its what() text and anything else with a generic line, both giving status 1.
  const Case cases[] = {
      {"returns", [] { return 0; }, 0, ""},
      {"fails", [] { return 1; }, 1, ""},
      {"standard exception", []() -> int { throw std::length_error("vector too long"); }, 1,
       "Unexpected error, exiting application: vector too long\n"},
      {"anything else", []() -> int { throw 7; }, 1,
       "Unexpected error of unknown type, exiting application\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    const int status = run_with_last_resort_handler(c.program);
    EXPECT_EQ(GetCapturedStderr(), c.line);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
