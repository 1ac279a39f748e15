/*
 * Checks that a TranslationManager built from a language and a locales folder loads exactly one
 * JSON file: the first that parses along a chain of the whole language, then its first underscore
 * piece when it has more than one, then "default". It also checks that translate walks a dotted
 * key through that file's object and otherwise gives the key back. Each test writes its files into
 * a LocalesFolder, builds the manager through load(), which captures what construction prints on
 * standard output and standard error, and compares those lines and lookups. The last tests run the
 * same code over the shipped gesture definitions and locale files in the source tree.
 */
#include "translation_manager.h"

#include "fifo_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// A fresh locales folder for each test, removed afterwards.
class LocalesFolder {
 public:
  // mkdtemp rewrites the XXXXXX of the pattern's own buffer in place and creates that folder, so
  // each object gets a folder that no other test shares.
  LocalesFolder() {
    std::string pattern = (fs::path(testing::TempDir()) / "locales_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~LocalesFolder() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copies are deleted because each copy's destructor would remove the same folder.
  LocalesFolder(const LocalesFolder&) = delete;
  LocalesFolder& operator=(const LocalesFolder&) = delete;

  void write(const std::string& file_name, const std::string& content) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any manager reads the file.
    std::ofstream(path_ / file_name) << content;
  }
  // A locale file whose one label names the file, to tell which one loaded.
  void write_marked(const std::string& locale) const {
    // For "en" this writes en.json whose blink label is "from en"; for the empty locale it writes
    // ".json", which the LeadingUnderscore case needs.
    write(locale + ".json", R"({"gestures": {"blink": {"label": "from )" + locale + R"("}}})");
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// One construction's result: the manager and the two captured streams.
struct Loaded {
  std::unique_ptr<TranslationManager> manager;
  std::string out;
  std::string err;
};

// Only the constructor runs while both streams are captured, so out and err hold exactly the lines
// that loading printed.
Loaded load(const std::string& language, const std::string& folder) {
  Loaded loaded;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  loaded.manager = std::make_unique<TranslationManager>(language, folder);
  loaded.err = testing::internal::GetCapturedStderr();
  loaded.out = testing::internal::GetCapturedStdout();
  return loaded;
}

// Every marked file translates this key; when no file loads, translate returns the key itself,
// which is why some cases expect kBlinkKey as the text.
const char kBlinkKey[] = "gestures.blink.label";

struct ChainCase {
  const char* name;
  std::string language;
  std::vector<std::string> present;  // locales with a marked file
  std::string out;
  std::string err;
  std::string blink;  // what kBlinkKey translates to
};

class FallbackChain : public testing::TestWithParam<ChainCase> {};

// Only the locales in `present` get files, so which "loading local file" lines appear and which
// marked label comes back show how far the chain went.
TEST_P(FallbackChain, LoadsTheFirstFileOfTheChainAndReportsAsItGoes) {
  const ChainCase& c = GetParam();
  LocalesFolder folder;
  for (const std::string& locale : c.present) folder.write_marked(locale);

  const Loaded loaded = load(c.language, folder.path());

  EXPECT_EQ(loaded.out, c.out);
  EXPECT_EQ(loaded.err, c.err);
  EXPECT_EQ(loaded.manager->translate(kBlinkKey), c.blink);
}

// Traced: "FirstPiece" has no en_US.json, so "en", the first of the pieces "en" and "US", is tried
// and loads; "DefaultAfterMissingPiece" also misses en.json and warns of the part before
// "default". "TrailingUnderscoreHasOnePiece" splits "en_" into the single piece "en", so no piece
// is tried and "default" loads although en.json exists. "_US" splits into "" and "US", and the
// empty piece names ".json". With "default" as language that file is tried twice. Test names come
// from ChainCase::name, so each must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Languages, FallbackChain,
    testing::Values(
        ChainCase{"OwnFile", "en_US", {"en_US", "en", "default"},
                  "Loading translation from:en_US\nloading local file: en_US\n", "",
                  "from en_US"},
        ChainCase{"FirstPiece", "en_US", {"en", "default"},
                  "Loading translation from:en_US\nloading local file: en_US\n"
                  "loading local file: en\n",
                  "", "from en"},
        ChainCase{"DefaultAfterMissingPiece", "en_US", {"default"},
                  "Loading translation from:en_US\nloading local file: en_US\n"
                  "loading local file: en\nloading local file: default\n",
                  "Warning, Locale Part not found: en_US\n", "from default"},
        ChainCase{"DefaultWithoutPieces", "fr", {"default"},
                  "Loading translation from:fr\nloading local file: fr\n"
                  "loading local file: default\n",
                  "", "from default"},
        ChainCase{"NothingLoads", "en_US", {},
                  "Loading translation from:en_US\nloading local file: en_US\n"
                  "loading local file: en\nloading local file: default\n",
                  "Warning, Locale Part not found: en_US\nWarning, Locale not found: en_US\n",
                  kBlinkKey},
        ChainCase{"TrailingUnderscoreHasOnePiece", "en_", {"en", "default"},
                  "Loading translation from:en_\nloading local file: en_\n"
                  "loading local file: default\n",
                  "", "from default"},
        ChainCase{"LeadingUnderscoreTriesTheEmptyName", "_US", {"", "default"},
                  "Loading translation from:_US\nloading local file: _US\n"
                  "loading local file: \n",
                  "", "from "},
        ChainCase{"EmptyLanguage", "", {"default"},
                  "Loading translation from:\nloading local file: \n"
                  "loading local file: default\n",
                  "", "from default"},
        ChainCase{"DefaultIsTriedTwice", "default", {},
                  "Loading translation from:default\nloading local file: default\n"
                  "loading local file: default\n",
                  "Warning, Locale not found: default\n", kBlinkKey}),
    [](const testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

TEST(TranslationManagerTest, FolderWithTrailingSlashReachesTheSameFiles) {
  LocalesFolder folder;
  folder.write_marked("en");
  // The added slash must still lead to en.json, with nothing on standard error.
  const Loaded loaded = load("en", folder.path() + "/");
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.manager->translate(kBlinkKey), "from en");
}

TEST(TranslationManagerTest, UnparsableFilesArePassedOverLikeMissingOnes) {
  LocalesFolder folder;
  // A truncated document, one that opens with a comment and an empty file all fail to parse, so
  // every link of the chain counts as missing and both warnings appear.
  folder.write("en_US.json", R"({"gestures": )");                          // truncated
  folder.write("en.json", "// comment\n" R"({"gestures": {}})");          // comment
  folder.write("default.json", "");                                        // empty
  const Loaded loaded = load("en_US", folder.path());
  EXPECT_EQ(loaded.err,
            "Warning, Locale Part not found: en_US\nWarning, Locale not found: en_US\n");
  EXPECT_EQ(loaded.manager->translate(kBlinkKey), kBlinkKey);
}

// A locale file of more than 1 MiB is passed over unparsed, and said so by
// name; one of exactly 1 MiB loads.
TEST(TranslationManagerTest, FileBeyondOneMebibyteIsPassedOverByName) {
  // 1 << 20 = 1048576; padding the document with spaces up to that length keeps it valid JSON,
  // since whitespace may follow the value.
  constexpr std::size_t kBound = 1 << 20;
  std::string text = R"({"gestures": {"blink": {"label": "from en"}}})";
  text.resize(kBound, ' ');
  LocalesFolder folder;
  folder.write("en.json", text);
  folder.write_marked("default");
  Loaded loaded = load("en", folder.path());
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.manager->translate(kBlinkKey), "from en");

  // One more space makes 1048577 bytes: the stdout lines show en.json is still named in the chain,
  // yet "default" is what loads, and the warning names the full path.
  folder.write("en.json", text + " ");
  loaded = load("en", folder.path());
  const std::string path = (fs::path(folder.path()) / "en.json").string();
  EXPECT_EQ(loaded.err, "Warning, Locale file " + path +
                            " holds more than 1048576 bytes and is passed over\n");
  EXPECT_EQ(loaded.out,
            "Loading translation from:en\nloading local file: en\nloading local file: default\n");
  EXPECT_EQ(loaded.manager->translate(kBlinkKey), "from default");
}

TEST(TranslationManagerTest, FolderAtTheFilePathIsPassedOver) {
  LocalesFolder folder;
  // A folder named en.json is passed over silently, err stays empty, and the chain goes on to
  // "default".
  fs::create_directory(fs::path(folder.path()) / "en.json");
  folder.write_marked("default");
  const Loaded loaded = load("en", folder.path());
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.manager->translate(kBlinkKey), "from default");
}

// Opening a FIFO would wait for a writer for ever and hang the start-up.
TEST(TranslationManagerTest, FifoAtTheFilePathIsPassedOverUnopened) {
  LocalesFolder folder;
  const std::string fifo = (fs::path(folder.path()) / "en.json").string();
  fifo_support::make_fifo(fifo);
  folder.write_marked("default");
  // The load must not hang; the stdout lines show en.json was still named before "default" loaded,
  // with no warning.
  const auto run = fifo_support::run_beside_fifo(fifo, [&] { return load("en", folder.path()); });
  EXPECT_FALSE(run.hung);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.out,
            "Loading translation from:en\nloading local file: en\nloading local file: default\n");
  EXPECT_EQ(run.result.manager->translate(kBlinkKey), "from default");
}

