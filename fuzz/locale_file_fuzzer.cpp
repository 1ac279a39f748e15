// Fuzz target: arbitrary bytes as a locale file, then lookups of keys cut
// from the same bytes (dotted paths into whatever document loaded).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "translation_manager.h"

namespace {

// Keys the shipped code asks for, and keys that walk into odd places.
const char* const kFixedKeys[] = {
    "gestures.blink.label", "gestures.starting.label", "gestures", "", ".", "..",
    "gestures.", ".label", "gestures.blink.label.more", "0", "gestures.0",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string folder = fuzz_support::scratch_dir();
  fuzz_support::write_file(folder + "/xx.json", data, size);

  TranslationManager translations("xx_YY", folder);
  for (const char* key : kFixedKeys) translations.translate(key);

  // Every line of the input is a key as well.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (int lines = 0; start <= text.size() && lines < 64; ++lines) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    translations.translate(text.substr(start, stop - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
