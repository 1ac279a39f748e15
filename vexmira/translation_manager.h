// Instruction texts for the challenge. Built with a language such as "en_US"
// and the locales folder, it loads exactly one JSON locale file: the
// language's own, else that of the part before the first '_', else
// "default". Dotted keys ("gestures.blink.label") are then looked up in that
// one document. Nothing here fails the caller: a missing or broken file only
// writes a warning, and a key without a text translates to itself. A file of
// more than 1 MiB is passed over, with a warning naming it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class TranslationManager {
 public:
  TranslationManager(std::string language, const std::string& locales_path);

  // The text stored under the dotted key, or the key itself. Never throws.
  std::string translate(const std::string& key) const;

  // Runs the fallback chain; sets translations_disabled when no file loads.
  nlohmann::json load_translations(const std::string& language);
  // Reads one locale file; throws when it cannot be opened, is too large or
  // does not parse.
  nlohmann::json load_locale_file(const std::string& locale);
  // The pieces between '_' characters ("en_US" gives "en" and "US").
  std::vector<std::string> split_locale(const std::string& locale) const;

 private:
  std::string locales_path;
  bool translations_disabled = false;
  nlohmann::json translations = nlohmann::json::object();
};
