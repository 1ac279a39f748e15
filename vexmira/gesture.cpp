#include "gesture.h"

#include <utility>

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point steady_clock_now() { return SteadyClock::now(); }

// Elapsed time as fractional milliseconds: nanosecond ticks over a million, so
// sub-millisecond differences still count.
double milliseconds_between(SteadyClock::time_point since, SteadyClock::time_point now) {
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
  return static_cast<double>(ticks.count()) / 1'000'000.0;
}

// A call reaches the gesture when its index, or else its key, names the
// gesture's own signal; either kind of name is enough.
bool names_signal(const std::optional<int>& own_index, const std::optional<std::string>& own_key,
                  const std::optional<int>& index, const std::optional<std::string>& key) {
  if (own_index && index && *own_index == *index) return true;
  return own_key && key && *own_key == *key;
}

}  // namespace

Gesture::Gesture(std::string gesture_id, std::string label, double total_recommended_max_time,
                 bool take_picture_at_the_end, std::vector<Step> sequence,
                 std::optional<int> signal_index, std::optional<std::string> signal_key)
    : gesture_id(std::move(gesture_id)),
      label(std::move(label)),
      signal_index(std::move(signal_index)),
      signal_key(std::move(signal_key)),
      total_recommended_max_time(total_recommended_max_time),
      take_picture_at_the_end(take_picture_at_the_end),
      sequence(std::move(sequence)),
      start_time(steady_clock_now()),  // a replacement clock comes only after construction
      clock(&steady_clock_now) {}

void Gesture::start() {
  reset();
  working = true;
}

void Gesture::stop() { working = false; }

void Gesture::reset() {
  current_index = 0;
  start_time = read_clock();
}

bool Gesture::update(double value, std::optional<int> index, std::optional<std::string> key) {
  if (!working || !names_signal(signal_index, signal_key, index, key)) return false;

  if (check_(value)) {
    // Timeouts of every later step count from the moment the first step passed.
    if (current_index == 0) start_time = read_clock();
    ++current_index;
    return current_index >= sequence.size();
  }
  // Tested only after the advance test failed: a value meeting both advances.
  if (check_reset_(value)) reset();
  return false;
}

bool Gesture::check_(double value) const {
  if (current_index >= sequence.size()) return false;
  const Step& step = sequence[current_index];
  switch (step.type) {
    case MoveType::Higher:
      return value > step.value;
    case MoveType::Lower:
      return value < step.value;
  }
  return false;  // a type number outside the enumeration never passes
}

bool Gesture::check_reset_(double value) const {
  if (current_index >= sequence.size()) return false;
  const std::optional<Step::ResetCondition>& condition = sequence[current_index].reset;
  if (!condition) return false;
  switch (condition->type) {
    case ResetType::Lower:
      return value < condition->value;
    case ResetType::Higher:
      return value > condition->value;
    case ResetType::TimeoutAfterMs:
      return milliseconds_between(start_time, read_clock()) > condition->value;
  }
  return false;  // a type number outside the enumeration never resets
}

bool Gesture::get_working() const { return working; }
std::string Gesture::get_gesture_id() const { return gesture_id; }
std::string Gesture::get_label() const { return label; }
std::optional<int> Gesture::get_signal_index() const { return signal_index; }
std::optional<std::string> Gesture::get_signal_key() const { return signal_key; }
double Gesture::get_total_recommended_max_time() const { return total_recommended_max_time; }
bool Gesture::get_take_picture_at_the_end() const { return take_picture_at_the_end; }
const std::vector<Gesture::Step>& Gesture::get_sequence() const { return sequence; }
std::size_t Gesture::get_current_index() const { return current_index; }
std::chrono::steady_clock::time_point Gesture::get_start_time() const { return start_time; }

void Gesture::set_clock(Clock new_clock) {
  clock = new_clock ? std::move(new_clock) : Clock(&steady_clock_now);
}

std::chrono::steady_clock::time_point Gesture::read_clock() const { return clock(); }
