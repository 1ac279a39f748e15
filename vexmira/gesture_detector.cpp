#include "gesture_detector.h"

#include "data_file.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

using nlohmann::json;

namespace {

// --- loading helpers ---------------------------------------------------------

// Anything at the path counts, a folder too. A test that itself fails (a link
// loop, a folder that may not be searched) counts as absent, never as fatal.
bool definition_file_exists(const std::string& path) {
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error) {
    std::cerr << "Cannot check gesture file: " << path << ": " << error.message() << "\n";
    return false;
  }
  if (!exists) std::cerr << "File does not exist: " << path << "\n";
  return exists;
}

// Only a regular file, or a folder, which fails on its first read, is opened:
// opening a FIFO waits for a writer for ever, and a device may never end.
void refuse_special_file(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) throw std::filesystem::filesystem_error("cannot read", path, error);
  if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status)) {
    throw std::runtime_error("cannot read " + path + ": not a regular file");
  }
}

// Strict JSON: comments and trailing text are parse errors. A file that cannot
// be opened reads as empty input, which is a parse error too. A file beyond
// the bound is refused unparsed: parsing takes several times its size.
json read_definition(const std::string& path) {
  refuse_special_file(path);
  std::ifstream stream(path);
  const std::optional<std::string> text = read_at_most(stream, kMaxDataFileBytes);
  if (!text) {
    throw std::runtime_error(path + " holds more than " + std::to_string(kMaxDataFileBytes) +
                             " bytes, the most a gesture file may hold");
  }
  return json::parse(*text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

bool has_required_fields(const json& definition) {
  return definition.is_object() && definition.contains("gestureId") &&
         definition.contains("label") && definition.contains("instructions");
}

// A missing top-level key reads as null, so its typed read fails with the
// library's own type error ("... but is null").
const json& member_or_null(const json& object, const char* key) {
  static const json null_value;
  const auto found = object.find(key);
  return found != object.end() ? *found : null_value;
}

// A key a step or reset object must supply. A value that is no object gets the
// library's own type error from operator[]; a missing key gets ours.
const json& required_member(const json& object, const char* key, const char* owner) {
  if (object.is_object() && !object.contains(key)) {
    throw std::runtime_error(std::string("missing \"") + key + "\" in " + owner);
  }
  return object[key];
}

// Fractions are cut toward zero; numbers beyond a 32-bit int are refused
// instead of being converted with undefined results.
int read_signal_index(const json& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    if (!(number > -2147483649.0 && number < 2147483648.0)) {
      throw std::out_of_range("signal_index out of range: " + value.dump());
    }
  }
  return value.get<int>();
}

std::optional<Gesture::Step::ResetCondition> reset_type_from_word(const json& word) {
  if (word == "lower") return Gesture::Step::ResetCondition{Gesture::ResetType::Lower, 0};
  if (word == "higher") return Gesture::Step::ResetCondition{Gesture::ResetType::Higher, 0};
  if (word == "timeout_after_ms") {
    return Gesture::Step::ResetCondition{Gesture::ResetType::TimeoutAfterMs, 0};
  }
  return std::nullopt;
}

// One element of "instructions"; empty when its reset type is unknown, which
// drops the step but not the file.
std::optional<Gesture::Step> parse_step(const json& element) {
  Gesture::Step step{};
  step.type = required_member(element, "move_to_next_type", "a step") == "higher"
                  ? Gesture::MoveType::Higher
                  : Gesture::MoveType::Lower;
  step.value = required_member(element, "value", "a step").get<double>();
  if (element.contains("reset")) {
    const json& reset = element["reset"];
    auto condition = reset_type_from_word(required_member(reset, "type", "a reset condition"));
    if (!condition) {
      std::cerr << "Unknown reset condition type.\n";
      return std::nullopt;
    }
    condition->value = required_member(reset, "value", "a reset condition").get<double>();
    step.reset = condition;
  }
  return step;
}

// Reads the definition's keys in a fixed order, so a file with several faults
// reports the first of them.
std::unique_ptr<Gesture> build_gesture(const json& definition) {
  std::optional<int> signal_index;
  if (definition.contains("signal_index")) {
    signal_index = read_signal_index(definition["signal_index"]);
  }
  std::optional<std::string> signal_key;
  if (definition.contains("signal_key")) {
    signal_key = definition["signal_key"].get<std::string>();
  }
  std::vector<Gesture::Step> steps = GestureDetector::parse_instructions(definition["instructions"]);
  const bool take_picture = member_or_null(definition, "take_picture_at_the_end").get<bool>();
  const double max_time = member_or_null(definition, "total_recommended_max_time").get<double>();
  std::string label = definition["label"].get<std::string>();
  std::string gesture_id = definition["gestureId"].get<std::string>();
  return std::make_unique<Gesture>(std::move(gesture_id), std::move(label), max_time, take_picture,
                                   std::move(steps), signal_index, std::move(signal_key));
}

}  // namespace

