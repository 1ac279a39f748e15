// The face engine's model bundle: a .task file, a zip whose entries are stored
// uncompressed (face_detector.tflite, face_landmarks_detector.tflite, ...).
// In: a path. Out: each entry's bytes by name, held in memory for the bundle's
// life. Fails with a status naming the path (missing, unreadable, not a zip,
// a compressed entry, an entry whose bytes fail their CRC) or the entry
// (absent; the message lists what is there).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace face_engine {

class ModelBundle {
 public:
  static absl::StatusOr<ModelBundle> Open(const std::string& path);

  // Entry names in the order the archive lists them.
  std::vector<std::string> EntryNames() const { return names_; }
  bool Has(const std::string& name) const { return entries_.count(name) != 0; }
  // NotFound "No file with name: <name>. All files in the model asset bundle
  // are: <a, b>." when absent. The view lives as long as the bundle.
  absl::StatusOr<std::string_view> Entry(const std::string& name) const;

 private:
  ModelBundle() = default;

  std::vector<std::string> names_;
  std::map<std::string, std::string> entries_;
};

}  // namespace face_engine
