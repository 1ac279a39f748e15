// The live-stream scheduler: takes frames from the caller without waiting
// and hands them one at a time to a handler on its own thread. Timestamps
// must rise strictly (a refused frame does not move the mark); while a frame
// is handled one more may wait, and a newer frame replaces it, the replaced
// one never reaching the handler. Close finishes what was taken and joins.
// Refusals are InvalidArgument (timestamp) or FailedPrecondition (closed).
// An exception from the handler ends only the handling of its frame, with a
// line on standard error that names the frame and what was thrown.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "landmarker/image.h"

namespace face_engine {

struct StreamFrame {
  mediapipe::Image image;
  int64_t timestamp_ms = 0;
};

class LiveStreamScheduler {
 public:
  using Handler = std::function<void(const StreamFrame&)>;

  // Starts the thread; handler runs on it, once per frame it takes.
  explicit LiveStreamScheduler(Handler handler);
  // Closes if not yet closed. Must not run on the scheduler's own thread.
  ~LiveStreamScheduler();
  LiveStreamScheduler(const LiveStreamScheduler&) = delete;
  LiveStreamScheduler& operator=(const LiveStreamScheduler&) = delete;

  // Returns at once: accepted (handled later or replaced), or refused.
  absl::Status Submit(mediapipe::Image image, int64_t timestamp_ms);

  // Refuses further frames, lets the handler finish the frame in hand and the
  // waiting one, and joins the thread; later calls do nothing. Refused with
  // FailedPrecondition from the handler itself, which would wait on itself.
  absl::Status Close();

  // Frames accepted and then replaced before they were handled.
  int64_t dropped_frames() const;

 private:
  void Work();
  void HandleGuarded(const StreamFrame& frame);
  static void ReportDroppedFrame(const StreamFrame& frame, absl::string_view what);

  Handler handler_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<StreamFrame> waiting_;
  std::optional<int64_t> last_timestamp_ms_;
  bool closed_ = false;
  int64_t dropped_frames_ = 0;
  std::thread worker_;
};

}  // namespace face_engine
