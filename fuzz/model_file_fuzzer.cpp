// Fuzz target: arbitrary bytes as a .tflite model and as a .task bundle. A
// bundle that opens has each entry read as a model as well. Every model the
// reader accepts is built into a runner, XNNPACK subgraphs and all, and run
// once on its zero inputs, as the face stages would at start-up.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "landmarker/runtime/model_bundle.h"
#include "landmarker/runtime/model_runner.h"
#include "landmarker/runtime/tflite_model.h"

namespace {

void ReadAndRun(const std::string& bytes) {
  const absl::StatusOr<face_engine::TfliteModel> model = face_engine::TfliteModel::Parse(bytes);
  if (!model.ok()) return;
  const absl::StatusOr<std::unique_ptr<face_engine::ModelRunner>> runner =
      face_engine::ModelRunner::Create(*model);
  if (runner.ok()) (void)(*runner)->Run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadAndRun(std::string(reinterpret_cast<const char*>(data), size));

  const std::string path = fuzz_support::scratch_dir() + "/bundle.task";
  fuzz_support::write_file(path, data, size);
  const auto bundle = face_engine::ModelBundle::Open(path);
  if (bundle.ok()) {
    for (const std::string& name : bundle->EntryNames()) {
      const auto entry = bundle->Entry(name);
      if (entry.ok()) ReadAndRun(std::string(*entry));
    }
    (void)bundle->Entry("face_detector.tflite");
  }
  return 0;
}
