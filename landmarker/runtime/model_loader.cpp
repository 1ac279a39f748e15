#include "landmarker/runtime/model_loader.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace face_engine {
namespace {

// "a", "a and b", "a, b and c".
std::string JoinAsSentence(const std::vector<std::string>& parts) {
  if (parts.size() < 2) return absl::StrJoin(parts, "");
  const std::vector<std::string> head(parts.begin(), parts.end() - 1);
  return absl::StrCat(absl::StrJoin(head, ", "), " and ", parts.back());
}

std::string ShapeText(const std::vector<int>& shape) { return absl::StrJoin(shape, " x "); }

absl::Status CheckInput(const ModelRunner& runner, const ModelExpectation& expected) {
  if (runner.num_inputs() == 1 && runner.input_shape(0) == expected.input_shape) {
    return absl::OkStatus();
  }
  const std::string found = runner.num_inputs() == 1
                                ? ShapeText(runner.input_shape(0))
                                : absl::StrCat(runner.num_inputs(), " inputs");
  return absl::InvalidArgumentError(absl::StrCat("The ", expected.model_name,
                                                 " model must take one ",
                                                 ShapeText(expected.input_shape),
                                                 " input; it takes ", found, "."));
}

absl::Status OutputMismatch(const ModelRunner& runner, const ModelExpectation& expected) {
  std::vector<std::string> wanted;
  for (const ExpectedOutput& output : expected.outputs) wanted.push_back(output.description);
  std::vector<std::string> sizes;
  for (int i = 0; i < runner.num_outputs(); ++i) {
    sizes.push_back(std::to_string(ElementCount(runner.output_shape(i))));
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "The ", expected.model_name, " model must give ", JoinAsSentence(wanted), "; it has ",
      runner.num_outputs(), " outputs", sizes.empty() ? "" : ", of ", JoinAsSentence(sizes),
      sizes.empty() ? "" : " values", "."));
}

// The runner's index for each expected output, or empty when one is missing.
std::vector<int> MatchOutputs(const ModelRunner& runner, const ModelExpectation& expected) {
  std::vector<bool> taken(runner.num_outputs(), false);
  std::vector<int> indices;
  for (const ExpectedOutput& output : expected.outputs) {
    int found = -1;
    for (int i = 0; i < runner.num_outputs() && found < 0; ++i) {
      if (!taken[i] && ElementCount(runner.output_shape(i)) == output.element_count) found = i;
    }
    if (found < 0) return {};
    taken[found] = true;
    indices.push_back(found);
  }
  return indices;
}

}  // namespace

absl::StatusOr<LoadedModel> LoadModel(std::string_view model_bytes,
                                      const ModelExpectation& expected) {
  absl::StatusOr<TfliteModel> model = TfliteModel::Parse(std::string(model_bytes));
  if (!model.ok()) return model.status();
  // The runner shares the model's constants; the model itself may go.
  return LoadModel(*model, expected);
}

absl::StatusOr<LoadedModel> LoadModel(const TfliteModel& model,
                                      const ModelExpectation& expected) {
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(model, 1);
  if (!runner.ok()) return runner.status();
  if (absl::Status input = CheckInput(**runner, expected); !input.ok()) return input;
  std::vector<int> indices = MatchOutputs(**runner, expected);
  if (indices.empty() || (*runner)->num_outputs() != static_cast<int>(expected.outputs.size())) {
    return OutputMismatch(**runner, expected);
  }
  return LoadedModel{std::move(*runner), std::move(indices)};
}

}  // namespace face_engine
