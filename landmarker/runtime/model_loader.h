// Loads a model for a stage that knows the one input it feeds and tells the
// outputs it reads apart by their element counts.
// In: .tflite bytes (or a parsed model) and what the stage expects. Out: a
// runner and, for each expected output, the runner's index of it. Fails with
// the reader's or runner's status, or with InvalidArgument saying what the
// model lacks.
#pragma once

#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "landmarker/runtime/model_runner.h"
#include "landmarker/runtime/tflite_model.h"

namespace face_engine {

struct ExpectedOutput {
  const char* description;  // for messages, e.g. "896 scores"
  int element_count;
};

struct ModelExpectation {
  const char* model_name;  // for messages, e.g. "face detector"
  std::vector<int> input_shape;
  // Outputs of one size are matched in the model's order; the model must have
  // exactly these outputs.
  std::vector<ExpectedOutput> outputs;
};

struct LoadedModel {
  std::unique_ptr<ModelRunner> runner;
  // The runner's output index for each expected output, in the same order.
  std::vector<int> output_indices;
};

absl::StatusOr<LoadedModel> LoadModel(std::string_view model_bytes,
                                      const ModelExpectation& expected);
absl::StatusOr<LoadedModel> LoadModel(const TfliteModel& model,
                                      const ModelExpectation& expected);

// Score outputs are logits.
inline float Sigmoid(float logit) { return 1.0f / (1.0f + std::exp(-logit)); }

}  // namespace face_engine