TEST(TranslationManagerTest, TextAfterTheFirstValueIsNotRead) {
  LocalesFolder folder;
  // Parsing stops after the first complete value, so the unparsable tail causes no warning and
  // "Blink" is used rather than the default file.
  folder.write("en.json", R"({"gestures": {"blink": {"label": "Blink"}}} trailing {not json)");
  folder.write_marked("default");
  const Loaded loaded = load("en", folder.path());
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.manager->translate(kBlinkKey), "Blink");
}

TEST(TranslationManagerTest, AnyJsonValueEndsTheChainAndTranslatesNothing) {
  // Each of these parses, so the chain stops at en.json and "default" is never tried, yet without
  // a top-level object no key resolves and the key itself comes back.
  for (const std::string document : {"[1, 2]", "42", "null", "\"text\""}) {
    SCOPED_TRACE(document);
    LocalesFolder folder;
    folder.write("en.json", document);
    folder.write_marked("default");
    const Loaded loaded = load("en", folder.path());
    EXPECT_EQ(loaded.out, "Loading translation from:en\nloading local file: en\n");
    EXPECT_EQ(loaded.manager->translate(kBlinkKey), kBlinkKey);
  }
}

TEST(TranslationManagerTest, FilesAreNeverMerged) {
  LocalesFolder folder;
  // Only en_US.json loads, so blink, present only in default.json, stays untranslated.
  folder.write("en_US.json", R"({"gestures": {"smile": {"label": "Smile"}}})");
  folder.write_marked("default");
  const Loaded loaded = load("en_US", folder.path());
  EXPECT_EQ(loaded.manager->translate("gestures.smile.label"), "Smile");
  EXPECT_EQ(loaded.manager->translate(kBlinkKey), kBlinkKey);
}

