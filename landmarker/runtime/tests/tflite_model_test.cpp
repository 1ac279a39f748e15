#include "landmarker/runtime/tflite_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "landmarker/runtime/model_runner.h"

namespace face_engine {
namespace {

std::string ReadModel(const std::string& name) {
  const std::string path = std::string(VEXMIRA_MODEL_DIR) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  if (bytes.str().empty()) {
    ADD_FAILURE() << "Model file " << path << " is missing; run tools/setup.sh to build models/";
  }
  return bytes.str();
}

// Writes flatbuffers front to back, which lets a test place every offset by
// hand: a parent is written first and its offset slots patched once the
// child exists. The reader does not care about alignment.
class FlatWriter {
 public:
  FlatWriter() : bytes_(8, '\0') { std::memcpy(&bytes_[4], "TFL3", 4); }

  template <typename T>
  static std::string Raw(T value) {
    std::string out(sizeof(T), '\0');
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
  }
  static std::string Slot() { return Raw<uint32_t>(0); }

  // Writes a vtable and its table; returns the table's position and fills
  // `at` with each field's position.
  size_t Table(const std::map<int, std::string>& fields, std::map<int, size_t>* at = nullptr) {
    const int count = fields.empty() ? 0 : fields.rbegin()->first + 1;
    const size_t vtable = bytes_.size();
    uint16_t inline_size = 4;
    std::vector<uint16_t> offsets(count, 0);
    for (const auto& [id, raw] : fields) {
      offsets[id] = inline_size;
      inline_size += static_cast<uint16_t>(raw.size());
    }
    Append(Raw<uint16_t>(static_cast<uint16_t>(4 + 2 * count)));
    Append(Raw<uint16_t>(inline_size));
    for (uint16_t o : offsets) Append(Raw<uint16_t>(o));
    const size_t table = bytes_.size();
    Append(Raw<int32_t>(static_cast<int32_t>(table - vtable)));
    for (const auto& [id, raw] : fields) {
      if (at != nullptr) (*at)[id] = bytes_.size();
      Append(raw);
    }
    return table;
  }

  size_t Ints(const std::vector<int32_t>& values) {
    const size_t start = bytes_.size();
    Append(Raw<uint32_t>(static_cast<uint32_t>(values.size())));
    for (int32_t v : values) Append(Raw<int32_t>(v));
    return start;
  }
  size_t String(const std::string& text) {
    const size_t start = bytes_.size();
    Append(Raw<uint32_t>(static_cast<uint32_t>(text.size())));
    Append(text);
    return start;
  }
  // A vector of `count` table offsets; element i's slot is at start + 4 + 4 i.
  size_t Tables(uint32_t count) {
    const size_t start = bytes_.size();
    Append(Raw<uint32_t>(count));
    for (uint32_t i = 0; i < count; ++i) Append(Slot());
    return start;
  }
  static size_t Element(size_t vector, uint32_t i) { return vector + 4 + 4 * i; }

