// Loading gesture definition files: what loads, and the exact message for
// every kind of file that does not.
#include "gesture_detector.h"

#include "fifo_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using MoveType = Gesture::MoveType;
using ResetType = Gesture::ResetType;

const std::string kParseError = "Error parsing gesture file: ";
const std::string kMissingFields = "Invalid gesture data: missing required fields.\n";
const std::string kUnknownReset = "Unknown reset condition type.\n";

json valid_definition() {
  return json::parse(R"({
    "gestureId": "blink",
    "label": "blink label",
    "signal_key": "eyeBlinkLeft",
    "instructions": [
      {"move_to_next_type": "higher", "value": 0.5,
       "reset": {"type": "timeout_after_ms", "value": 3000}},
      {"move_to_next_type": "lower", "value": 0.2}
    ],
    "take_picture_at_the_end": true,
    "total_recommended_max_time": 9000,
    "icon_path": "gestures/icons/blink.png"
  })");
}

struct Outcome {
  GestureDetector::AddResult result;
  std::string out;
  std::string err;
};

// Each test gets a folder of its own for its definition files.
class Loader : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    folder = fs::temp_directory_path() /
             ("vexmira-loader-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(folder / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(folder, ignored);
  }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string write(const std::string& name, const char* text) {
    return write(name, std::string(text));
  }
  std::string write(const std::string& name, const json& definition) {
    return write(name, definition.dump(2));
  }
  Outcome load(const std::string& path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome outcome{detector.add_gesture_from_file(path), "", ""};
    outcome.err = testing::internal::GetCapturedStderr();
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
  }
  Outcome load_definition(const json& definition) { return load(write("gesture.json", definition)); }
  const Gesture& last() const { return *detector.get_gestures().back(); }

  // Every failed load leaves the result as it started and the detector as it was.
  void expect_failure(const Outcome& outcome, const std::string& err) {
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(outcome.result.success);
    EXPECT_EQ(outcome.result.gesture_id, "");
    EXPECT_EQ(outcome.result.label, "");
    EXPECT_EQ(outcome.result.icon_path, "");
    EXPECT_EQ(outcome.result.total_recommended_max_time, 0);
    EXPECT_FALSE(outcome.result.take_picture_at_the_end);
    EXPECT_TRUE(detector.get_gestures().empty());
  }

  fs::path folder;
  GestureDetector detector;
};

// --- files that are not strict JSON -----------------------------------------

struct TextCase {
  const char* name;
  const char* text;
  const char* error;
};
void PrintTo(const TextCase& row, std::ostream* out) { *out << row.name; }

class LoaderText : public Loader, public testing::WithParamInterface<TextCase> {};