GestureDetector::GestureDetector() { std::cout << "GestureDetector created.\n"; }

GestureDetector::~GestureDetector() {
  std::cout << "GestureDetector destroyed.\n";
  cleanup();
}

void GestureDetector::cleanup() { gestures.clear(); }

// Every pass dereferences each entry, so an empty pointer is not kept.
void GestureDetector::add_gesture(std::unique_ptr<Gesture> gesture) {
  if (gesture) gestures.push_back(std::move(gesture));
}

GestureDetector::AddResult GestureDetector::add_gesture_from_file(const std::string& path) {
  AddResult result;
  if (!definition_file_exists(path)) return result;
  try {
    const json definition = read_definition(path);
    if (!has_required_fields(definition)) {
      std::cerr << "Invalid gesture data: missing required fields.\n";
      return result;
    }
    std::unique_ptr<Gesture> gesture = build_gesture(definition);
    std::cout << "New gesture with size: " << gesture->get_sequence().size() << std::endl;

    result.gesture_id = gesture->get_gesture_id();
    result.label = gesture->get_label();
    result.total_recommended_max_time = gesture->get_total_recommended_max_time();
    result.take_picture_at_the_end = gesture->get_take_picture_at_the_end();
    if (definition.contains("icon_path")) {
      result.icon_path = definition["icon_path"].get<std::string>();
    }
    gestures.push_back(std::move(gesture));
    result.success = true;
  } catch (const std::exception& error) {
    std::cerr << "Error parsing gesture file: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "Error parsing gesture file: unknown error\n";
  }
  return result;
}

std::vector<Gesture::Step> GestureDetector::parse_instructions(const json& instructions) {
  std::vector<Gesture::Step> steps;
  // The library's iteration: array order, an object's values by key, nothing
  // for null, a single value once.
  for (const json& element : instructions) {
    if (std::optional<Gesture::Step> step = parse_step(element)) steps.push_back(*step);
  }
  return steps;
}

void GestureDetector::set_signal_trigger_callback(std::function<void(const std::string&)> callback) {
  signal_trigger_callback = std::move(callback);
}

// Positions, not iterators: the trigger callback runs mid-pass and may start,
// stop or reset gestures; a gesture it starts later in the collection still
// sees this map.
void GestureDetector::process_signals(const SignalMap& signals) {
  for (std::size_t position = 0; position < gestures.size(); ++position) {
    Gesture* gesture = gestures[position].get();
    if (!gesture->get_working()) continue;
    std::optional<std::string> key = gesture->get_signal_key();
    if (!key) continue;
    const auto found = signals.find(*key);
    if (found == signals.end()) continue;
    if (gesture->update(found->second, std::nullopt, std::move(key))) signal_trigger(gesture);
  }
}

void GestureDetector::process_signal(double value, int index) {
  for (std::size_t position = 0; position < gestures.size(); ++position) {
    Gesture* gesture = gestures[position].get();
    if (!gesture->get_working()) continue;
    if (gesture->update(value, index, std::nullopt)) signal_trigger(gesture);
  }
}

void GestureDetector::signal_trigger(Gesture* gesture) {
  if (!signal_trigger_callback || gesture == nullptr) return;
  signal_trigger_callback(gesture->get_label());
}

bool GestureDetector::start_all() {
  for (auto& gesture : gestures) gesture->start();
  return !gestures.empty();
}

bool GestureDetector::stop_all() {
  for (auto& gesture : gestures) gesture->stop();
  return !gestures.empty();
}

bool GestureDetector::reset_all() {
  for (auto& gesture : gestures) gesture->reset();
  return !gestures.empty();
}

bool GestureDetector::start_by_index(std::size_t index) {
  if (index >= gestures.size()) return false;
  gestures[index]->start();
  return true;
}

bool GestureDetector::stop_by_index(std::size_t index) {
  if (index >= gestures.size()) return false;
  gestures[index]->stop();
  return true;
}

bool GestureDetector::reset_by_index(std::size_t index) {
  if (index >= gestures.size()) return false;
  gestures[index]->reset();
  return true;
}

bool GestureDetector::start_by_label(const std::string& label) {
  Gesture* gesture = get_gesture_by_label(label);
  if (gesture == nullptr) return false;
  gesture->start();
  return true;
}

bool GestureDetector::stop_by_label(const std::string& label) {
  Gesture* gesture = get_gesture_by_label(label);
  if (gesture == nullptr) return false;
  gesture->stop();
  return true;
}

bool GestureDetector::reset_by_label(const std::string& label) {
  Gesture* gesture = get_gesture_by_label(label);
  if (gesture == nullptr) return false;
  gesture->reset();
  return true;
}

const std::vector<std::unique_ptr<Gesture>>& GestureDetector::get_gestures() const {
  return gestures;
}

Gesture* GestureDetector::get_gesture_by_label(const std::string& label) const {
  for (const auto& gesture : gestures) {
    if (gesture->get_label() == label) return gesture.get();
  }
  return nullptr;
}