  void Patch(size_t slot, size_t target) {
    const uint32_t offset = static_cast<uint32_t>(target - slot);
    std::memcpy(&bytes_[slot], &offset, 4);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  void Append(const std::string& raw) { bytes_ += raw; }
  std::string bytes_;
};

// A one-operator model: tensor 0 [1,4] -> operator -> tensor 1 [1,4].
struct TinyModel {
  std::optional<int8_t> deprecated_code = 19;  // RELU
  std::optional<int32_t> builtin_code = 19;
  std::string custom_code;
  int32_t input_tensor = 0;
  std::vector<int32_t> input_shape = {1, 4};
  std::vector<int32_t> output_shape = {1, 4};
  // Builtin options: union type and the table's fields (id -> raw bytes).
  uint8_t options_type = 0;
  std::map<int, std::string> options;
};

TinyModel Code(int8_t deprecated, int32_t builtin, std::string custom = "",
               int32_t input_tensor = 0) {
  TinyModel tiny;
  tiny.deprecated_code = deprecated;
  tiny.builtin_code = builtin;
  tiny.custom_code = std::move(custom);
  tiny.input_tensor = input_tensor;
  return tiny;
}

std::string Build(const TinyModel& tiny) {
  FlatWriter w;
  using W = FlatWriter;
  std::map<int, size_t> model_at;
  const size_t model = w.Table({{0, W::Raw<uint32_t>(3)}, {1, W::Slot()}, {2, W::Slot()},
                                {4, W::Slot()}}, &model_at);
  w.Patch(0, model);

  const size_t codes = w.Tables(1);
  w.Patch(model_at[1], codes);
  std::map<int, std::string> code_fields;
  if (tiny.deprecated_code) code_fields[0] = W::Raw<int8_t>(*tiny.deprecated_code);
  if (!tiny.custom_code.empty()) code_fields[1] = W::Slot();
  if (tiny.builtin_code) code_fields[3] = W::Raw<int32_t>(*tiny.builtin_code);
  std::map<int, size_t> code_at;
  w.Patch(W::Element(codes, 0), w.Table(code_fields, &code_at));
  if (!tiny.custom_code.empty()) w.Patch(code_at[1], w.String(tiny.custom_code));

  const size_t buffers = w.Tables(1);
  w.Patch(model_at[4], buffers);
  w.Patch(W::Element(buffers, 0), w.Table({}));

  const size_t subgraphs = w.Tables(1);
  w.Patch(model_at[2], subgraphs);
  std::map<int, size_t> sub_at;
  w.Patch(W::Element(subgraphs, 0),
          w.Table({{0, W::Slot()}, {1, W::Slot()}, {2, W::Slot()}, {3, W::Slot()}}, &sub_at));
  const size_t tensors = w.Tables(2);
  w.Patch(sub_at[0], tensors);
  for (uint32_t t = 0; t < 2; ++t) {
    std::map<int, size_t> tensor_at;
    w.Patch(W::Element(tensors, t),
            w.Table({{0, W::Slot()}, {1, W::Raw<int8_t>(0)}, {2, W::Raw<uint32_t>(0)}},
                    &tensor_at));
    w.Patch(tensor_at[0], w.Ints(t == 0 ? tiny.input_shape : tiny.output_shape));
  }
  w.Patch(sub_at[1], w.Ints({0}));
  w.Patch(sub_at[2], w.Ints({1}));
  const size_t ops = w.Tables(1);
  w.Patch(sub_at[3], ops);
  std::map<int, size_t> op_at;
  std::map<int, std::string> op_fields = {{0, W::Raw<uint32_t>(0)}, {1, W::Slot()},
                                          {2, W::Slot()}};
  if (tiny.options_type != 0) {
    op_fields[3] = W::Raw<uint8_t>(tiny.options_type);
    op_fields[4] = W::Slot();
  }
  w.Patch(W::Element(ops, 0), w.Table(op_fields, &op_at));
  w.Patch(op_at[1], w.Ints({tiny.input_tensor}));
  w.Patch(op_at[2], w.Ints({1}));
  if (tiny.options_type != 0) w.Patch(op_at[4], w.Table(tiny.options));
  return w.bytes();
}

TEST(TfliteModelTest, ReadsOperatorCodeFromEitherField) {
  struct Case {
    const char* name;
    std::optional<int8_t> deprecated;
    std::optional<int32_t> builtin;
  };
  // Old files carry only the byte, newer ones both; codes past 127 keep 127 in the byte.
  const Case cases[] = {{"both", 19, 19}, {"deprecated byte only", 19, std::nullopt},
                        {"builtin only", std::nullopt, 19}};
  for (const Case& c : cases) {
    TinyModel tiny;
    tiny.deprecated_code = c.deprecated;
    tiny.builtin_code = c.builtin;
    absl::StatusOr<TfliteModel> model = TfliteModel::Parse(Build(tiny));
    ASSERT_TRUE(model.ok()) << c.name << ": " << model.status();
    ASSERT_EQ(model->operators().size(), 1u);
    EXPECT_EQ(model->operators()[0].kind, OpKind::kRelu) << c.name;
  }
}

// TFLite stores window options width first; a swap shows as a wrong output
// shape here because the window is 1 x 2 with stride 1 x 2 (height x width).
TEST(TfliteModelTest, ReadsPoolingOptionsWidthFirst) {
  using W = FlatWriter;
  TinyModel tiny;
  tiny.deprecated_code = 17;  // MAX_POOL_2D
  tiny.builtin_code = 17;
  tiny.input_shape = {1, 3, 4, 1};
  tiny.output_shape = {1, 3, 2, 1};
  tiny.options_type = 5;  // Pool2DOptions
  tiny.options = {{0, W::Raw<int8_t>(1)},     // VALID
                  {1, W::Raw<int32_t>(2)},    // stride_w
                  {2, W::Raw<int32_t>(1)},    // stride_h
                  {3, W::Raw<int32_t>(2)},    // filter_width
                  {4, W::Raw<int32_t>(1)},    // filter_height
                  {5, W::Raw<int8_t>(3)}};    // RELU6
  absl::StatusOr<TfliteModel> model = TfliteModel::Parse(Build(tiny));
  ASSERT_TRUE(model.ok()) << model.status();
  const Operator& op = model->operators()[0];
  EXPECT_EQ(op.kind, OpKind::kMaxPool2d);
  EXPECT_EQ(op.window.padding, Padding::kValid);
  EXPECT_EQ(op.window.stride_w, 2);
  EXPECT_EQ(op.window.stride_h, 1);
  EXPECT_EQ(op.window.filter_w, 2);
  EXPECT_EQ(op.window.filter_h, 1);
  EXPECT_EQ(op.activation, Activation::kRelu6);

  tiny.options_type = 1;  // Conv2DOptions on a pooling operator
  absl::StatusOr<TfliteModel> mismatched = TfliteModel::Parse(Build(tiny));
  EXPECT_EQ(mismatched.status().message(),
            "Model file is corrupt: operator 0 (MAX_POOL_2D) carries options of union type 1");

  tiny.options_type = 5;
  tiny.options[5] = W::Raw<int8_t>(4);  // TANH
  absl::StatusOr<TfliteModel> tanh = TfliteModel::Parse(Build(tiny));
  EXPECT_EQ(tanh.status().message(),
            "Operator 0 (MAX_POOL_2D) has fused activation 4, which the face engine does not "
            "support");
}

TEST(TfliteModelTest, TinyModelRuns) {
  absl::StatusOr<TfliteModel> model = TfliteModel::Parse(Build({}));
  ASSERT_TRUE(model.ok()) << model.status();
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(*model);
  ASSERT_TRUE(runner.ok()) << runner.status();
  const float input[4] = {-2.0f, -0.5f, 0.5f, 3.0f};
  std::copy(input, input + 4, (*runner)->input(0));
  ASSERT_TRUE((*runner)->Run().ok());
  EXPECT_EQ(std::vector<float>((*runner)->output(0), (*runner)->output(0) + 4),
            (std::vector<float>{0.0f, 0.0f, 0.5f, 3.0f}));
}

TEST(TfliteModelTest, RefusesWhatItCannotRunNamingIt) {
  struct Case {
    const char* name;
    TinyModel tiny;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"softmax", Code(25, 25), absl::StatusCode::kUnimplemented,
       "Operator 0 is SOFTMAX, which the face engine does not support"},
      {"code past a byte", Code(127, 150), absl::StatusCode::kUnimplemented,
       "Operator 0 is builtin operator 150, which the face engine does not support"},
      {"custom", Code(32, 32, "Convolution2DTransposeBias"), absl::StatusCode::kUnimplemented,
       "Operator 0 is the custom operator \"Convolution2DTransposeBias\", which the face "
       "engine does not support"},
      // The first versions of MediaPipe's operators take other parameters.
      {"custom version 1", Code(32, 32, "TransformTensorBilinear"),
       absl::StatusCode::kUnimplemented,
       "Operator 0 is version 1 of the custom operator \"TransformTensorBilinear\"; the face "
       "engine implements version 2"},
      {"tensor index", Code(19, 19, "", 5), absl::StatusCode::kDataLoss,
       "Model file is corrupt: operator 0 names tensor 5 of 2"},
      {"negative tensor index", Code(19, 19, "", -7), absl::StatusCode::kDataLoss,
       "Model file is corrupt: operator 0 names tensor -7 of 2"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<TfliteModel> model = TfliteModel::Parse(Build(c.tiny));
    ASSERT_FALSE(model.ok()) << c.name;
    EXPECT_EQ(model.status().code(), c.code) << c.name;
    EXPECT_EQ(model.status().message(), c.message) << c.name;
  }
}

TEST(TfliteModelTest, CorruptHeadersGiveClearErrors) {
  const std::string good = Build({});
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  std::string bad_identifier = good;
  bad_identifier.replace(4, 4, "ONNX");
  std::string far_root = good;
  const uint32_t far = 0xFFFFFF00u;
  std::memcpy(&far_root[0], &far, 4);
  std::string bad_vtable = good;
  const int32_t far_vtable = -0x7FFFFFF0;
  uint32_t root_pos;
  std::memcpy(&root_pos, &good[0], 4);
  std::memcpy(&bad_vtable[root_pos], &far_vtable, 4);
  const Case cases[] = {
      {"empty", "", "Model file is corrupt: the file is only 0 bytes long"},
      {"identifier", bad_identifier,
       "Model file is corrupt: the file identifier is not TFL3; this is no TensorFlow Lite model"},
      {"root past the end", far_root,
       "Model file is corrupt: the root table points to byte 4294967040, past the end of the " +
           std::to_string(good.size()) + "-byte file"},
      {"vtable outside", bad_vtable,
       "Model file is corrupt: the vtable of the root table at byte " + std::to_string(root_pos) +
           " lies outside the file"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<TfliteModel> model = TfliteModel::Parse(c.bytes);
    ASSERT_FALSE(model.ok()) << c.name;
    EXPECT_EQ(model.status().code(), absl::StatusCode::kDataLoss) << c.name;
    EXPECT_EQ(model.status().message(), c.message) << c.name;
  }
}

TEST(TfliteModelTest, ExpandsFloat16WeightsAndFoldsDequantize) {
  absl::StatusOr<TfliteModel> model = TfliteModel::Parse(ReadModel("face_detector.tflite"));
  ASSERT_TRUE(model.ok()) << model.status();
  for (const Operator& op : model->operators()) {
    for (int t : op.inputs) {
      if (t < 0) continue;
      EXPECT_EQ(model->tensors()[t].type == TensorType::kFloat16, false)
          << "an operator still reads float16 tensor " << t;
    }
  }
  // The first convolution's weights are real numbers of a trained network.
  const Operator& conv = model->operators()[0];
  ASSERT_EQ(conv.kind, OpKind::kConv2d);
  const std::vector<float>& weights = *model->tensors()[conv.inputs[1]].float_data;
  float largest = 0.0f;
  for (float v : weights) largest = std::max(largest, std::fabs(v));
  EXPECT_GT(largest, 0.01f);
  EXPECT_LT(largest, 100.0f);
}

// The attention mesh: MediaPipe's three custom operators at version 2 with
// their options read, the MUL and STRIDED_SLICE it also needs, and its seven
// outputs in the order the face stages rely on.
TEST(TfliteModelTest, ReadsTheRefinedMeshWithItsCustomOperators) {
  absl::StatusOr<TfliteModel> model =
      TfliteModel::Parse(ReadModel("face_landmarks_detector.tflite"));
  ASSERT_TRUE(model.ok()) << model.status();
  std::map<OpKind, int> count;
  std::vector<const Operator*> matrices;
  for (const Operator& op : model->operators()) {
    ++count[op.kind];
    if (op.kind == OpKind::kLandmarksToTransformMatrix) matrices.push_back(&op);
    if (op.kind == OpKind::kTransformTensorBilinear) {
      EXPECT_EQ(op.bilinear_size.width, 16);
      EXPECT_EQ(op.bilinear_size.height, 16);
    }
  }
  EXPECT_EQ(count[OpKind::kLandmarksToTransformMatrix], 3);
  EXPECT_EQ(count[OpKind::kTransformTensorBilinear], 3);
  EXPECT_EQ(count[OpKind::kTransformLandmarks], 5);
  EXPECT_EQ(count[OpKind::kMul], 6);
  EXPECT_EQ(count[OpKind::kStridedSlice], 1);
  // Lips, then the eye around 33 and 133, then the eye around 362 and 263.
  ASSERT_EQ(matrices.size(), 3u);
  const int expected[3][3] = {{80, 61, 291}, {71, 33, 133}, {71, 362, 263}};
  for (int k = 0; k < 3; ++k) {
    const TransformMatrixOptions& o = matrices[k]->transform_matrix;
    EXPECT_EQ(static_cast<int>(o.subset.size()), expected[k][0]) << k;
    EXPECT_EQ(o.left_rotation_index, expected[k][1]) << k;
    EXPECT_EQ(o.right_rotation_index, expected[k][2]) << k;
    EXPECT_EQ(o.scale_x, 1.5f) << k;
  }
  std::vector<std::string> outputs;
  for (int t : model->outputs()) outputs.push_back(model->tensors()[t].name);
  EXPECT_EQ(outputs, (std::vector<std::string>{"output_mesh_identity", "output_lips",
                                               "output_left_eye", "output_right_eye",
                                               "output_left_iris", "output_right_iris",
                                               "conv_faceflag"}));
}

// One operator input rewired to another tensor of the same shape leaves the
// tensor it read computed for nothing, on which XNNPACK aborts the process at
// start-up; the reader refuses such a graph in either model.
TEST(TfliteModelTest, RefusesAResultThatNothingReads) {
  for (const char* name : {"face_detector.tflite", "face_landmarks_detector.tflite"}) {
    absl::StatusOr<TfliteModel> model = TfliteModel::Parse(ReadModel(name));
    ASSERT_TRUE(model.ok()) << name << ": " << model.status();
    std::vector<Operator> operators = model->operators();
    // The first ADD of two computed tensors: both of its inputs read the same one.
    auto add = std::find_if(operators.begin(), operators.end(), [&](const Operator& op) {
      return op.kind == OpKind::kAdd && !model->tensors()[op.inputs[1]].is_constant();
    });
    ASSERT_NE(add, operators.end()) << name;
    const int orphan = add->inputs[1];
    add->inputs[1] = add->inputs[0];
    const auto writer = std::find_if(operators.begin(), operators.end(),
                                     [&](const Operator& op) { return op.output() == orphan; });
    ASSERT_NE(writer, operators.end()) << name;
    const std::string expected =
        absl::StrCat("Model file is corrupt: operator ", writer - operators.begin(), " (",
                     OpKindName(writer->kind), ") writes tensor ", orphan,
                     ", which no operator reads and which is no graph output");
    absl::StatusOr<TfliteModel> rewired = TfliteModel::FromGraph(
        model->tensors(), std::move(operators), model->inputs(), model->outputs());
    ASSERT_FALSE(rewired.ok()) << name;
    EXPECT_EQ(rewired.status().code(), absl::StatusCode::kDataLoss) << name;
    EXPECT_EQ(rewired.status().message(), expected) << name;
  }
}

// Every prefix up to 4 KB, and prefixes spread over the whole file, must be
// refused with a status, never read past the end (run under ASan in CI).
TEST(TfliteModelTest, TruncatedModelsFailCleanly) {
  const std::string bytes = ReadModel("face_detector.tflite");
  ASSERT_FALSE(bytes.empty());
  int refused = 0;
  for (size_t length = 0; length <= 4096; ++length) {
    absl::StatusOr<TfliteModel> model = TfliteModel::Parse(bytes.substr(0, length));
    ASSERT_FALSE(model.ok()) << "prefix of " << length << " bytes";
    ++refused;
  }
  for (size_t length = 4097; length < bytes.size(); length += 1009) {
    EXPECT_FALSE(TfliteModel::Parse(bytes.substr(0, length)).ok()) << length;
    ++refused;
  }
  RecordProperty("truncations", refused);
}

// Random byte flips: each mutant is refused or, if it still reads, runs.
TEST(TfliteModelTest, MutatedModelsFailCleanlyOrRun) {
  const std::string original = ReadModel("face_detector.tflite");
  ASSERT_FALSE(original.empty());
  std::mt19937 rng(20240601);
  constexpr int kMutants = 3000;
  constexpr int kRunsAllowed = 40;  // runtimes are slow to build; a sample suffices
  // In this file the flatbuffer's tables sit in its first bytes and its last
  // ~24 KB, after the weights; three flips in four are aimed there, where
  // they hit offsets, vtables, shapes and indices rather than weights.
  const size_t head = std::min<size_t>(4096, original.size());
  const size_t tail = std::min<size_t>(32768, original.size());
  int parsed = 0, ran = 0;
  for (int m = 0; m < kMutants; ++m) {
    std::string bytes = original;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      size_t pos = rng() % original.size();
      if (m % 4 != 0) {
        pos = rng() % (head + tail);
        if (pos >= head) pos = original.size() - tail + (pos - head);
      }
      bytes[pos] = static_cast<char>(bytes[pos] ^ (1 << (rng() % 8)));
    }
    absl::StatusOr<TfliteModel> model = TfliteModel::Parse(bytes);
    if (!model.ok()) continue;
    ++parsed;
    if (ran >= kRunsAllowed) continue;
    absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(*model);
    if (runner.ok()) {
      ++ran;
      EXPECT_TRUE((*runner)->Run().ok());
    }
  }
  RecordProperty("mutants", kMutants);
  RecordProperty("parsed", parsed);
  std::cout << kMutants << " mutants: " << parsed << " still read, " << ran << " run\n";
}

}  // namespace
}  // namespace face_engine