TEST_P(LoaderText, FailsWithTheLibrarysParseError) {
  expect_failure(load(write("text.json", GetParam().text)), kParseError + GetParam().error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoaderText,
    testing::Values(
        TextCase{"Empty", "",
                 "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
                 "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        TextCase{"OnlyBlanks", " \n\t ",
                 "[json.exception.parse_error.101] parse error at line 2, column 3: syntax error "
                 "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        TextCase{"CommentAfterObject", "{\"a\":1} // c",
                 "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error "
                 "while parsing value - invalid literal; last read: '1} /'; expected end of input"},
        TextCase{"CommentInsideObject", "{/* c */\"a\":1}",
                 "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
                 "while parsing object key - invalid literal; last read: '{/'; expected string "
                 "literal"},
        TextCase{"TextAfterObject", "{\"a\":1} x",
                 "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error "
                 "while parsing value - invalid literal; last read: '1} x'; expected end of input"},
        TextCase{"TwoObjects", "{}{}",
                 "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error "
                 "while parsing value - unexpected '{'; expected end of input"},
        TextCase{"TrailingComma", "{\"gestureId\":\"a\",\n \"label\":\"b\" ,}",
                 "[json.exception.parse_error.101] parse error at line 2, column 15: syntax error "
                 "while parsing object key - unexpected '}'; expected string literal"},
        TextCase{"Truncated", "{\"gestureId\": \"bl",
                 "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error "
                 "while parsing value - invalid string: missing closing quote; last read: "
                 "'\"bl'"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// --- definitions with a missing or mistyped key -----------------------------

struct EditCase {
  const char* name;
  std::function<void(json&)> edit;
  std::string error;  // the whole of standard error
};
void PrintTo(const EditCase& row, std::ostream* out) { *out << row.name; }

std::string type_error(int number, const std::string& text) {
  return kParseError + "[json.exception.type_error." + std::to_string(number) + "] " + text + "\n";
}
json& step(json& definition, std::size_t position) { return definition["instructions"][position]; }

class LoaderEdit : public Loader, public testing::WithParamInterface<EditCase> {};

TEST_P(LoaderEdit, FailsWithExactMessage) {
  json definition = valid_definition();
  GetParam().edit(definition);
  expect_failure(load_definition(definition), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Definitions, LoaderEdit,
    testing::Values(
        EditCase{"WholeValueArray", [](json& d) { d = json::array({d}); }, kMissingFields},
        EditCase{"WholeValueString", [](json& d) { d = "blink"; }, kMissingFields},
        EditCase{"WholeValueNumber", [](json& d) { d = 3; }, kMissingFields},
        EditCase{"WholeValueNull", [](json& d) { d = nullptr; }, kMissingFields},
        EditCase{"NoGestureId", [](json& d) { d.erase("gestureId"); }, kMissingFields},
        EditCase{"NoLabel", [](json& d) { d.erase("label"); }, kMissingFields},
        EditCase{"NoInstructions", [](json& d) { d.erase("instructions"); }, kMissingFields},
        EditCase{"GestureIdInOtherCase",
                 [](json& d) { d["gestureID"] = d["gestureId"]; d.erase("gestureId"); },
                 kMissingFields},
        EditCase{"LabelInOtherCase",
                 [](json& d) { d["Label"] = d["label"]; d.erase("label"); }, kMissingFields},
        EditCase{"NoTakePicture", [](json& d) { d.erase("take_picture_at_the_end"); },
                 type_error(302, "type must be boolean, but is null")},
        EditCase{"TakePictureAsNumber", [](json& d) { d["take_picture_at_the_end"] = 1; },
                 type_error(302, "type must be boolean, but is number")},
        EditCase{"TakePictureAsZero", [](json& d) { d["take_picture_at_the_end"] = 0; },
                 type_error(302, "type must be boolean, but is number")},
        EditCase{"NoTimeLimit", [](json& d) { d.erase("total_recommended_max_time"); },
                 type_error(302, "type must be number, but is null")},
        EditCase{"TimeLimitAsString", [](json& d) { d["total_recommended_max_time"] = "9000"; },
                 type_error(302, "type must be number, but is string")},
        EditCase{"TimeLimitAsTrue", [](json& d) { d["total_recommended_max_time"] = true; },
                 type_error(302, "type must be number, but is boolean")},
        EditCase{"LabelAsNumber", [](json& d) { d["label"] = 5; },
                 type_error(302, "type must be string, but is number")},
        EditCase{"LabelNull", [](json& d) { d["label"] = nullptr; },
                 type_error(302, "type must be string, but is null")},
        EditCase{"GestureIdAsArray", [](json& d) { d["gestureId"] = json::array(); },
                 type_error(302, "type must be string, but is array")},
        EditCase{"SignalKeyAsNumber", [](json& d) { d["signal_key"] = 9; },
                 type_error(302, "type must be string, but is number")},
        EditCase{"SignalIndexAsString", [](json& d) { d["signal_index"] = "2"; },
                 type_error(302, "type must be number, but is string")},
        EditCase{"SignalIndexBeyondInt", [](json& d) { d["signal_index"] = 3e10; },
                 kParseError + "signal_index out of range: 30000000000.0\n"},
        EditCase{"SignalIndexBeyondIntNegative",
                 [](json& d) { d["signal_index"] = -2147483649LL; },
                 kParseError + "signal_index out of range: -2147483649\n"},
        EditCase{"FirstFaultWins",
                 [](json& d) { d.erase("take_picture_at_the_end"); d["label"] = 5; },
                 type_error(302, "type must be boolean, but is null")},
        EditCase{"StepAsNumber", [](json& d) { step(d, 1) = 7; },
                 type_error(305, "cannot use operator[] with a string argument with number")},
        EditCase{"StepAsArray", [](json& d) { step(d, 1) = json::array({1}); },
                 type_error(305, "cannot use operator[] with a string argument with array")},
        EditCase{"InstructionsAsString", [](json& d) { d["instructions"] = "rise"; },
                 type_error(305, "cannot use operator[] with a string argument with string")},
        EditCase{"InstructionsAsNumber", [](json& d) { d["instructions"] = 2; },
                 type_error(305, "cannot use operator[] with a string argument with number")},
        EditCase{"InstructionsAsBoolean", [](json& d) { d["instructions"] = true; },
                 type_error(305, "cannot use operator[] with a string argument with boolean")},
        EditCase{"ResetNull", [](json& d) { step(d, 0)["reset"] = nullptr; },
                 type_error(305, "cannot use operator[] with a string argument with null")},
        EditCase{"ResetAsString", [](json& d) { step(d, 0)["reset"] = "lower"; },
                 type_error(305, "cannot use operator[] with a string argument with string")},
        EditCase{"StepValueAsString", [](json& d) { step(d, 1)["value"] = "0.2"; },
                 type_error(302, "type must be number, but is string")},
        EditCase{"StepValueNull", [](json& d) { step(d, 1)["value"] = nullptr; },
                 type_error(302, "type must be number, but is null")},
        EditCase{"ResetValueAsBoolean", [](json& d) { step(d, 0)["reset"]["value"] = false; },
                 type_error(302, "type must be number, but is boolean")},
        EditCase{"StepValueReadBeforeUnknownReset",
                 [](json& d) {
                   step(d, 0)["reset"]["type"] = "timeout";
                   step(d, 0)["value"] = "0.5";
                 },
                 type_error(302, "type must be number, but is string")},
        EditCase{"StepWithoutMoveType", [](json& d) { step(d, 1).erase("move_to_next_type"); },
                 kParseError + "missing \"move_to_next_type\" in a step\n"},
        EditCase{"StepWithoutValue", [](json& d) { step(d, 1).erase("value"); },
                 kParseError + "missing \"value\" in a step\n"},
        EditCase{"EmptyReset", [](json& d) { step(d, 0)["reset"] = json::object(); },
                 kParseError + "missing \"type\" in a reset condition\n"},
        EditCase{"KnownResetWithoutValue",
                 [](json& d) { step(d, 0)["reset"] = {{"type", "lower"}}; },
                 kParseError + "missing \"value\" in a reset condition\n"}),
    [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// --- what loads ---------------------------------------------------------------

TEST_F(Loader, ValidFileLoadsIdleGestureWithItsSteps) {
  const Outcome outcome = load_definition(valid_definition());
  EXPECT_EQ(outcome.out, "New gesture with size: 2\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(outcome.result.success);
  EXPECT_EQ(outcome.result.gesture_id, "blink");
  EXPECT_EQ(outcome.result.label, "blink label");
  EXPECT_EQ(outcome.result.icon_path, "gestures/icons/blink.png");
  EXPECT_EQ(outcome.result.total_recommended_max_time, 9000);
  EXPECT_TRUE(outcome.result.take_picture_at_the_end);

  ASSERT_EQ(detector.get_gestures().size(), 1u);
  const Gesture& gesture = last();
  EXPECT_FALSE(gesture.get_working());
  EXPECT_EQ(gesture.get_current_index(), 0u);
  EXPECT_EQ(gesture.get_signal_key(), "eyeBlinkLeft");
  EXPECT_EQ(gesture.get_signal_index(), std::nullopt);
  const std::vector<Gesture::Step>& steps = gesture.get_sequence();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].type, MoveType::Higher);
  EXPECT_EQ(steps[0].value, 0.5);
  ASSERT_TRUE(steps[0].reset.has_value());
  EXPECT_EQ(steps[0].reset->type, ResetType::TimeoutAfterMs);
  EXPECT_EQ(steps[0].reset->value, 3000);
  EXPECT_EQ(steps[1].type, MoveType::Lower);
  EXPECT_EQ(steps[1].value, 0.2);
  EXPECT_FALSE(steps[1].reset.has_value());
}

TEST_F(Loader, OptionalKeysMayBeMissingAndExtraKeysAreIgnored) {
  json definition = valid_definition();
  definition.erase("icon_path");
  definition.erase("signal_key");
  definition["description"] = "blink once";
  step(definition, 0)["note"] = {1, 2};
  step(definition, 0)["reset"]["why"] = nullptr;
  const Outcome outcome = load_definition(definition);
  EXPECT_TRUE(outcome.result.success);
  EXPECT_EQ(outcome.result.icon_path, "");
  EXPECT_EQ(last().get_signal_key(), std::nullopt);
  EXPECT_EQ(last().get_sequence().size(), 2u);
}

TEST_F(Loader, EmptyInstructionsLoadAGestureWithoutSteps) {
  for (const json& instructions : {json::array(), json::object(), json(nullptr)}) {
    json definition = valid_definition();
    definition["instructions"] = instructions;
    const Outcome outcome = load_definition(definition);
    EXPECT_TRUE(outcome.result.success) << instructions;
    EXPECT_EQ(outcome.out, "New gesture with size: 0\n") << instructions;
    EXPECT_TRUE(last().get_sequence().empty());
  }
  EXPECT_EQ(detector.get_gestures().size(), 3u);
}

TEST_F(Loader, InstructionsObjectGivesStepsInKeyOrder) {
  const std::string text = R"({"gestureId": "a", "label": "b", "take_picture_at_the_end": false,
    "total_recommended_max_time": 1, "instructions": {
      "b": {"move_to_next_type": "higher", "value": 2},
      "B": {"move_to_next_type": "higher", "value": 1},
      "a": {"move_to_next_type": "higher", "value": 3}}})";
  ASSERT_TRUE(load(write("object.json", text)).result.success);
  std::vector<double> values;
  for (const Gesture::Step& s : last().get_sequence()) values.push_back(s.value);
  EXPECT_EQ(values, (std::vector<double>{1, 3, 2}));
}

TEST_F(Loader, TimeLimitInAnyNumberForm) {
  for (const char* written : {"8000", "8000.0", "8e3", "8.0E+3"}) {
    const std::string text = std::string(R"({"gestureId": "a", "label": "b", "instructions": [],
        "take_picture_at_the_end": false, "total_recommended_max_time": )") + written + "}";
    const Outcome outcome = load(write("time.json", text));
    EXPECT_TRUE(outcome.result.success) << written;
    EXPECT_EQ(outcome.result.total_recommended_max_time, 8000.0) << written;
  }
}

TEST_F(Loader, SignalIndexIsCutTowardZeroOrTakenFromABoolean) {
  const std::vector<std::pair<json, int>> cases = {
      {2.9, 2}, {-2.9, -2}, {true, 1}, {false, 0}, {2147483647, 2147483647}, {-2147483648LL, -2147483648}};
  for (const auto& [written, index] : cases) {
    json definition = valid_definition();
    definition["signal_index"] = written;
    ASSERT_TRUE(load_definition(definition).result.success) << written;
    EXPECT_EQ(last().get_signal_index(), index) << written;
  }
}

TEST_F(Loader, OnlyTheWordHigherMovesUp) {
  const std::vector<std::pair<json, MoveType>> cases = {
      {"higher", MoveType::Higher}, {"Higher", MoveType::Lower}, {"up", MoveType::Lower},
      {"lower", MoveType::Lower},   {0, MoveType::Lower},        {nullptr, MoveType::Lower}};
  for (const auto& [word, type] : cases) {
    json definition = valid_definition();
    step(definition, 0)["move_to_next_type"] = word;
    ASSERT_TRUE(load_definition(definition).result.success) << word;
    EXPECT_EQ(last().get_sequence()[0].type, type) << word;
  }
}

TEST_F(Loader, ResetWordsGiveTheirTypes) {
  const std::vector<std::pair<std::string, ResetType>> cases = {
      {"lower", ResetType::Lower}, {"higher", ResetType::Higher},
      {"timeout_after_ms", ResetType::TimeoutAfterMs}};
  for (const auto& [word, type] : cases) {
    json definition = valid_definition();
    step(definition, 0)["reset"] = {{"type", word}, {"value", 0.25}};
    ASSERT_TRUE(load_definition(definition).result.success) << word;
    ASSERT_TRUE(last().get_sequence()[0].reset.has_value());
    EXPECT_EQ(last().get_sequence()[0].reset->type, type) << word;
    EXPECT_EQ(last().get_sequence()[0].reset->value, 0.25) << word;
  }
}

TEST_F(Loader, UnknownResetTypeDropsOnlyItsStep) {
  json definition = valid_definition();
  definition["instructions"] = json::parse(R"([
    {"move_to_next_type": "higher", "value": 0.1},
    {"move_to_next_type": "higher", "value": 0.2, "reset": {"type": "Lower", "value": 0.1}},
    {"move_to_next_type": "lower", "value": 0.3, "reset": {"type": "lower", "value": 0.05}}
  ])");
  const Outcome outcome = load_definition(definition);
  EXPECT_TRUE(outcome.result.success);
  EXPECT_EQ(outcome.err, kUnknownReset);
  EXPECT_EQ(outcome.out, "New gesture with size: 2\n");
  const std::vector<Gesture::Step>& steps = last().get_sequence();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].value, 0.1);
  EXPECT_EQ(steps[1].value, 0.3);
}

// A reset with an unknown type needs no value: the step goes before it is read.
TEST_F(Loader, EveryStepDroppedStillLoads) {
  json definition = valid_definition();
  step(definition, 0)["reset"] = {{"type", "timeout"}};
  step(definition, 1)["reset"] = {{"type", 3}, {"value", 1}};
  const Outcome outcome = load_definition(definition);
  EXPECT_TRUE(outcome.result.success);
  EXPECT_EQ(outcome.err, kUnknownReset + kUnknownReset);
  EXPECT_EQ(outcome.out, "New gesture with size: 0\n");
  EXPECT_TRUE(last().get_sequence().empty());
}

// The gesture is built and announced before the icon path is read, so the
// result carries its fields, but the detector never receives it.
TEST_F(Loader, MistypedIconPathFailsAfterTheGestureWasBuilt) {
  for (const json& icon : {json(nullptr), json(4)}) {
    json definition = valid_definition();
    definition["icon_path"] = icon;
    const Outcome outcome = load_definition(definition);
    EXPECT_EQ(outcome.out, "New gesture with size: 2\n");
    EXPECT_EQ(outcome.err, type_error(302, std::string("type must be string, but is ") +
                                               (icon.is_null() ? "null" : "number")));
    EXPECT_FALSE(outcome.result.success);
    EXPECT_EQ(outcome.result.gesture_id, "blink");
    EXPECT_EQ(outcome.result.label, "blink label");
    EXPECT_EQ(outcome.result.total_recommended_max_time, 9000);
    EXPECT_TRUE(outcome.result.take_picture_at_the_end);
    EXPECT_EQ(outcome.result.icon_path, "");
    EXPECT_TRUE(detector.get_gestures().empty());
  }
}

TEST_F(Loader, DetectorHoldsExactlyTheLoadedFilesInOrder) {
  json first = valid_definition();
  json broken = valid_definition();
  broken.erase("total_recommended_max_time");
  json second = valid_definition();
  second["gestureId"] = "blink2";

  EXPECT_TRUE(load(write("1.json", first)).result.success);
  EXPECT_FALSE(load(write("2.json", broken)).result.success);
  EXPECT_FALSE(load(write("3.json", "[")).result.success);
  EXPECT_TRUE(load(write("4.json", second)).result.success);

  ASSERT_EQ(detector.get_gestures().size(), 2u);
  EXPECT_EQ(detector.get_gestures()[0]->get_gesture_id(), "blink");
  EXPECT_EQ(detector.get_gestures()[1]->get_gesture_id(), "blink2");
  EXPECT_EQ(detector.get_gesture_by_label("blink label"), detector.get_gestures()[0].get());
}

// Parsing takes several times a file's size: a file of more than 1 MiB is
// refused unparsed, one of exactly 1 MiB loads.
TEST_F(Loader, FileBeyondOneMebibyteIsRefusedByName) {
  constexpr std::size_t kBound = 1 << 20;
  std::string text = valid_definition().dump();
  text.resize(kBound, ' ');
  EXPECT_TRUE(load(write("largest.json", text)).result.success);
  detector.cleanup();

  const std::string path = write("too_large.json", text + " ");
  expect_failure(load(path), kParseError + path + " holds more than 1048576 bytes, the most a " +
                                 "gesture file may hold\n");
}

TEST_F(Loader, DeeplyNestedFilesAreRejectedNotFatal) {
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  expect_failure(load(write("deep.json", nested)), kMissingFields);
  const std::string nested_step = R"({"gestureId": "a", "label": "b", "instructions": [)" + nested + "]}";
  expect_failure(load(write("deep-step.json", nested_step)),
                 type_error(305, "cannot use operator[] with a string argument with array"));
}

// --- what is at the path ------------------------------------------------------

TEST_F(Loader, NothingAtThePath) {
  const std::string path = (folder / "missing.json").string();
  expect_failure(load(path), "File does not exist: " + path + "\n");
  expect_failure(load(""), "File does not exist: \n");
}

TEST_F(Loader, PathThroughAFileIsNotThere) {
  const std::string path = write("plain.json", valid_definition()) + "/inner.json";
  expect_failure(load(path), "File does not exist: " + path + "\n");
}

TEST_F(Loader, DanglingLinkIsNotThere) {
  const fs::path link = folder / "dangling.json";
  fs::create_symlink(folder / "nowhere.json", link);
  expect_failure(load(link.string()), "File does not exist: " + link.string() + "\n");
}

TEST_F(Loader, LinkToADefinitionLoads) {
  const fs::path link = folder / "link.json";
  fs::create_symlink(write("target.json", valid_definition()), link);
  EXPECT_TRUE(load(link.string()).result.success);
}

TEST_F(Loader, FolderAtThePathFailsOnRead) {
  const fs::path path = folder / "folder.json";
  fs::create_directory(path);
  expect_failure(load(path.string()), kParseError +
                                          "basic_filebuf::underflow error reading the file: Is a "
                                          "directory\n");
}

// Opening a FIFO would wait for a writer for ever: a FIFO named like a
// gesture file in the gestures folder would hang the start-up.
TEST_F(Loader, FifoAtThePathFailsWithoutBeingOpened) {
  const std::string fifo = (folder / "x.json").string();
  fifo_support::make_fifo(fifo);
  const fs::path link = folder / "to-fifo.json";
  fs::create_symlink(fifo, link);
  for (const std::string& path : {fifo, link.string()}) {
    SCOPED_TRACE(path);
    const auto run = fifo_support::run_beside_fifo(fifo, [&] { return load(path); });
    EXPECT_FALSE(run.hung);
    expect_failure(run.result, kParseError + "cannot read " + path + ": not a regular file\n");
  }
  EXPECT_TRUE(load(write("after.json", valid_definition())).result.success);
}

// The existence test itself fails here; the load must fail, not throw.
TEST_F(Loader, LinkToItselfFailsTheLoad) {
  const fs::path link = folder / "loop.json";
  fs::create_symlink(link, link);
  expect_failure(load(link.string()),
                 "Cannot check gesture file: " + link.string() + ": Too many levels of symbolic links\n");
}

TEST_F(Loader, OverlongNameFailsTheLoad) {
  const std::string path = (folder / (std::string(300, 'g') + ".json")).string();
  expect_failure(load(path), "Cannot check gesture file: " + path + ": File name too long\n");
}

TEST_F(Loader, FolderThatMayNotBeSearchedFailsTheLoad) {
  if (geteuid() == 0) GTEST_SKIP() << "root searches every folder";
  const fs::path locked = folder / "locked";
  fs::create_directory(locked);
  const std::string path = write("locked/gesture.json", valid_definition());
  fs::permissions(locked, fs::perms::none);
  expect_failure(load(path), "Cannot check gesture file: " + path + ": Permission denied\n");
}

TEST_F(Loader, UnreadableFileParsesAsEmptyInput) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = write("secret.json", valid_definition());
  fs::permissions(path, fs::perms::none);
  expect_failure(load(path), kParseError +
                                 "[json.exception.parse_error.101] parse error at line 1, column "
                                 "1: syntax error while parsing value - unexpected end of input; "
                                 "expected '[', '{', or a literal\n");
}

}  // namespace
