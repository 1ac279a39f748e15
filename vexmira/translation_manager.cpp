#include "translation_manager.h"

#include "data_file.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

constexpr char kDefaultLocale[] = "default";

// Pieces between delimiters, read as std::getline reads them: an empty piece
// before a leading or between two delimiters counts, a trailing delimiter
// adds none, and the empty text has no piece.
std::vector<std::string> split_pieces(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) pieces.push_back(piece);
  return pieces;
}

}  // namespace

TranslationManager::TranslationManager(std::string language, const std::string& locales_path)
    : locales_path(locales_path), translations_disabled(false) {
  translations = load_translations(language);
}

std::string TranslationManager::translate(const std::string& key) const {
  if (translations_disabled) return key;
  const nlohmann::json* current = &translations;
  for (const std::string& part : split_pieces(key, '.')) {
    if (!current->is_object()) return key;
    const auto member = current->find(part);
    if (member == current->end()) return key;
    current = &*member;
  }
  if (!current->is_string()) return key;
  return current->get_ref<const std::string&>();
}

nlohmann::json TranslationManager::load_translations(const std::string& language) {
  std::cout << "Loading translation from:" << language << std::endl;
  const std::vector<std::string> pieces = split_locale(language);

  // Each attempt that throws is simply the failure of that attempt.
  try {
    return load_locale_file(language);
  } catch (const std::exception&) {
  }

  if (pieces.size() >= 2) {
    try {
      return load_locale_file(pieces.front());
    } catch (const std::exception&) {
      std::cerr << "Warning, Locale Part not found: " << language << std::endl;
    }
  }

  try {
    return load_locale_file(kDefaultLocale);
  } catch (const std::exception&) {
  }

  translations_disabled = true;
  std::cerr << "Warning, Locale not found: " << language << std::endl;
  return nlohmann::json::object();
}

nlohmann::json TranslationManager::load_locale_file(const std::string& locale) {
  std::cout << "loading local file: " << locale << std::endl;
  const std::filesystem::path path = std::filesystem::path(locales_path) / (locale + ".json");
  // Only a regular file is opened: opening a FIFO would wait for a writer for
  // ever. Anything else counts as a file that is not there.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) throw std::runtime_error("Locale file not found");
  std::ifstream stream(path);
  if (!stream.is_open()) throw std::runtime_error("Locale file not found");
  // A file beyond the bound is passed over unparsed, and said so: unlike a
  // missing file it is a fault the operator has to mend.
  std::optional<std::string> text = read_at_most(stream, kMaxDataFileBytes);
  if (!text) {
    std::cerr << "Warning, Locale file " << path.string() << " holds more than "
              << kMaxDataFileBytes << " bytes and is passed over" << std::endl;
    throw std::runtime_error("Locale file too large");
  }
  // Reads the first complete value only; whatever follows it stays unread.
  std::istringstream content(std::move(*text));
  nlohmann::json document;
  content >> document;
  return document;
}

std::vector<std::string> TranslationManager::split_locale(const std::string& locale) const {
  return split_pieces(locale, '_');
}
