#include "landmarker/live_stream_scheduler.h"

#include <exception>
#include <iostream>
#include <utility>

#include "absl/strings/str_cat.h"

namespace face_engine {

LiveStreamScheduler::LiveStreamScheduler(Handler handler)
    : handler_(std::move(handler)), worker_([this] { Work(); }) {}

LiveStreamScheduler::~LiveStreamScheduler() { Close().IgnoreError(); }

absl::Status LiveStreamScheduler::Submit(mediapipe::Image image, int64_t timestamp_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return absl::FailedPreconditionError("The face landmarker is closed.");
    if (last_timestamp_ms_ && timestamp_ms <= *last_timestamp_ms_) {
      return absl::InvalidArgumentError("Input timestamp must be monotonically increasing.");
    }
    last_timestamp_ms_ = timestamp_ms;
    if (waiting_) ++dropped_frames_;
    waiting_ = StreamFrame{std::move(image), timestamp_ms};
  }
  wake_.notify_one();
  return absl::OkStatus();
}

absl::Status LiveStreamScheduler::Close() {
  if (std::this_thread::get_id() == worker_.get_id()) {
    return absl::FailedPreconditionError(
        "The face landmarker cannot be closed from its own result callback.");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
  return absl::OkStatus();
}

int64_t LiveStreamScheduler::dropped_frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_frames_;
}

void LiveStreamScheduler::Work() {
  for (;;) {
    std::optional<StreamFrame> frame;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return waiting_.has_value() || closed_; });
      // Closing still handles the frame already taken.
      if (!waiting_) return;
      frame = std::move(waiting_);
      waiting_.reset();
    }
    HandleGuarded(*frame);
  }
}

// An exception that left the thread's loop would end the process; whatever
// the handler lets out is reported and dropped with its frame, and the next
// frame follows.
void LiveStreamScheduler::HandleGuarded(const StreamFrame& frame) {
  try {
    handler_(frame);
  } catch (const std::exception& error) {
    ReportDroppedFrame(frame, absl::StrCat("\"", error.what(), "\""));
  } catch (...) {
    ReportDroppedFrame(frame, "an exception of unknown type");
  }
}

void LiveStreamScheduler::ReportDroppedFrame(const StreamFrame& frame, absl::string_view what) {
  std::cerr << "Face landmarker: handling the frame at " << frame.timestamp_ms << " ms threw "
            << what << "; the frame is dropped." << std::endl;
}

}  // namespace face_engine
