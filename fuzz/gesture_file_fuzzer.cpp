// Fuzz target: arbitrary bytes as a gesture definition file. A file that
// loads is then driven with signal values, so that hostile step lists reach
// the step machine too.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "gesture_detector.h"

namespace {

// The signal the definition names, when it names one by key.
std::string signal_key_of(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_object() && doc.contains("signal_key") && doc["signal_key"].is_string())
    return doc["signal_key"].get<std::string>();
  return {};
}

void drive(GestureDetector& detector, const std::string& key) {
  static const double kValues[] = {0.0, 1.0, 0.0, 0.5, -1.0, 1e300, 0.0, 1.0};
  for (const double value : kValues) {
    if (!key.empty()) detector.process_signals(SignalMap{{key, value}});
    for (int index = -1; index < 3; ++index) detector.process_signal(value, index);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz_support::scratch_dir() + "/gesture.json";
  fuzz_support::write_file(path, data, size);

  GestureDetector detector;
  int triggers = 0;
  detector.set_signal_trigger_callback([&triggers](const std::string&) { ++triggers; });
  const GestureDetector::AddResult result = detector.add_gesture_from_file(path);
  if (result.success) {
    drive(detector, signal_key_of(data, size));
    detector.reset_by_label(result.label);
    drive(detector, signal_key_of(data, size));
  }
  return 0;
}