TEST(TranslationManagerTest, LookupReturnsStringsAndOtherwiseTheKey) {
  LocalesFolder folder;
  folder.write("en.json", R"({
    "gestures": {
      "blink": {"label": "Blink your eyes"},
      "empty": {"label": ""},
      "lines": {"label": "Get\nready"},
      "number": {"label": 3},
      "flag": {"label": true},
      "nothing": {"label": null},
      "list": {"label": ["a"]},
      "object": {"label": {"text": "a"}},
      "": {"label": "unnamed"},
      "text": "not an object"
    },
    "Gestures": {"blink": {"label": "wrong case"}}
  })");
  const Loaded loaded = load("en", folder.path());
  const TranslationManager& manager = *loaded.manager;

  // Only string values count: numbers, booleans, null, arrays, objects, a path through a string
  // and a member differing in case all give the key back. Keys split at dots, a trailing dot adds
  // nothing and two dots name the member "".
  const std::map<std::string, std::string> expected = {
      {"gestures.blink.label", "Blink your eyes"},
      {"gestures.blink.label.", "Blink your eyes"},  // a trailing dot adds no part
      {"gestures.empty.label", ""},
      {"gestures.lines.label", "Get\nready"},
      {"gestures..label", "unnamed"},  // two dots name the empty member
      {"gestures.number.label", "gestures.number.label"},
      {"gestures.flag.label", "gestures.flag.label"},
      {"gestures.nothing.label", "gestures.nothing.label"},
      {"gestures.list.label", "gestures.list.label"},
      {"gestures.object.label", "gestures.object.label"},
      {"gestures.blink", "gestures.blink"},
      {"gestures.missing.label", "gestures.missing.label"},
      {"gestures.text.label", "gestures.text.label"},  // path runs through a string
      {"gestures.BLINK.label", "gestures.BLINK.label"},
      {"", ""},  // no parts: the root is an object, not a string
  };
  // The key is streamed into the failure message, so a failing entry names itself.
  for (const auto& [key, text] : expected) EXPECT_EQ(manager.translate(key), text) << key;
  // Lookups never insert what they looked for.
  EXPECT_EQ(manager.translate("gestures.missing.label"), "gestures.missing.label");
}

