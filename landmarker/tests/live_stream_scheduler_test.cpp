#include "landmarker/live_stream_scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace face_engine {
namespace {

using ::testing::ElementsAre;

// Lets a test hold the scheduler's thread inside the handler until released.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records the handled timestamps; the first frame can be held at a gate.
class Recorder {
 public:
  explicit Recorder(bool hold_first = false) : hold_first_(hold_first) {}

  LiveStreamScheduler::Handler Handler() {
    return [this](const StreamFrame& frame) {
      bool hold = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        timestamps_.push_back(frame.timestamp_ms);
        threads_.push_back(std::this_thread::get_id());
        hold = hold_first_ && timestamps_.size() == 1;
      }
      if (hold) {
        entered_.set_value();
        release_.Wait();
      }
    };
  }
  void WaitUntilFirstIsHeld() { entered_.get_future().wait(); }
  void Release() { release_.Open(); }
  std::vector<int64_t> timestamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamps_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  bool hold_first_;
  std::mutex mutex_;
  std::vector<int64_t> timestamps_;
  std::vector<std::thread::id> threads_;
  std::promise<void> entered_;
  Gate release_;
};

TEST(LiveStreamScheduler, RefusesTimestampsNotLaterThanTheLastAcceptedOne) {
  Recorder recorder;
  LiveStreamScheduler scheduler(recorder.Handler());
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
  EXPECT_EQ(recorder.timestamps().back(), 11);
  for (int64_t t : recorder.timestamps()) EXPECT_TRUE(t == 10 || t == 11) << t;
}

TEST(LiveStreamScheduler, NewestWaitingFrameReplacesOlderOnesWhileBusy) {
  Recorder recorder(/*hold_first=*/true);
  LiveStreamScheduler scheduler(recorder.Handler());
  ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 1).ok());
  recorder.WaitUntilFirstIsHeld();
  for (int64_t t = 2; t <= 6; ++t) EXPECT_TRUE(scheduler.Submit(mediapipe::Image(), t).ok());
  recorder.Release();
  ASSERT_TRUE(scheduler.Close().ok());
  EXPECT_THAT(recorder.timestamps(), ElementsAre(1, 6));
  EXPECT_EQ(scheduler.dropped_frames(), 4);
}

TEST(LiveStreamScheduler, HandlesFramesOnItsOwnThreadInOrder) {
  Recorder recorder;
  LiveStreamScheduler scheduler(recorder.Handler());
  std::vector<int64_t> accepted;
  for (int64_t t = 100; t < 140; t += 3) {
    ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), t).ok());
    accepted.push_back(t);
  }
  ASSERT_TRUE(scheduler.Close().ok());
  const std::vector<int64_t> handled = recorder.timestamps();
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
  LiveStreamScheduler scheduler(recorder.Handler());
  ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 1).ok());
  recorder.WaitUntilFirstIsHeld();
  ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 2).ok());
  std::thread closer([&] { EXPECT_TRUE(scheduler.Close().ok()); });
  recorder.Release();
  closer.join();
  EXPECT_THAT(recorder.timestamps(), ElementsAre(1, 2));

  absl::Status after = scheduler.Submit(mediapipe::Image(), 3);
  EXPECT_EQ(after.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(scheduler.Close().ok());
  EXPECT_THAT(recorder.timestamps(), ElementsAre(1, 2));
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
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int64_t> handled;
  LiveStreamScheduler scheduler([&](const StreamFrame& frame) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      handled.push_back(frame.timestamp_ms);
      changed.notify_all();
    }
    if (frame.timestamp_ms == 1) throw std::runtime_error("the handler gave up");
    if (frame.timestamp_ms == 2) throw 2;  // not even a standard exception
  });
  ::testing::internal::CaptureStderr();
  for (int64_t t = 1; t <= 3; ++t) {
    ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), t).ok());
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return handled.size() == static_cast<size_t>(t); });
  }
  ASSERT_TRUE(scheduler.Close().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Face landmarker: handling the frame at 1 ms threw \"the handler gave up\"; the frame "
            "is dropped.\n"
            "Face landmarker: handling the frame at 2 ms threw an exception of unknown type; the "
            "frame is dropped.\n");
  EXPECT_THAT(handled, ElementsAre(1, 2, 3));
}

TEST(LiveStreamScheduler, DestructionHandlesTheWaitingFrameAndJoins) {
  Recorder recorder;
  {
    LiveStreamScheduler scheduler(recorder.Handler());
    ASSERT_TRUE(scheduler.Submit(mediapipe::Image(), 5).ok());
  }
  EXPECT_THAT(recorder.timestamps(), ElementsAre(5));
}

}  // namespace
}  // namespace face_engine
