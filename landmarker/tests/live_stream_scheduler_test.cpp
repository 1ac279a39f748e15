#include "landmarker/live_stream_scheduler.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "call_recorder.h"

namespace face_engine {
namespace {

using ::testing::ElementsAre;

using Recorder = testing::CallRecorder<int64_t>;

// A handler that records each frame's timestamp.
LiveStreamScheduler::Handler Recording(Recorder& recorder) {
  return [&recorder](const StreamFrame& frame) { recorder.Record(frame.timestamp_ms); };
}

TEST(LiveStreamScheduler, RefusesTimestampsNotLaterThanTheLastAcceptedOne) {
  Recorder recorder;
  LiveStreamScheduler scheduler(Recording(recorder));
  ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 10).ok());
  for (int64_t refused : {10, 5, -1}) {
    absl::Status status = scheduler.Submit(mediapipe::Image(), refused);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << refused;
    EXPECT_EQ(status.message(), "Input timestamp must be monotonically increasing.");
  }
  // The refusals did not lower the mark: 7 is still behind 10.
  EXPECT_FALSE(scheduler.Submit(mediapipe::Image(), 7).ok());
  EXPECT_TRUE(scheduler.Submit(mediapipe::Image(), 11).ok());
  ASSERT_TRUE(scheduler.Close().ok());
  EXPECT_EQ(recorder.entries().back(), 11);
  for (int64_t t : recorder.entries()) EXPECT_TRUE(t == 10 || t == 11) << t;
}

TEST(LiveStreamScheduler, NewestWaitingFrameReplacesOlderOnesWhileBusy) {
  Recorder recorder(/*hold_first=*/true);
  LiveStreamScheduler scheduler(Recording(recorder));
  ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 1).ok());
  recorder.WaitFor(1);  // the first frame now holds the thread
  for (int64_t t = 2; t <= 6; ++t) EXPECT_TRUE(scheduler.Submit(mediapipe::Image(), t).ok());
  recorder.Release();
  ASSERT_TRUE(scheduler.Close().ok());
  EXPECT_THAT(recorder.entries(), ElementsAre(1, 6));
  EXPECT_EQ(scheduler.dropped_frames(), 4);
}

TEST(LiveStreamScheduler, HandlesFramesOnItsOwnThreadInOrder) {
  Recorder recorder;
  LiveStreamScheduler scheduler(Recording(recorder));
  std::vector<int64_t> accepted;
  for (int64_t t = 100; t < 140; t += 3) {
    ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), t).ok());
    accepted.push_back(t);
  }
  ASSERT_TRUE(scheduler.Close().ok());
  const std::vector<int64_t> handled = recorder.entries();
  ASSERT_FALSE(handled.empty());
  EXPECT_EQ(handled.back(), accepted.back());  // the last frame is never dropped
  for (size_t i = 1; i < handled.size(); ++i) EXPECT_LT(handled[i - 1], handled[i]);
  for (int64_t t : handled) EXPECT_NE(std::find(accepted.begin(), accepted.end(), t), accepted.end());
  const std::vector<std::thread::id> threads = recorder.threads();
  for (const std::thread::id& id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
}

TEST(LiveStreamScheduler, CloseFinishesTakenFramesAndThenRefusesMore) {
  Recorder recorder(/*hold_first=*/true);
  LiveStreamScheduler scheduler(Recording(recorder));
  ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 1).ok());
  recorder.WaitFor(1);  // the first frame now holds the thread
  ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 2).ok());
  std::thread closer([&] { EXPECT_TRUE(scheduler.Close().ok()); });
  recorder.Release();
  closer.join();
  EXPECT_THAT(recorder.entries(), ElementsAre(1, 2));

  absl::Status after = scheduler.Submit(mediapipe::Image(), 3);
  EXPECT_EQ(after.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(scheduler.Close().ok());
  EXPECT_THAT(recorder.entries(), ElementsAre(1, 2));
}

TEST(LiveStreamScheduler, CloseFromTheHandlerIsRefusedInsteadOfDeadlocking) {
  LiveStreamScheduler* self = nullptr;
  std::promise<absl::Status> from_handler;
  LiveStreamScheduler scheduler(
      [&](const StreamFrame&) { from_handler.set_value(self->Close()); });
  self = &scheduler;
  ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 1).ok());
  EXPECT_EQ(from_handler.get_future().get().code(), absl::StatusCode::kFailedPrecondition);
}

// Were an exception to leave the scheduler's thread, the process would end;
// each one is reported on standard error instead.
TEST(LiveStreamScheduler, HandlerThatThrowsLosesOnlyItsFrameAndSaysSo) {
  Recorder recorder;
  LiveStreamScheduler scheduler([&](const StreamFrame& frame) {
    recorder.Record(frame.timestamp_ms);
    if (frame.timestamp_ms == 1) throw std::runtime_error("the handler gave up");
    if (frame.timestamp_ms == 2) throw 2;  // not even a standard exception
  });
  ::testing::internal::CaptureStderr();
  for (int64_t t = 1; t <= 3; ++t) {
    ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), t).ok());
    recorder.WaitFor(static_cast<size_t>(t));
  }
  ASSERT_TRUE(scheduler.Close().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Face landmarker: handling the frame at 1 ms threw \"the handler gave up\"; the frame "
            "is dropped.\n"
            "Face landmarker: handling the frame at 2 ms threw an exception of unknown type; the "
            "frame is dropped.\n");
  EXPECT_THAT(recorder.entries(), ElementsAre(1, 2, 3));
}

TEST(LiveStreamScheduler, DestructionHandlesTheWaitingFrameAndJoins) {
  Recorder recorder;
  {
    LiveStreamScheduler scheduler(Recording(recorder));
    ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 5).ok());
  }
  EXPECT_THAT(recorder.entries(), ElementsAre(5));
}

}  // namespace
}  // namespace face_engine