TEST(TranslationManagerTest, SplitLocaleReadsPiecesBetweenUnderscores) {
  LocalesFolder folder;
  // The folder is empty; construction only provides an instance to call split_locale on, and its
  // printed lines are captured and ignored.
  const Loaded loaded = load("en", folder.path());
  using Pieces = std::vector<std::string>;
  // Pieces are the text between underscores: a leading or inner empty piece is kept, a trailing
  // one dropped, and "" gives none, which is what the chain cases "_US" and "en_" rely on.
  const std::map<std::string, Pieces> expected = {
      {"en_US", {"en", "US"}},
      {"en_US_POSIX", {"en", "US", "POSIX"}},
      {"en_", {"en"}},
      {"_US", {"", "US"}},
      {"en__US", {"en", "", "US"}},
      {"en", {"en"}},
      {"", {}},
  };
  for (const auto& [locale, pieces] : expected) {
    EXPECT_EQ(loaded.manager->split_locale(locale), pieces) << locale;
  }
}

TEST(TranslationManagerTest, LoadLocaleFileThrowsForAMissingFile) {
  LocalesFolder folder;
  Loaded loaded = load("en", folder.path());
  // Standard output is captured again, since load_locale_file prints its "loading local file" line
  // before it throws.
  testing::internal::CaptureStdout();
  try {
    loaded.manager->load_locale_file("fr");
    // Reached only when the call returns normally.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Locale file not found");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "loading local file: fr\n");
}

// --- shipped locale files ---------------------------------------------------

const fs::path kShippedGestures = fs::path(VEXMIRA_SOURCE_ROOT) / "gestures";

// Every ID the service asks a text for: the shipped gestures and the three
// fixed entries of the challenge.
std::vector<std::string> shipped_gesture_ids() {
  // Each .json file directly in the gestures folder adds its gestureId; at() throws if a file
  // lacks that member, which fails the calling test.
  std::vector<std::string> ids = {"notAlive", "starting", "youarealive"};
  for (const fs::directory_entry& entry : fs::directory_iterator(kShippedGestures)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream stream(entry.path());
    ids.push_back(nlohmann::json::parse(stream).at("gestureId").get<std::string>());
  }
  return ids;
}

// The overlay's Hershey font has glyphs for printable ASCII only.
bool printable_ascii(const std::string& text) {
  // Only bytes 0x20 through 0x7e and newline pass; where char is signed, a UTF-8 byte such as 0xc3
  // is negative and fails the first comparison, so accented letters are caught.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\n'; });
}

TEST(ShippedLocalesTest, EveryLocaleTranslatesEveryShippedId) {
  const std::vector<std::string> ids = shipped_gesture_ids();
  // More than the three fixed IDs proves at least one gesture file was found.
  ASSERT_GT(ids.size(), 3u) << "no gesture definition files in " << kShippedGestures;
  const fs::path locales = kShippedGestures / "locales";
  ASSERT_TRUE(fs::exists(locales / "default.json"));
  ASSERT_TRUE(fs::exists(locales / "en.json"));

  int locale_count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(locales)) {
    if (entry.path().extension() != ".json") continue;
    const std::string language = entry.path().stem().string();
    SCOPED_TRACE(language);
    ++locale_count;
    // Each locale file must load as itself: exactly two stdout lines naming only that locale, and
    // no warnings.
    const Loaded loaded = load(language, locales.string());
    EXPECT_EQ(loaded.out, "Loading translation from:" + language +
                              "\nloading local file: " + language + "\n");
    EXPECT_EQ(loaded.err, "");
    for (const std::string& id : ids) {
      const std::string key = "gestures." + id + ".label";
      const std::string text = loaded.manager->translate(key);
      // A text equal to the key means the lookup failed.
      EXPECT_NE(text, key);
      EXPECT_FALSE(text.empty()) << key;
      EXPECT_TRUE(printable_ascii(text)) << key << ": " << text;
    }
  }
  // At least three locale files must have been checked.
  EXPECT_GE(locale_count, 3);
}

TEST(ShippedLocalesTest, RegionalLanguageFallsBackToItsLanguage) {
  // The de_AT chain must load without any warning and give this label for smile.
  const Loaded loaded = load("de_AT", (kShippedGestures / "locales").string());
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.manager->translate("gestures.smile.label"), "Laecheln Sie");
}

}  // namespace
