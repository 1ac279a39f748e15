// One facial gesture as an ordered list of steps on one signal. Each value
// fed through update() is tested against the current step's threshold; a
// passing value moves one step on, and the call that passes the last step
// answers true. A step's optional reset condition sends the gesture back to
// its first step. Time comes from a replaceable clock, by default the steady
// clock, so that a step of the wall clock neither fires a timeout nor holds it
// back. Not thread-safe: callers serialise access.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class Gesture {
 public:
  enum class MoveType : std::int32_t { Higher = 0, Lower = 1 };
  enum class ResetType : std::int32_t { Lower = 0, Higher = 1, TimeoutAfterMs = 2 };

  struct Step {
    struct ResetCondition {
      ResetType type;
      // A signal threshold for Lower and Higher, milliseconds for TimeoutAfterMs.
      double value;
    };

    MoveType type;
    double value;
    std::optional<ResetCondition> reset;
  };

  // The current time; the step machine's only source of time after construction.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Gesture(std::string gesture_id, std::string label, double total_recommended_max_time,
          bool take_picture_at_the_end, std::vector<Step> sequence,
          std::optional<int> signal_index, std::optional<std::string> signal_key);

  void start();
  void stop();
  void reset();

  // Feeds one value; true on the one call that passes the last step.
  bool update(double value, std::optional<int> index, std::optional<std::string> key);

  bool check_(double value) const;
  bool check_reset_(double value) const;

  bool get_working() const;
  std::string get_gesture_id() const;
  std::string get_label() const;
  std::optional<int> get_signal_index() const;
  std::optional<std::string> get_signal_key() const;
  double get_total_recommended_max_time() const;
  bool get_take_picture_at_the_end() const;
  const std::vector<Step>& get_sequence() const;
  std::size_t get_current_index() const;
  std::chrono::steady_clock::time_point get_start_time() const;

  // Replaces the clock (an empty one restores the steady clock); tests drive
  // the timeouts through it.
  void set_clock(Clock clock);

 private:
  std::chrono::steady_clock::time_point read_clock() const;

  bool working = false;
  std::string gesture_id;
  std::string label;
  std::optional<int> signal_index;
  std::optional<std::string> signal_key;
  double total_recommended_max_time;
  bool take_picture_at_the_end;
  std::vector<Step> sequence;
  std::size_t current_index = 0;
  std::chrono::steady_clock::time_point start_time;
  Clock clock;
};
