// Records the calls another thread makes into a test (the live-stream
// scheduler's handler, the landmarker's result callback): one entry and the
// calling thread per call. It can hold that thread inside the first call until
// the test releases it, so that frames pile up behind a busy stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace face_engine::testing {

template <typename Entry>
class CallRecorder {
 public:
  explicit CallRecorder(bool hold_first = false) : hold_first_(hold_first) {}

  // Called on the other thread; returns once the first call is released.
  void Record(Entry entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    threads_.push_back(std::this_thread::get_id());
    recorded_.notify_all();
    if (hold_first_ && entries_.size() == 1) {
      released_.wait(lock, [this] { return released_flag_; });
    }
  }

  // Waits until `count` calls have been recorded (the first one may be held).
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    recorded_.wait(lock, [&] { return entries_.size() >= count; });
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_flag_ = true;
    released_.notify_all();
  }

  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  const bool hold_first_;
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::condition_variable released_;
  bool released_flag_ = false;
  std::vector<Entry> entries_;
  std::vector<std::thread::id> threads_;
};

// One field of every entry recorded, in call order.
template <typename Entry, typename Field>
std::vector<Field> Each(CallRecorder<Entry>& recorder, Field Entry::*field) {
  std::vector<Field> values;
  for (const Entry& entry : recorder.entries()) values.push_back(entry.*field);
  return values;
}

}  // namespace face_engine::testing
