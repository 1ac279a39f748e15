// Owns the loaded gestures, hands signal values to those that are working and
// reports each completed gesture, by its label, to one trigger callback. Also
// loads gestures from their JSON definition files. Takes no lock: callers
// serialise every call, and the trigger callback may call back in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gesture.h"
#include "signal_map.h"

class GestureDetector {
 public:
  // The outcome of loading one gesture definition file.
  struct AddResult {
    bool success = false;
    std::string gesture_id;
    std::string label;
    std::string icon_path;
    double total_recommended_max_time = 0;
    bool take_picture_at_the_end = false;
  };

  GestureDetector();
  ~GestureDetector();
  GestureDetector(const GestureDetector&) = delete;
  GestureDetector& operator=(const GestureDetector&) = delete;

  void cleanup();
  void add_gesture(std::unique_ptr<Gesture> gesture);
  AddResult add_gesture_from_file(const std::string& path);
  static std::vector<Gesture::Step> parse_instructions(const nlohmann::json& instructions);

  void set_signal_trigger_callback(std::function<void(const std::string&)> callback);
  void process_signals(const SignalMap& signals);
  void process_signal(double value, int index);
  void signal_trigger(Gesture* gesture);

  bool start_all();
  bool stop_all();
  bool reset_all();
  bool start_by_index(std::size_t index);
  bool stop_by_index(std::size_t index);
  bool reset_by_index(std::size_t index);
  bool start_by_label(const std::string& label);
  bool stop_by_label(const std::string& label);
  bool reset_by_label(const std::string& label);

  const std::vector<std::unique_ptr<Gesture>>& get_gestures() const;
  Gesture* get_gesture_by_label(const std::string& label) const;

 private:
  std::vector<std::unique_ptr<Gesture>> gestures;
  std::function<void(const std::string&)> signal_trigger_callback;
};
