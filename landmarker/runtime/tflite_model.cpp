/*
 * Turns the bytes of a TensorFlow Lite flatbuffer into a checked graph of tensors and operators
 * for the face engine. FlatReader does bounds-checked byte access. ModelParser uses it to walk the
 * operator codes, the first subgraph's tensors and its operators, copying every constant into
 * owned vectors. GraphChecker then replays the operators in order, derives each output shape from
 * its inputs and refuses anything the engine cannot run. TfliteModel::Parse chains parser and
 * checker, while FromGraph puts a graph built elsewhere through the same checks. Malformed files
 * fail with DataLoss; valid models that use features the engine lacks fail with Unimplemented.
 */
#include "landmarker/runtime/tflite_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "landmarker/runtime/status_macros.h"

namespace face_engine {
namespace {

// Largest tensor the engine accepts: far above these models' 0.6 M-element
// activations, low enough that a hostile shape cannot exhaust memory.
constexpr int64_t kMaxTensorElements = int64_t{1} << 24;
// Highest tensor rank CheckTensor accepts; a tensor of rank 7 or more is refused as corrupt before
// any shape arithmetic runs on it.
constexpr int kMaxRank = 6;

// Field ids of the TFLite schema tables this reader walks.
namespace field {
// Field ids are slot numbers in a table's vtable, not byte offsets; FlatReader::Field turns id n
// into the vtable entry at byte 4 + 2n.
constexpr int kModelOperatorCodes = 1, kModelSubgraphs = 2, kModelBuffers = 4;
constexpr int kSubgraphTensors = 0, kSubgraphInputs = 1, kSubgraphOutputs = 2,
              kSubgraphOperators = 3;
constexpr int kTensorShape = 0, kTensorType = 1, kTensorBuffer = 2, kTensorName = 3;
constexpr int kBufferData = 0, kBufferOffset = 1, kBufferSize = 2;
constexpr int kCodeDeprecated = 0, kCodeCustom = 1, kCodeVersion = 2, kCodeBuiltin = 3;
constexpr int kOpCodeIndex = 0, kOpInputs = 1, kOpOutputs = 2, kOpOptionsType = 3,
              kOpOptions = 4, kOpCustomOptions = 5, kOpCustomOptionsFormat = 6;
}  // namespace field

// Field ids inside the builtin options tables.
namespace conv_field {
constexpr int kPadding = 0, kStrideW = 1, kStrideH = 2, kActivation = 3, kDilationW = 4,
              kDilationH = 5;
}
namespace depthwise_field {
constexpr int kPadding = 0, kStrideW = 1, kStrideH = 2, kDepthMultiplier = 3,
              kActivation = 4, kDilationW = 5, kDilationH = 6;
}
namespace pool_field {
constexpr int kPadding = 0, kStrideW = 1, kStrideH = 2, kFilterW = 3, kFilterH = 4,
              kActivation = 5;
}
namespace concatenation_field {
constexpr int kAxis = 0, kActivation = 1;
}
namespace arithmetic_field {  // ADD and MUL
constexpr int kActivation = 0;
}
namespace slice_field {
constexpr int kBeginMask = 0, kEndMask = 1, kEllipsisMask = 2, kNewAxisMask = 3,
              kShrinkAxisMask = 4, kOffset = 5;
}

// The schema's defaults for fields a file leaves out.
constexpr int32_t kDefaultStride = 0;  // absent strides are refused by the graph checks
constexpr int32_t kDefaultDilation = 1;
// Padding codes follow the schema: 0 is SAME and 1 is VALID; ReadOptions refuses any other value.
constexpr int8_t kDefaultPadding = 0;  // SAME
// 0 means no fused activation; ReadOptions maps 0 to 3 onto Activation values and refuses the
// rest.
constexpr int8_t kDefaultActivation = 0;

// The one custom-options format TFLite defines.
constexpr int8_t kFlexbuffersFormat = 0;

// The versions of MediaPipe's custom operators this engine implements; the
// first versions take other parameters or layouts.
constexpr int32_t kCustomOperatorVersion = 2;

// Builtin operator codes.
enum : int32_t {
  // Values are the schema's BuiltinOperator numbers, so they must equal the positions of the same
  // names in kBuiltinNames; for example CONV_2D is 3 in both.
  kOpAdd = 0, kOpConcatenation = 2, kOpConv2d = 3, kOpDepthwiseConv2d = 4,
  kOpDequantize = 6, kOpMaxPool2d = 17, kOpMul = 18, kOpRelu = 19, kOpReshape = 22,
  kOpCustom = 32, kOpPad = 34, kOpStridedSlice = 45, kOpPrelu = 54,
};

// Builtin options union members.
enum : uint8_t {
  // Values of the builtin_options union tag; ReadOptions compares the tag a file stores against
  // OptionsTypeOf to catch options that belong to a different operator.
  kOptionsNone = 0, kOptionsConv2d = 1, kOptionsDepthwiseConv2d = 2, kOptionsPool2d = 5,
  kOptionsConcatenation = 10, kOptionsAdd = 11, kOptionsReshape = 17, kOptionsMul = 21,
  kOptionsPad = 22, kOptionsStridedSlice = 32,
};

// Indexed by builtin code, so the order must track the schema exactly; only error messages use it,
// and codes past the end fall back to a number.
constexpr const char* kBuiltinNames[] = {
    "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D",
    "DEPTH_TO_SPACE", "DEQUANTIZE", "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED",
    "HASHTABLE_LOOKUP", "L2_NORMALIZATION", "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION",
    "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D", "MUL", "RELU", "RELU_N1_TO_1",
    "RELU6", "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX", "SPACE_TO_DEPTH", "SVDF",
    "TANH", "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "CUSTOM", "EMBEDDING_LOOKUP_SPARSE",
    "PAD", "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND",
    "SPACE_TO_BATCH_ND", "TRANSPOSE", "MEAN", "SUB", "DIV", "SQUEEZE",
    "UNIDIRECTIONAL_SEQUENCE_LSTM", "STRIDED_SLICE", "BIDIRECTIONAL_SEQUENCE_RNN", "EXP",
    "TOPK_V2", "SPLIT", "LOG_SOFTMAX", "DELEGATE", "BIDIRECTIONAL_SEQUENCE_LSTM", "CAST",
    "PRELU", "MAXIMUM", "ARG_MAX", "MINIMUM", "LESS", "NEG",
};

std::string BuiltinName(int32_t code) {
  // The signed range check keeps a negative or over-large code from indexing the array; for
  // example, code 200 yields "builtin operator 200".
  if (code >= 0 && code < static_cast<int32_t>(std::size(kBuiltinNames))) {
    return kBuiltinNames[code];
  }
  return absl::StrCat("builtin operator ", code);
}

absl::Status Corrupt(absl::string_view what) {
  // Every structural failure in the file goes through here, so callers can tell corrupt input
  // (DataLoss) from unsupported features (Unimplemented) by the status code alone.
  return absl::DataLossError(absl::StrCat("Model file is corrupt: ", what));
}

// The element count of a shape whose every dimension is positive and whose
// count stays within kMaxTensorElements, checked before it can overflow.
absl::StatusOr<int64_t> CheckedElementCount(const std::vector<int>& shape,
                                            absl::string_view what) {
  // Starts at 1, so a rank-0 shape counts as one element. Checking count * dim before the multiply
  // holds because count is at most 2^24 and dim fits in an int, so the product cannot overflow
  // int64. For example, [1, 192, 192, 3] gives 110592, while any 0 or negative dimension is
  // refused.
  int64_t count = 1;
  for (int dim : shape) {
    if (dim < 1 || count * dim > kMaxTensorElements) {
      return Corrupt(absl::StrCat(what, " has an invalid or oversized shape"));
    }
    count *= dim;
  }
  return count;
}

// Bounds-checked access to a flatbuffer: every offset, vtable and vector the
// reader follows is checked against the bytes before it is read.
class FlatReader {
 public:
  struct Table {
    // Absolute byte position of the table, where its signed offset to the vtable is stored.
    uint64_t pos = 0;
    // Absolute byte position of the vtable.
    uint64_t vtable = 0;
    // vtable_size is the vtable's length in bytes, including its two 16-bit header fields;
    // inline_size is the length of the table's inline data starting at pos.
    uint16_t vtable_size = 0;
    uint16_t inline_size = 0;
  };
  struct Vector {
    // Points past the 32-bit length prefix, at element 0.
    uint64_t pos = 0;  // first element
    uint32_t length = 0;
  };

  explicit FlatReader(absl::string_view bytes) : bytes_(bytes) {}

  uint64_t size() const { return bytes_.size(); }
  // Written as len <= size - pos after pos <= size, so a huge pos or len cannot wrap around and
  // pass the check.
  bool Has(uint64_t pos, uint64_t len) const {
    return pos <= bytes_.size() && len <= bytes_.size() - pos;
  }
  template <typename T>
  T Load(uint64_t pos) const {  // callers check Has(pos, sizeof(T)) first
    T value;
    std::memcpy(&value, bytes_.data() + pos, sizeof(T));
    return value;
  }
  // Only called with ranges already checked by Has or by VectorField.
  absl::string_view Slice(uint64_t pos, uint64_t len) const { return bytes_.substr(pos, len); }

  absl::StatusOr<Table> Root() const {
    // Eight bytes cover the 32-bit root offset plus the 4-byte file identifier that
    // ModelParser::Parse compares at bytes 4 to 7.
    if (!Has(0, 8)) {
      return Corrupt(absl::StrCat("the file is only ", size(), " bytes long"));
    }
    return Follow(0, "the root table");
  }

  // Field `id` of `table` as an absolute position, or nullopt if absent.
  absl::StatusOr<std::optional<uint64_t>> Field(const Table& table, int id, uint64_t width,
                                                absl::string_view what) const {
    // A vtable starts with two 16-bit sizes, followed by one 16-bit offset per field. For example,
    // field 3 sits at vtable byte 10, so a vtable_size under 12 means the file predates the field
    // and it reads as absent. The Load below is in range because Follow checked the whole vtable.
    const uint64_t entry = 4 + 2 * static_cast<uint64_t>(id);
    if (entry + 2 > table.vtable_size) return std::nullopt;
    const uint16_t offset = Load<uint16_t>(table.vtable + entry);
    // An offset of 0 is how a flatbuffer marks a field left at its default.
    if (offset == 0) return std::nullopt;
    // The field must lie inside both the table's declared inline bytes and the file; for example,
    // a 4-byte field at offset 6 needs an inline_size of at least 10.
    if (offset + width > table.inline_size || !Has(table.pos + offset, width)) {
      return Corrupt(absl::StrCat(what, " at byte ", table.pos + offset,
                                  " runs past its table"));
    }
    return table.pos + offset;
  }

  template <typename T>
  absl::StatusOr<T> Scalar(const Table& table, int id, T fallback, absl::string_view what) const {
    absl::StatusOr<std::optional<uint64_t>> at = Field(table, id, sizeof(T), what);
    if (!at.ok()) return at.status();
    // An absent field yields the caller's fallback, so each call site supplies the schema default.
    return at->has_value() ? Load<T>(**at) : fallback;
  }

  absl::StatusOr<std::optional<Table>> SubTable(const Table& table, int id,
                                                absl::string_view what) const {
    absl::StatusOr<std::optional<uint64_t>> at = Field(table, id, 4, what);
    if (!at.ok()) return at.status();
    if (!at->has_value()) return std::nullopt;
    absl::StatusOr<Table> sub = Follow(**at, what);
    if (!sub.ok()) return sub.status();
    return *sub;
  }

  // A vector field with elements of `width` bytes; absent means empty.
  absl::StatusOr<Vector> VectorField(const Table& table, int id, uint64_t width,
                                     absl::string_view what) const {
    // A vector field holds a 32-bit offset, relative to the field itself, to a length-prefixed
    // array. The Load is in range because Field checked 4 bytes.
    absl::StatusOr<std::optional<uint64_t>> at = Field(table, id, 4, what);
    if (!at.ok()) return at.status();
    if (!at->has_value()) return Vector{};
    const uint64_t start = **at + Load<uint32_t>(**at);
    if (!Has(start, 4)) {
      return Corrupt(absl::StrCat(what, " points to byte ", start, ", past the end of the ",
                                  size(), "-byte file"));
    }
    const uint32_t length = Load<uint32_t>(start);
    // width is at most 4 and length at most 2^32 - 1, so width * length cannot overflow 64 bits.
    if (!Has(start + 4, width * length)) {
      return Corrupt(absl::StrCat(what, " at byte ", start, " claims ", length,
                                  " elements, more than the file holds"));
    }
    return Vector{start + 4, length};
  }

  absl::StatusOr<std::string> String(const Table& table, int id, absl::string_view what) const {
    absl::StatusOr<Vector> chars = VectorField(table, id, 1, what);
    if (!chars.ok()) return chars.status();
    // Copies the bytes, so the name outlives the buffer the reader views.
    return std::string(Slice(chars->pos, chars->length));
  }

  absl::StatusOr<std::vector<int32_t>> Ints(const Table& table, int id,
                                           absl::string_view what) const {
    absl::StatusOr<Vector> vec = VectorField(table, id, 4, what);
    if (!vec.ok()) return vec.status();
    // Every element was bounds-checked as a whole by VectorField, so the loop loads without
    // further checks.
    std::vector<int32_t> values(vec->length);
    for (uint32_t i = 0; i < vec->length; ++i) values[i] = Load<int32_t>(vec->pos + 4 * i);
    return values;
  }

  absl::StatusOr<Table> TableAt(const Vector& tables, uint32_t i, absl::string_view what) const {
    // Does not check i against tables.length; each caller keeps i below the vector's length, and
    // only then are the offset bytes guaranteed inside the file.
    return Follow(tables.pos + 4 * static_cast<uint64_t>(i), what);
  }

 private:
  // The table that the offset stored at `at` points to.
  absl::StatusOr<Table> Follow(uint64_t at, absl::string_view what) const {
    // Requires that 4 bytes at `at` were checked already: Root checks 8 bytes at 0, SubTable
    // checks via Field, and TableAt checks via the enclosing vector.
    Table table;
    table.pos = at + Load<uint32_t>(at);
    if (!Has(table.pos, 4)) {
      return Corrupt(absl::StrCat(what, " points to byte ", table.pos,
                                  ", past the end of the ", size(), "-byte file"));
    }
    // The table starts with a signed offset that is subtracted from its own position to reach the
    // vtable, so the vtable may lie before or after the table; a result below 0 is refused.
    const int64_t vtable = static_cast<int64_t>(table.pos) - Load<int32_t>(table.pos);
    if (vtable < 0 || !Has(static_cast<uint64_t>(vtable), 4)) {
      return Corrupt(absl::StrCat("the vtable of ", what, " at byte ", table.pos,
                                  " lies outside the file"));
    }
    table.vtable = static_cast<uint64_t>(vtable);
    table.vtable_size = Load<uint16_t>(table.vtable);
    table.inline_size = Load<uint16_t>(table.vtable + 2);
    // An inline_size of at least 4 covers the vtable offset itself. The Has checks ensure that
    // later Field calls can load any vtable entry below vtable_size and any field inside
    // inline_size.
    if (table.vtable_size < 4 || table.vtable_size % 2 != 0 ||
        !Has(table.vtable, table.vtable_size) || table.inline_size < 4 ||
        !Has(table.pos, table.inline_size)) {
      return Corrupt(absl::StrCat("the vtable of ", what, " at byte ", table.pos,
                                  " is malformed"));
    }
    return table;
  }

  // A view only; the bytes must outlive the reader and every ModelParser that holds it.
  absl::string_view bytes_;
};

using Table = FlatReader::Table;

// IEEE half precision: 1 sign, 5 exponent and 10 mantissa bits. For example, 0x3C00 has exponent
// 15 and mantissa 0, giving 0x400 * 2^(15-25) = 1024 * 2^-10 = 1.0.
float HalfToFloat(uint16_t half) {
  const int sign = (half >> 15) ? -1 : 1;
  const int exponent = (half >> 10) & 0x1f;
  const int mantissa = half & 0x3ff;
  // Exponent 0 is zero or a subnormal, scaled as mantissa * 2^-24 with no implicit leading bit.
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  if (exponent == 31) {
    return mantissa == 0 ? sign * INFINITY : NAN;
  }
  return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

// One entry of the model's operator code table.
struct OperatorCode {
  int32_t builtin = 0;
  int32_t version = 1;
  std::string custom_name;  // for kOpCustom
};

// Holds the parse results in public members that TfliteModel::Parse moves out after Parse
// succeeds. codes_ is private state read by ReadOperator.
class ModelParser {
 public:
  explicit ModelParser(absl::string_view bytes) : reader_(bytes) {}

  // The order matters. Operator codes and tensors must be read before operators, because
  // ReadOperator bounds-checks against codes_ and tensors_, and FoldDequantize reads the tensors'
  // constant data. Only subgraph 0 is read.
  absl::Status Parse() {
    FE_ASSIGN_OR_RETURN(model, reader_.Root());
    // Root already checked 8 bytes, so this slice always has 4 bytes to compare.
    if (reader_.Slice(4, 4) != "TFL3") {
      return Corrupt("the file identifier is not TFL3; this is no TensorFlow Lite model");
    }
    FE_RETURN_IF_ERROR(ReadOperatorCodes(model));
    FE_ASSIGN_OR_RETURN(buffers, reader_.VectorField(model, field::kModelBuffers, 4, "buffers"));
    FE_ASSIGN_OR_RETURN(subgraphs,
                        reader_.VectorField(model, field::kModelSubgraphs, 4, "subgraphs"));
    if (subgraphs.length == 0) return Corrupt("the model has no subgraph");
    FE_ASSIGN_OR_RETURN(subgraph, reader_.TableAt(subgraphs, 0, "subgraph 0"));
    FE_RETURN_IF_ERROR(ReadTensors(subgraph, buffers));
    FE_ASSIGN_OR_RETURN(inputs, reader_.Ints(subgraph, field::kSubgraphInputs, "inputs"));
    FE_ASSIGN_OR_RETURN(outputs, reader_.Ints(subgraph, field::kSubgraphOutputs, "outputs"));
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
    FE_ASSIGN_OR_RETURN(ops,
                        reader_.VectorField(subgraph, field::kSubgraphOperators, 4, "operators"));
    // Operators are read in file order, and GraphChecker later relies on that order, since a
    // tensor must be written before it is read.
    for (uint32_t i = 0; i < ops.length; ++i) FE_RETURN_IF_ERROR(ReadOperator(ops, i));
    return absl::OkStatus();
  }

  std::vector<Tensor> tensors_;
  std::vector<Operator> operators_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;

 private:
  absl::Status ReadOperatorCodes(const Table& model) {
    FE_ASSIGN_OR_RETURN(codes,
                        reader_.VectorField(model, field::kModelOperatorCodes, 4, "operator codes"));
    for (uint32_t i = 0; i < codes.length; ++i) {
      const std::string what = absl::StrCat("operator code ", i);
      FE_ASSIGN_OR_RETURN(code, reader_.TableAt(codes, i, what));
      FE_ASSIGN_OR_RETURN(deprecated, reader_.Scalar<int8_t>(code, field::kCodeDeprecated, 0, what));
      FE_ASSIGN_OR_RETURN(builtin, reader_.Scalar<int32_t>(code, field::kCodeBuiltin, 0, what));
      // Files written before builtin_code existed hold the code only in the
      // deprecated byte; newer ones fill both, or leave it at 127 for codes
      // beyond a byte. The larger of the two is the real one.
      int32_t value = std::max<int32_t>(deprecated, builtin);
      FE_ASSIGN_OR_RETURN(version, reader_.Scalar<int32_t>(code, field::kCodeVersion, 1, what));
      std::string custom_name;
      // Only custom codes keep a name; CustomKindOf matches that name against OpKindName to pick
      // the operator.
      if (value == kOpCustom) {
        FE_ASSIGN_OR_RETURN(name, reader_.String(code, field::kCodeCustom, what));
        custom_name = std::move(name);
      }
      codes_.push_back(OperatorCode{value, version, std::move(custom_name)});
    }
    return absl::OkStatus();
  }

  absl::Status ReadTensors(const Table& subgraph, const FlatReader::Vector& buffers) {
    FE_ASSIGN_OR_RETURN(tensors, reader_.VectorField(subgraph, field::kSubgraphTensors, 4, "tensors"));
    // tensors_ is sized up front so the Tensor& references taken here and in ReadTensorData stay
    // valid for the whole loop.
    tensors_.resize(tensors.length);
    for (uint32_t i = 0; i < tensors.length; ++i) {
      const std::string what = absl::StrCat("tensor ", i);
      FE_ASSIGN_OR_RETURN(table, reader_.TableAt(tensors, i, what));
      Tensor& tensor = tensors_[i];
      FE_ASSIGN_OR_RETURN(name, reader_.String(table, field::kTensorName, what));
      FE_ASSIGN_OR_RETURN(shape, reader_.Ints(table, field::kTensorShape, what));
      FE_ASSIGN_OR_RETURN(type, reader_.Scalar<int8_t>(table, field::kTensorType, 0, what));
      FE_ASSIGN_OR_RETURN(buffer, reader_.Scalar<uint32_t>(table, field::kTensorBuffer, 0, what));
      tensor.name = std::move(name);
      tensor.shape.assign(shape.begin(), shape.end());
      // Types 0, 1 and 2 are TFLite's float32, float16 and int32; the cast below relies on
      // TensorType's enumerators carrying the same numbers.
      if (type != 0 && type != 1 && type != 2) {
        return absl::UnimplementedError(absl::StrCat(
            "Tensor ", i, " (", tensor.name, ") has TFLite type ", int{type},
            "; only float32, float16 and int32 tensors are supported"));
      }
      tensor.type = static_cast<TensorType>(type);
      FE_RETURN_IF_ERROR(ReadTensorData(i, buffer, buffers));
    }
    return absl::OkStatus();
  }

  absl::Status ReadTensorData(uint32_t index, uint32_t buffer_index,
                              const FlatReader::Vector& buffers) {
    Tensor& tensor = tensors_[index];
    const std::string what = absl::StrCat("tensor ", index, " (", tensor.name, ")");
    if (buffer_index >= buffers.length) {
      return Corrupt(absl::StrCat(what, " names buffer ", buffer_index, " of ", buffers.length));
    }
    // The index check above is the precondition TableAt needs.
    FE_ASSIGN_OR_RETURN(buffer, reader_.TableAt(buffers, buffer_index, "a buffer"));
    FE_ASSIGN_OR_RETURN(data, reader_.VectorField(buffer, field::kBufferData, 1, "buffer data"));
    uint64_t start = data.pos;
    uint64_t length = data.length;
    FE_ASSIGN_OR_RETURN(offset, reader_.Scalar<uint64_t>(buffer, field::kBufferOffset, 0, what));
    // An offset of 0 or 1 means the bytes, if any, are inline in the data vector. A larger offset
    // addresses bytes past the flatbuffer, measured from the start of the file, with their length
    // in size.
    if (offset > 1) {  // data kept after the flatbuffer, addressed from the file start
      FE_ASSIGN_OR_RETURN(size, reader_.Scalar<uint64_t>(buffer, field::kBufferSize, 0, what));
      if (!reader_.Has(offset, size)) {
        return Corrupt(absl::StrCat("the data of ", what, " lies outside the file"));
      }
      start = offset;
      length = size;
    }
    // A buffer with no bytes marks a tensor that is computed at run time rather than a constant,
    // so its float_data and int_data stay unset.
    if (length == 0) return absl::OkStatus();  // not a constant

    // The shape is checked here, before its count sizes an allocation. For example, a float16
    // tensor of shape [2, 3] needs 6 * 2 = 12 bytes; any other length is refused.
    FE_ASSIGN_OR_RETURN(count, CheckedElementCount(tensor.shape, what));
    const uint64_t width = tensor.type == TensorType::kFloat16 ? 2 : 4;
    if (length != static_cast<uint64_t>(count) * width) {
      return Corrupt(absl::StrCat(what, " holds ", length, " bytes of data, its shape needs ",
                                  count * width));
    }
    // int32 data goes to int_data. Float16 is widened to float32 on reading, so float_data always
    // holds 32-bit floats even while the tensor's type stays kFloat16.
    if (tensor.type == TensorType::kInt32) {
      // Held by shared_ptr so FoldDequantize can hand the same values to another tensor without
      // copying them.
      auto values = std::make_shared<std::vector<int32_t>>(count);
      for (int64_t k = 0; k < count; ++k) (*values)[k] = reader_.Load<int32_t>(start + 4 * k);
      tensor.int_data = std::move(values);
    } else {
      auto values = std::make_shared<std::vector<float>>(count);
      for (int64_t k = 0; k < count; ++k) {
        (*values)[k] = width == 2 ? HalfToFloat(reader_.Load<uint16_t>(start + 2 * k))
                                  : reader_.Load<float>(start + 4 * k);
      }
      tensor.float_data = std::move(values);
    }
    return absl::OkStatus();
  }

  absl::Status ReadOperator(const FlatReader::Vector& ops, uint32_t index) {
    const std::string what = absl::StrCat("operator ", index);
    FE_ASSIGN_OR_RETURN(table, reader_.TableAt(ops, index, what));
    FE_ASSIGN_OR_RETURN(code_index, reader_.Scalar<uint32_t>(table, field::kOpCodeIndex, 0, what));
    if (code_index >= codes_.size()) {
      return Corrupt(absl::StrCat(what, " names operator code ", code_index, " of ",
                                  codes_.size()));
    }
    const OperatorCode& code = codes_[code_index];
    FE_ASSIGN_OR_RETURN(inputs, reader_.Ints(table, field::kOpInputs, what));
    FE_ASSIGN_OR_RETURN(outputs, reader_.Ints(table, field::kOpOutputs, what));
    for (const std::vector<int32_t>* list : {&inputs, &outputs}) {
      for (int32_t t : *list) {
        // -1 is the schema's marker for an omitted optional input, so it passes here; GraphChecker
        // later refuses it wherever an input is required.
        if (t < -1 || t >= static_cast<int32_t>(tensors_.size())) {
          return Corrupt(absl::StrCat(what, " names tensor ", t, " of ", tensors_.size()));
        }
      }
    }
    // A folded DEQUANTIZE is never added to operators_, so operator positions in the checked
    // graph, and in GraphChecker's messages, can be lower than the file's operator indices.
    if (code.builtin == kOpDequantize) return FoldDequantize(index, inputs, outputs);

    Operator op;
    op.inputs.assign(inputs.begin(), inputs.end());
    op.outputs.assign(outputs.begin(), outputs.end());
    FE_ASSIGN_OR_RETURN(kind, KindOf(code, index));
    op.kind = kind;
    // Custom operators keep their parameters as flexbuffer bytes; builtin ones use a typed options
    // table chosen by the union tag.
    if (code.builtin == kOpCustom) {
      FE_RETURN_IF_ERROR(ReadCustomOptions(table, index, op));
    } else {
      FE_ASSIGN_OR_RETURN(options_type,
                          reader_.Scalar<uint8_t>(table, field::kOpOptionsType, 0, what));
      FE_ASSIGN_OR_RETURN(options, reader_.SubTable(table, field::kOpOptions, what));
      FE_RETURN_IF_ERROR(ReadOptions(options_type, options, index, op));
    }
    operators_.push_back(std::move(op));
    return absl::OkStatus();
  }

  // Only these builtins map to an OpKind; any other code, including ones inside the name table,
  // yields Unimplemented with the operator's name.
  static absl::StatusOr<OpKind> KindOf(const OperatorCode& code, uint32_t index) {
    switch (code.builtin) {
      case kOpAdd: return OpKind::kAdd;
      case kOpConcatenation: return OpKind::kConcatenation;
      case kOpConv2d: return OpKind::kConv2d;
      case kOpDepthwiseConv2d: return OpKind::kDepthwiseConv2d;
      case kOpMaxPool2d: return OpKind::kMaxPool2d;
      case kOpMul: return OpKind::kMul;
      case kOpPad: return OpKind::kPad;
      case kOpPrelu: return OpKind::kPrelu;
      case kOpRelu: return OpKind::kRelu;
      case kOpReshape: return OpKind::kReshape;
      case kOpStridedSlice: return OpKind::kStridedSlice;
      case kOpCustom:
        return CustomKindOf(code, index);
      default:
        return absl::UnimplementedError(absl::StrCat(
            "Operator ", index, " is ", BuiltinName(code.builtin),
            ", which the face engine does not support"));
    }
  }

  static absl::StatusOr<OpKind> CustomKindOf(const OperatorCode& code, uint32_t index) {
    // The candidates are matched by OpKindName, so those strings must equal the custom names
    // written in the model files.
    static constexpr OpKind kCustomKinds[] = {OpKind::kLandmarksToTransformMatrix,
                                              OpKind::kTransformTensorBilinear,
                                              OpKind::kTransformLandmarks};
    for (OpKind kind : kCustomKinds) {
      if (code.custom_name != OpKindName(kind)) continue;
      // A matching name with any version other than kCustomOperatorVersion is refused rather than
      // read with the wrong parameter layout.
      if (code.version != kCustomOperatorVersion) {
        return absl::UnimplementedError(absl::StrCat(
            "Operator ", index, " is version ", code.version, " of the custom operator \"",
            code.custom_name, "\"; the face engine implements version ",
            kCustomOperatorVersion));
      }
      return kind;
    }
    return absl::UnimplementedError(absl::StrCat(
        "Operator ", index, " is the custom operator \"", code.custom_name,
        "\", which the face engine does not support"));
  }

  absl::Status ReadCustomOptions(const Table& table, uint32_t index, Operator& op) {
    const std::string what = absl::StrCat("operator ", index, " (", OpKindName(op.kind), ")");
    // An absent format field defaults to flexbuffers, so only an explicit other value is refused.
    FE_ASSIGN_OR_RETURN(format, reader_.Scalar<int8_t>(table, field::kOpCustomOptionsFormat,
                                                       kFlexbuffersFormat, what));
    if (format != kFlexbuffersFormat) {
      return Corrupt(absl::StrCat(what, " has custom options in format ", int{format}));
    }
    FE_ASSIGN_OR_RETURN(bytes, reader_.VectorField(table, field::kOpCustomOptions, 1, what));
    const absl::string_view options = reader_.Slice(bytes.pos, bytes.length);
    // Errors from the option parsers are reported as DataLoss with the operator's name in front,
    // whatever status code the parser returned.
    auto with_context = [&](const absl::Status& status) {
      return Corrupt(absl::StrCat(what, ": ", status.message()));
    };
    if (op.kind == OpKind::kLandmarksToTransformMatrix) {
      absl::StatusOr<TransformMatrixOptions> parsed = ParseTransformMatrixOptions(options);
      if (!parsed.ok()) return with_context(parsed.status());
      op.transform_matrix = *std::move(parsed);
    } else if (op.kind == OpKind::kTransformTensorBilinear) {
      absl::StatusOr<BilinearOutputSize> parsed = ParseBilinearOutputSize(options);
      if (!parsed.ok()) return with_context(parsed.status());
      op.bilinear_size = *parsed;
    }
    return absl::OkStatus();  // TransformLandmarks has no parameters
  }

  // The options table each operator expects (none for the rest).
  static uint8_t OptionsTypeOf(OpKind kind) {
    // Operators outside this switch, such as RELU, PRELU and the custom ones, expect no options
    // table.
    switch (kind) {
      case OpKind::kAdd: return kOptionsAdd;
      case OpKind::kConcatenation: return kOptionsConcatenation;
      case OpKind::kConv2d: return kOptionsConv2d;
      case OpKind::kDepthwiseConv2d: return kOptionsDepthwiseConv2d;
      case OpKind::kMaxPool2d: return kOptionsPool2d;
      case OpKind::kMul: return kOptionsMul;
      case OpKind::kPad: return kOptionsPad;
      case OpKind::kReshape: return kOptionsReshape;
      case OpKind::kStridedSlice: return kOptionsStridedSlice;
      default: return kOptionsNone;
    }
  }

  absl::Status ReadOptions(uint8_t type, const std::optional<Table>& options, uint32_t index,
                           Operator& op) {
    // A present table whose tag is kOptionsNone is treated as absent. Only the three window
    // operators need options, since strides have no usable default.
    if (!options.has_value() || type == kOptionsNone) {
      // Absent options take the schema's defaults; strides then stay 0,
      // which validation refuses for the window operators.
      if (op.kind == OpKind::kConv2d || op.kind == OpKind::kDepthwiseConv2d ||
          op.kind == OpKind::kMaxPool2d) {
        return Corrupt(absl::StrCat("operator ", index, " (", OpKindName(op.kind),
                                    ") has no options"));
      }
      return absl::OkStatus();
    }
    // A tag meant for another operator would make the field ids below read the wrong fields, so a
    // mismatch is refused.
    if (type != OptionsTypeOf(op.kind)) {
      return Corrupt(absl::StrCat("operator ", index, " (", OpKindName(op.kind),
                                  ") carries options of union type ", int{type}));
    }
    // read refers to *options, which lives until ReadOptions returns, so the references inside
    // OptionsReader stay valid for every call below.
    OptionsReader read{reader_, *options, absl::StrCat("the options of operator ", index)};
    // Operators whose options carry no padding or activation keep these defaults, so they end up
    // with SAME padding and no activation.
    int8_t padding = kDefaultPadding, activation = kDefaultActivation;
    switch (op.kind) {
      case OpKind::kConv2d:
        FE_RETURN_IF_ERROR(ReadConvolutionOptions(read, padding, activation, op.window));
        break;
      case OpKind::kDepthwiseConv2d:
        FE_RETURN_IF_ERROR(ReadDepthwiseOptions(read, padding, activation, op.window));
        break;
      case OpKind::kMaxPool2d:
        FE_RETURN_IF_ERROR(ReadPoolOptions(read, padding, activation, op.window));
        break;
      case OpKind::kConcatenation: {
        FE_RETURN_IF_ERROR(read(concatenation_field::kAxis, 0, op.axis));
        FE_RETURN_IF_ERROR(read(concatenation_field::kActivation, kDefaultActivation, activation));
        break;
      }
      case OpKind::kAdd:
      case OpKind::kMul:
        FE_RETURN_IF_ERROR(read(arithmetic_field::kActivation, kDefaultActivation, activation));
        break;
      case OpKind::kStridedSlice:
        FE_RETURN_IF_ERROR(ReadSliceOptions(read, index, op.slice));
        break;
      default:
        break;  // PAD and RESHAPE take everything from their tensors
    }
    if (padding != 0 && padding != 1) {
      return Corrupt(absl::StrCat("operator ", index, " has padding type ", int{padding}));
    }
    // Set for every operator, not only the window ones; only the window shape checks read it.
    op.window.padding = padding == 0 ? Padding::kSame : Padding::kValid;
    // For example, a CONV_2D storing activation 3 gets a fused RELU6, while 4 or higher is refused
    // as unsupported.
    switch (activation) {
      case 0: op.activation = Activation::kNone; break;
      case 1: op.activation = Activation::kRelu; break;
      case 2: op.activation = Activation::kReluMinus1To1; break;
      case 3: op.activation = Activation::kRelu6; break;
      default:
        return absl::UnimplementedError(absl::StrCat(
            "Operator ", index, " (", OpKindName(op.kind), ") has fused activation ",
            int{activation}, ", which the face engine does not support"));
    }
    return absl::OkStatus();
  }

  // Reads one field of an options table into `out`, or its default when absent.
  struct OptionsReader {
    const FlatReader& reader;
    const Table& table;
    std::string what;

    template <typename T>
    absl::Status operator()(int field_id, T fallback, T& out) const {
      // T is deduced from out and fallback together, so both must have the exact type of the
      // schema field; that is why the slice offset below passes uint8_t{0}.
      FE_ASSIGN_OR_RETURN(value, reader.Scalar<T>(table, field_id, fallback, what));
      out = value;
      return absl::OkStatus();
    }
  };

  static absl::Status ReadConvolutionOptions(const OptionsReader& read, int8_t& padding,
                                             int8_t& activation, WindowOptions& w) {
    // Absent dilations default to 1, while absent strides stay 0 and WindowShape refuses them.
    FE_RETURN_IF_ERROR(read(conv_field::kPadding, kDefaultPadding, padding));
    FE_RETURN_IF_ERROR(read(conv_field::kStrideW, kDefaultStride, w.stride_w));
    FE_RETURN_IF_ERROR(read(conv_field::kStrideH, kDefaultStride, w.stride_h));
    FE_RETURN_IF_ERROR(read(conv_field::kActivation, kDefaultActivation, activation));
    FE_RETURN_IF_ERROR(read(conv_field::kDilationW, kDefaultDilation, w.dilation_w));
    return read(conv_field::kDilationH, kDefaultDilation, w.dilation_h);
  }

  static absl::Status ReadDepthwiseOptions(const OptionsReader& read, int8_t& padding,
                                           int8_t& activation, WindowOptions& w) {
    FE_RETURN_IF_ERROR(read(depthwise_field::kPadding, kDefaultPadding, padding));
    FE_RETURN_IF_ERROR(read(depthwise_field::kStrideW, kDefaultStride, w.stride_w));
    FE_RETURN_IF_ERROR(read(depthwise_field::kStrideH, kDefaultStride, w.stride_h));
    // A depth multiplier of 0 is kept when the field is absent; ConvolutionShape takes the output
    // channels from the filter shape instead.
    FE_RETURN_IF_ERROR(read(depthwise_field::kDepthMultiplier, 0, w.depth_multiplier));
    FE_RETURN_IF_ERROR(read(depthwise_field::kActivation, kDefaultActivation, activation));
    FE_RETURN_IF_ERROR(read(depthwise_field::kDilationW, kDefaultDilation, w.dilation_w));
    return read(depthwise_field::kDilationH, kDefaultDilation, w.dilation_h);
  }

  static absl::Status ReadPoolOptions(const OptionsReader& read, int8_t& padding,
                                      int8_t& activation, WindowOptions& w) {
    FE_RETURN_IF_ERROR(read(pool_field::kPadding, kDefaultPadding, padding));
    FE_RETURN_IF_ERROR(read(pool_field::kStrideW, kDefaultStride, w.stride_w));
    FE_RETURN_IF_ERROR(read(pool_field::kStrideH, kDefaultStride, w.stride_h));
    // An absent filter size stays 0, which WindowShape refuses as out of range.
    FE_RETURN_IF_ERROR(read(pool_field::kFilterW, 0, w.filter_w));
    FE_RETURN_IF_ERROR(read(pool_field::kFilterH, 0, w.filter_h));
    return read(pool_field::kActivation, kDefaultActivation, activation);
  }

  // Only the begin and end masks; the others reshape the result, which no
  // model here needs.
  static absl::Status ReadSliceOptions(const OptionsReader& read, uint32_t index,
                                       SliceMasks& masks) {
    // Bit d of each mask refers to dimension d, as ResolveStridedSlice reads them.
    FE_RETURN_IF_ERROR(read(slice_field::kBeginMask, 0, masks.begin));
    FE_RETURN_IF_ERROR(read(slice_field::kEndMask, 0, masks.end));
    int32_t ellipsis = 0, new_axis = 0, shrink = 0;
    uint8_t offset = 0;
    FE_RETURN_IF_ERROR(read(slice_field::kEllipsisMask, 0, ellipsis));
    FE_RETURN_IF_ERROR(read(slice_field::kNewAxisMask, 0, new_axis));
    FE_RETURN_IF_ERROR(read(slice_field::kShrinkAxisMask, 0, shrink));
    FE_RETURN_IF_ERROR(read(slice_field::kOffset, uint8_t{0}, offset));
    // All four are read only so that a model using them is refused rather than sliced with the
    // wrong shape.
    if (ellipsis != 0 || new_axis != 0 || shrink != 0 || offset != 0) {
      return absl::UnimplementedError(absl::StrCat(
          "Operator ", index, " (STRIDED_SLICE) uses an ellipsis, new-axis or shrink mask or "
          "end offsets, which the face engine does not support"));
    }
    return absl::OkStatus();
  }

  // A DEQUANTIZE of a float16 constant becomes a float32 constant: the
  // weights were expanded on reading, so the operator has nothing left to do.
  absl::Status FoldDequantize(uint32_t index, const std::vector<int32_t>& inputs,
                              const std::vector<int32_t>& outputs) {
    // A -1 input or output is refused here, before either one indexes tensors_.
    if (inputs.size() != 1 || outputs.size() != 1 || inputs[0] < 0 || outputs[0] < 0) {
      return Corrupt(absl::StrCat("operator ", index, " (DEQUANTIZE) needs one input and one output"));
    }
    const Tensor& source = tensors_[inputs[0]];
    Tensor& target = tensors_[outputs[0]];
    if (source.type != TensorType::kFloat16 || source.float_data == nullptr) {
      return absl::UnimplementedError(absl::StrCat(
          "Operator ", index, " is DEQUANTIZE of a tensor that is not a float16 constant, "
          "which the face engine does not support"));
    }
    // The target must still be a computed float32 tensor of the same shape, so the fold cannot
    // overwrite an existing constant or change a tensor's size.
    if (target.type != TensorType::kFloat32 || target.is_constant() ||
        target.shape != source.shape) {
      return Corrupt(absl::StrCat("operator ", index,
                                  " (DEQUANTIZE) writes a tensor of another shape or type"));
    }
    // Both tensors now share one vector, and the target becomes a float32 constant. Operators must
    // read the target, because FloatInput refuses the source's float16 type.
    target.float_data = source.float_data;
    return absl::OkStatus();
  }

  FlatReader reader_;
  std::vector<OperatorCode> codes_;
};

// ---- graph checks ----------------------------------------------------------

class GraphChecker {
 public:
  // Keeps references to the graph's vectors, so it must not outlive them; Validate builds it as a
  // temporary. written_ starts all false and marks each tensor once it is produced.
  GraphChecker(const std::vector<Tensor>& tensors, const std::vector<Operator>& ops,
               const std::vector<int>& inputs, const std::vector<int>& outputs)
      : tensors_(tensors), ops_(ops), inputs_(inputs), outputs_(outputs),
        written_(tensors.size(), false) {}

  // CheckTensor runs first so that every later shape product is known to be bounded. Graph inputs
  // are then marked as written, operators are replayed in order, and outputs are checked last,
  // because only then is it known whether something wrote them.
  absl::Status Check() {
    for (size_t i = 0; i < tensors_.size(); ++i) FE_RETURN_IF_ERROR(CheckTensor(i));
    if (inputs_.empty() || outputs_.empty()) {
      return Corrupt("the graph has no inputs or no outputs");
    }
    for (int t : inputs_) {
      FE_RETURN_IF_ERROR(CheckGraphEnd(t, "input"));
      // The same written_ flag doubles as a duplicate detector for the inputs list.
      if (written_[t]) return Corrupt(absl::StrCat("tensor ", t, " is listed twice as an input"));
      written_[t] = true;
    }
    for (size_t i = 0; i < ops_.size(); ++i) FE_RETURN_IF_ERROR(CheckOperator(i));
    for (int t : outputs_) {
      FE_RETURN_IF_ERROR(CheckGraphEnd(t, "output"));
      if (!written_[t]) {
        return Corrupt(absl::StrCat("graph output tensor ", t, " is written by no operator"));
      }
    }
    return CheckEveryResultIsUsed();
  }

 private:
  absl::Status CheckTensor(size_t i) const {
    const Tensor& t = tensors_[i];
    if (t.shape.size() > kMaxRank) {
      return Corrupt(absl::StrCat("tensor ", i, " (", t.name, ") has rank ", t.shape.size()));
    }
    FE_ASSIGN_OR_RETURN(count, CheckedElementCount(t.shape, absl::StrCat("tensor ", i, " (",
                                                                        t.name, ")")));
    // A constant's stored value count must match its shape, so kernels can index the data by shape
    // without bounds checks.
    const size_t stored = t.float_data ? t.float_data->size() : t.int_data ? t.int_data->size() : 0;
    if (t.is_constant() && stored != static_cast<size_t>(count)) {
      return Corrupt(absl::StrCat("tensor ", i, " (", t.name, ") holds ", stored,
                                  " values, its shape needs ", count));
    }
    return absl::OkStatus();
  }

  // XNNPACK aborts at start-up on a computed value that nothing consumes, so
  // every operator's result must be read by another operator or be an output.
  absl::Status CheckEveryResultIsUsed() const {
    // Runs after every operator passed CheckOperator, so all output and input indices used here
    // are within range and -1 inputs are skipped.
    std::vector<bool> used(tensors_.size(), false);
    for (int t : outputs_) used[t] = true;
    for (const Operator& op : ops_) {
      for (int t : op.inputs) {
        if (t >= 0) used[t] = true;
      }
    }
    for (size_t i = 0; i < ops_.size(); ++i) {
      if (!used[ops_[i].output()]) {
        return Fail(i, absl::StrCat("writes tensor ", ops_[i].output(),
                                    ", which no operator reads and which is no graph output"));
      }
    }
    return absl::OkStatus();
  }

  absl::Status CheckGraphEnd(int t, const char* role) const {
    // Also refuses -1, which is valid only as an omitted operator input.
    if (t < 0 || t >= static_cast<int>(tensors_.size())) {
      return Corrupt(absl::StrCat("graph ", role, " names tensor ", t, " of ", tensors_.size()));
    }
    if (tensors_[t].is_constant() || tensors_[t].type != TensorType::kFloat32) {
      return Corrupt(absl::StrCat("graph ", role, " tensor ", t, " is not a float32 variable"));
    }
    return absl::OkStatus();
  }

  // The operator's message prefix: "operator 3 (CONV_2D)".
  std::string Name(size_t i) const {
    return absl::StrCat("operator ", i, " (", OpKindName(ops_[i].kind), ")");
  }

  absl::Status Fail(size_t i, absl::string_view why) const {
    return Corrupt(absl::StrCat(Name(i), " ", why));
  }

  // Input `k` of operator `i` must exist, be float32 and be known by now.
  absl::StatusOr<const Tensor*> FloatInput(size_t i, size_t k, bool constant) const {
    // Reads the input in one of two modes. With constant set, the tensor must hold float_data;
    // with it unset, it must hold none and must have been written by a graph input or an earlier
    // operator. An int32 constant always fails the float32 test first.
    const Operator& op = ops_[i];
    if (k >= op.inputs.size() || op.inputs[k] < 0) {
      return Fail(i, absl::StrCat("lacks input ", k));
    }
    const int t = op.inputs[k];
    const Tensor& tensor = tensors_[t];
    if (tensor.type != TensorType::kFloat32) {
      return Fail(i, absl::StrCat("reads tensor ", t, ", which is not float32"));
    }
    if (constant != (tensor.float_data != nullptr)) {
      return Fail(i, absl::StrCat("needs tensor ", t, " to be ",
                                  constant ? "a constant" : "computed"));
    }
    if (!constant && !written_[t]) {
      return Fail(i, absl::StrCat("reads tensor ", t, " before anything writes it"));
    }
    return &tensor;
  }

  absl::Status CheckOperator(size_t i) {
    // Each operator writes exactly one tensor, and each tensor is written at most once, so every
    // computed tensor has a single producer.
    const Operator& op = ops_[i];
    if (op.outputs.size() != 1 || op.outputs[0] < 0 ||
        op.outputs[0] >= static_cast<int>(tensors_.size())) {
      return Fail(i, "needs exactly one output");
    }
    for (int t : op.inputs) {
      if (t < -1 || t >= static_cast<int>(tensors_.size())) {
        return Fail(i, absl::StrCat("names tensor ", t, " of ", tensors_.size()));
      }
    }
    const int out_index = op.outputs[0];
    const Tensor& out = tensors_[out_index];
    // A tensor already marked in written_ is a graph input or the output of an earlier operator.
    if (out.is_constant() || out.type != TensorType::kFloat32 || written_[out_index]) {
      return Fail(i, absl::StrCat("writes tensor ", out_index,
                                  ", which is a constant, not float32 or written before"));
    }
    absl::StatusOr<std::vector<int>> expected = ExpectedOutputShape(i);
    if (!expected.ok()) return expected.status();
    // The declared output shape must equal the derived one exactly. For example, a CONV_2D output
    // declared [1,64,64,16] where the inputs give [1,63,63,16] is refused.
    if (*expected != out.shape) {
      return Fail(i, absl::StrCat("writes a tensor of shape [", absl::StrJoin(out.shape, ","),
                                  "] where its inputs give [", absl::StrJoin(*expected, ","), "]"));
    }
    // Marked only after all checks pass, so a later operator can read this tensor.
    written_[out_index] = true;
    return absl::OkStatus();
  }

  absl::StatusOr<std::vector<int>> ExpectedOutputShape(size_t i) const {
    const Operator& op = ops_[i];
    // Every operator kind reads a computed float32 tensor at operand::kData; kind-specific inputs
    // are checked in the branches.
    FE_ASSIGN_OR_RETURN(in, FloatInput(i, operand::kData, false));
    switch (op.kind) {
      case OpKind::kAdd: {
        FE_ASSIGN_OR_RETURN(other, FloatInput(i, operand::kOther, false));
        // ADD needs identical shapes and does not broadcast, unlike MUL.
        if (other->shape != in->shape) return Fail(i, "adds tensors of different shapes");
        return in->shape;
      }
      case OpKind::kMul:
        return ProductShape(i, *in);
      case OpKind::kRelu:
        return in->shape;
      case OpKind::kConv2d:
      case OpKind::kDepthwiseConv2d:
        return ConvolutionShape(i, *in);
      case OpKind::kMaxPool2d:
        if (in->shape.size() != 4) return Fail(i, "needs a 4-D input");
        return WindowShape(i, *in, op.window.filter_h, op.window.filter_w, in->shape[3]);
      case OpKind::kPad:
        return PadShape(i, *in);
      case OpKind::kPrelu: {
        FE_ASSIGN_OR_RETURN(slope, FloatInput(i, operand::kSlope, true));
        // The slope count must equal the input's last dimension. For example, input [1,8,8,16]
        // accepts a slope of [16] or [1,1,16] but not [8,2].
        const int channels = in->shape.empty() ? 0 : in->shape.back();
        if (slope->shape.empty() || slope->shape.back() != channels ||
            slope->num_elements() != channels) {
          return Fail(i, "needs one slope per channel");
        }
        return in->shape;
      }
      case OpKind::kReshape:
        // The target shape is the output tensor's own; only the size must agree.
        if (tensors_[op.output()].num_elements() != in->num_elements()) {
          return Fail(i, "changes the number of elements");
        }
        // RESHAPE's result is the output tensor's own declared shape, so the comparison in
        // CheckOperator always passes and the element count here is its only check.
        return tensors_[op.output()].shape;
      case OpKind::kConcatenation:
        return ConcatenationShape(i);
      case OpKind::kStridedSlice:
        return SliceShape(i, *in);
      case OpKind::kLandmarksToTransformMatrix:
        return TransformMatrixShape(i, *in);
      case OpKind::kTransformTensorBilinear:
        return BilinearShape(i, *in);
      case OpKind::kTransformLandmarks: {
        FE_RETURN_IF_ERROR(CheckMatrixInput(i));
        const std::vector<int>& s = in->shape;
        if (s.size() != 3 || s[0] != 1 || (s[2] != 2 && s[2] != 3)) {
          return Fail(i, "needs landmarks of shape [1, N, 2] or [1, N, 3]");
        }
        return s;
      }
    }
    // Reached only for an OpKind value not named in the switch.
    return Fail(i, "is unknown");
  }

  // MUL's second factor may be a constant, and broadcasts.
  absl::StatusOr<std::vector<int>> ProductShape(size_t i, const Tensor& in) const {
    // The mode passed to FloatInput follows the operand itself, so a computed factor must be
    // written earlier and a constant one must hold float data.
    const Operator& op = ops_[i];
    if (!op.has_input(operand::kOther)) return Fail(i, "lacks input 1");
    const Tensor& other = tensors_[op.input(operand::kOther)];
    FE_ASSIGN_OR_RETURN(factor, FloatInput(i, operand::kOther, other.is_constant()));
    // For example, [1,8,8,16] times [16] gives [1,8,8,16], while [1,8,8,16] times [8] yields an
    // empty vector and is refused.
    std::vector<int> shape = BroadcastShape(in.shape, factor->shape);
    if (shape.empty()) return Fail(i, "multiplies tensors that do not broadcast");
    return shape;
  }

  // A constant int32 tensor with one value per dimension of `rank`.
  absl::StatusOr<const std::vector<int32_t>*> IntsPerDimension(size_t i, int position,
                                                               size_t rank) const {
    // Used for a strided slice's begin, end and strides; each must be a constant int32 tensor with
    // exactly one value per input dimension.
    const Operator& op = ops_[i];
    if (!op.has_input(position) || !tensors_[op.input(position)].int_data) {
      return Fail(i, absl::StrCat("needs constant int32 input ", position));
    }
    const std::vector<int32_t>& values = *tensors_[op.input(position)].int_data;
    if (values.size() != rank) return Fail(i, "needs one begin, end and stride per dimension");
    return &values;
  }

  absl::StatusOr<std::vector<int>> SliceShape(size_t i, const Tensor& in) const {
    const size_t rank = in.shape.size();
    FE_ASSIGN_OR_RETURN(begin, IntsPerDimension(i, operand::kBegin, rank));
    FE_ASSIGN_OR_RETURN(end, IntsPerDimension(i, operand::kEnd, rank));
    FE_ASSIGN_OR_RETURN(strides, IntsPerDimension(i, operand::kStrides, rank));
    // Zero strides are refused here because ResolveStridedSlice divides by the stride.
    for (int32_t stride : *strides) {
      if (stride == 0) return Fail(i, "has a stride of 0");
    }
    SliceWindow window = ResolveStridedSlice(in.shape, *begin, *end, *strides, ops_[i].slice);
    // Any dimension whose resolved range holds no element makes the whole slice empty, which is
    // refused.
    for (int count : window.count) {
      if (count < 1) return Fail(i, "gives an empty slice");
    }
    return window.count;
  }

  absl::Status CheckMatrixInput(size_t i) const {
    FE_ASSIGN_OR_RETURN(matrix, FloatInput(i, operand::kMatrix, false));
    // The landmark operators use a 4x4 matrix produced at run time, not a constant.
    if (matrix->shape != std::vector<int>{1, 4, 4}) return Fail(i, "needs a [1, 4, 4] matrix");
    return absl::OkStatus();
  }

  absl::StatusOr<std::vector<int>> TransformMatrixShape(size_t i, const Tensor& in) const {
    const TransformMatrixOptions& o = ops_[i].transform_matrix;
    const std::vector<int>& s = in.shape;
    if (s.size() != 3 || s[0] != 1 || s[2] != 3) {
      return Fail(i, "needs landmarks of shape [1, N, 3]");
    }
    // Starts from the two rotation landmarks and folds in every subset index. For example, with N
    // = 468 landmarks, any index of 468 or more is refused.
    int largest = std::max(o.left_rotation_index, o.right_rotation_index);
    for (int index : o.subset) largest = std::max(largest, index);
    if (largest >= s[1]) {
      return Fail(i, absl::StrCat("names landmark ", largest, " of ", s[1]));
    }
    return std::vector<int>{1, 4, 4};
  }

  absl::StatusOr<std::vector<int>> BilinearShape(size_t i, const Tensor& in) const {
    FE_RETURN_IF_ERROR(CheckMatrixInput(i));
    if (in.shape.size() != 4 || in.shape[0] != 1) return Fail(i, "needs a [1, H, W, C] input");
    const BilinearOutputSize& size = ops_[i].bilinear_size;
    // Height and width come from the custom options; the channel count passes through from the
    // input.
    return std::vector<int>{1, size.height, size.width, in.shape[3]};
  }

  absl::StatusOr<std::vector<int>> WindowShape(size_t i, const Tensor& in, int filter_h,
                                               int filter_w, int channels) const {
    const WindowOptions& w = ops_[i].window;
    // Capping every stride, dilation and window at 4096 keeps (filter - 1) * dilation well inside
    // int64 in WindowOutputSize.
    constexpr int kMaxWindow = 1 << 12;
    for (int v : {w.stride_h, w.stride_w, w.dilation_h, w.dilation_w, filter_h, filter_w}) {
      if (v < 1 || v > kMaxWindow) return Fail(i, "has a stride, dilation or window out of range");
    }
    const int oh = WindowOutputSize(w.padding, in.shape[1], filter_h, w.stride_h, w.dilation_h);
    const int ow = WindowOutputSize(w.padding, in.shape[2], filter_w, w.stride_w, w.dilation_w);
    // Under VALID padding, a dilated window wider than the input gives 0 and is refused here.
    if (oh < 1 || ow < 1) return Fail(i, "has a window larger than its input");
    return std::vector<int>{in.shape[0], oh, ow, channels};
  }

  absl::StatusOr<std::vector<int>> ConvolutionShape(size_t i, const Tensor& in) const {
    const Operator& op = ops_[i];
    FE_ASSIGN_OR_RETURN(filter, FloatInput(i, operand::kFilter, true));
    if (in.shape.size() != 4 || filter->shape.size() != 4) return Fail(i, "needs 4-D tensors");
    const std::vector<int>& f = filter->shape;
    // A CONV_2D filter is [out, h, w, in]; a depthwise filter is [1, h, w, out].
    int out_channels = f[0];
    if (op.kind == OpKind::kConv2d) {
      if (f[3] != in.shape[3]) return Fail(i, "has a filter for another channel count");
    } else {
      // For example, a depthwise filter [1,3,3,64] on a 32-channel input gives 64 output channels,
      // a multiplier of 2.
      out_channels = f[3];
      if (f[0] != 1 || out_channels % in.shape[3] != 0) {
        return Fail(i, "has a filter that is no multiple of the input channels");
      }
    }
    // The bias is optional, but when present it must be a float32 constant with one value per
    // output channel.
    if (op.has_input(operand::kBias)) {
      FE_ASSIGN_OR_RETURN(bias, FloatInput(i, operand::kBias, true));
      if (bias->num_elements() != out_channels) return Fail(i, "needs one bias per output channel");
    }
    return WindowShape(i, in, f[1], f[2], out_channels);
  }

  absl::StatusOr<std::vector<int>> PadShape(size_t i, const Tensor& in) const {
    const Operator& op = ops_[i];
    if (!op.has_input(operand::kPaddings) || !tensors_[op.input(operand::kPaddings)].int_data) {
      return Fail(i, "needs constant int32 paddings");
    }
    const Tensor& pads = tensors_[op.input(operand::kPaddings)];
    const size_t rank = in.shape.size();
    // Paddings must be a [rank, 2] table of before and after amounts.
    if (pads.shape != std::vector<int>{static_cast<int>(rank), 2}) {
      return Fail(i, "needs one pair of paddings per dimension");
    }
    std::vector<int> shape = in.shape;
    for (size_t d = 0; d < rank; ++d) {
      // For example, input [1,64,64,3] with paddings [[0,0],[1,1],[1,1],[0,0]] gives [1,66,66,3].
      const int32_t before = (*pads.int_data)[2 * d], after = (*pads.int_data)[2 * d + 1];
      if (before < 0 || after < 0 || before > kMaxTensorElements || after > kMaxTensorElements) {
        return Fail(i, "has a negative or oversized padding");
      }
      shape[d] += before + after;
    }
    return shape;
  }

  absl::StatusOr<std::vector<int>> ConcatenationShape(size_t i) const {
    const Operator& op = ops_[i];
    FE_ASSIGN_OR_RETURN(first, FloatInput(i, 0, false));
    std::vector<int> shape = first->shape;
    // Only non-negative axes are accepted. TfliteModel::Parse converts negative ones, while graphs
    // passed straight to FromGraph must already use them.
    if (op.axis < 0 || op.axis >= static_cast<int>(shape.size())) {
      return Fail(i, absl::StrCat("has axis ", op.axis, " outside its rank"));
    }
    // Each part is within the element limit, so the sum cannot overflow 64 bits.
    int64_t joined = shape[op.axis];
    // Inputs after the first must match its rank and every dimension except the axis. For example,
    // [1,4,4,8] and [1,4,4,16] on axis 3 give [1,4,4,24].
    for (size_t k = 1; k < op.inputs.size(); ++k) {
      FE_ASSIGN_OR_RETURN(part, FloatInput(i, k, false));
      if (part->shape.size() != shape.size()) return Fail(i, "joins tensors of different ranks");
      for (size_t d = 0; d < shape.size(); ++d) {
        if (static_cast<int>(d) == op.axis) {
          joined += part->shape[d];
        } else if (part->shape[d] != shape[d]) {
          return Fail(i, "joins tensors that differ off the axis");
        }
      }
    }
    if (joined > kMaxTensorElements) {
      return Fail(i, absl::StrCat("joins tensors into an axis of ", joined,
                                  ", more than the ", kMaxTensorElements,
                                  " elements a tensor may hold"));
    }
    shape[op.axis] = static_cast<int>(joined);
    return shape;
  }

  const std::vector<Tensor>& tensors_;
  const std::vector<Operator>& ops_;
  const std::vector<int>& inputs_;
  const std::vector<int>& outputs_;
  std::vector<bool> written_;
};

}  // namespace

// The three custom names here double as the lookup keys CustomKindOf compares against the model's
// custom operator names, so they must match those names exactly.
const char* OpKindName(OpKind kind) {
  switch (kind) {
    case OpKind::kAdd: return "ADD";
    case OpKind::kConcatenation: return "CONCATENATION";
    case OpKind::kConv2d: return "CONV_2D";
    case OpKind::kDepthwiseConv2d: return "DEPTHWISE_CONV_2D";
    case OpKind::kMaxPool2d: return "MAX_POOL_2D";
    case OpKind::kMul: return "MUL";
    case OpKind::kPad: return "PAD";
    case OpKind::kPrelu: return "PRELU";
    case OpKind::kRelu: return "RELU";
    case OpKind::kReshape: return "RESHAPE";
    case OpKind::kStridedSlice: return "STRIDED_SLICE";
    case OpKind::kLandmarksToTransformMatrix: return "Landmarks2TransformMatrix";
    case OpKind::kTransformTensorBilinear: return "TransformTensorBilinear";
    case OpKind::kTransformLandmarks: return "TransformLandmarks";
  }
  return "?";
}

// Expects begin, end and strides to have at least one entry per dimension and no zero stride;
// SliceShape ensures both. For each dimension it returns the first index, the step and the element
// count.
SliceWindow ResolveStridedSlice(const std::vector<int>& shape, const std::vector<int32_t>& begin,
                                const std::vector<int32_t>& end,
                                const std::vector<int32_t>& strides, SliceMasks masks) {
  SliceWindow window;
  for (size_t d = 0; d < shape.size(); ++d) {
    const int64_t size = shape[d];
    const int64_t step = strides[d];
    // A forward slice runs within [0, size], a backward one within [-1, size - 1].
    const int64_t low = step > 0 ? 0 : -1, high = step > 0 ? size : size - 1;
    // A masked bound takes the full-range edge; otherwise a negative index counts from the end and
    // is clamped into the legal range.
    auto resolve = [&](int64_t index, bool masked, int64_t edge) {
      if (masked) return edge;
      if (index < 0) index += size;
      return std::clamp(index, low, high);
    };
    const int64_t first = resolve(begin[d], (masks.begin >> d) & 1, step > 0 ? 0 : size - 1);
    const int64_t last = resolve(end[d], (masks.end >> d) & 1, step > 0 ? size : -1);
    // For example, size 10, begin 2, end -1 and stride 3 give first 2, last 9 and span 7, so
    // ceil(7/3) = 3 elements: 2, 5 and 8. With begin -1, end 0 and stride -2, first is 9 and last
    // 0, so ceil(9/2) = 5 elements: 9, 7, 5, 3 and 1.
    const int64_t span = step > 0 ? last - first : first - last;
    const int64_t stride = step > 0 ? step : -step;
    window.start.push_back(static_cast<int>(first));
    window.step.push_back(static_cast<int>(step));
    window.count.push_back(span <= 0 ? 0 : static_cast<int>((span + stride - 1) / stride));
  }
  return window;
}

// Dimensions are aligned from the end, as in NumPy. An empty result is the signal that the shapes
// are incompatible.
std::vector<int> BroadcastShape(const std::vector<int>& a, const std::vector<int>& b) {
  const size_t rank = std::max(a.size(), b.size());
  std::vector<int> shape(rank);
  for (size_t k = 0; k < rank; ++k) {
    // Dimension k counted from the end; a missing one is 1.
    const int da = k < a.size() ? a[a.size() - 1 - k] : 1;
    const int db = k < b.size() ? b[b.size() - 1 - k] : 1;
    // Two sizes are compatible only when they are equal or one of them is 1; the larger size wins.
    if (da != db && da != 1 && db != 1) return {};
    shape[rank - 1 - k] = std::max(da, db);
  }
  return shape;
}

// Does no sign or overflow check, so use it only on shapes already passed through
// CheckedElementCount.
int64_t ElementCount(const std::vector<int>& shape) {
  int64_t count = 1;
  for (int dim : shape) count *= dim;
  return count;
}

int WindowOutputSize(Padding padding, int input, int filter, int stride, int dilation) {
  // SAME ignores filter and dilation and rounds up: for example, 128 at stride 2 gives 64, and 127
  // at stride 2 also gives 64.
  if (padding == Padding::kSame) return (input + stride - 1) / stride;
  // Under VALID, a dilated filter covers (filter - 1) * dilation + 1 inputs. For example, input
  // 128, filter 3, stride 2 and dilation 1 give (128 - 3) / 2 + 1 = 63.
  const int64_t effective = static_cast<int64_t>(filter - 1) * dilation + 1;
  if (input < effective) return 0;
  return static_cast<int>((input - effective) / stride + 1);
}

absl::StatusOr<TfliteModel> TfliteModel::Parse(std::string bytes) {
  // The parser views bytes, which live only for this call; every name and constant it keeps is
  // copied into owned storage, so the returned model does not refer to them.
  ModelParser parser(bytes);
  FE_RETURN_IF_ERROR(parser.Parse());
  // Concatenation axes may count from the end; the graph keeps them positive.
  for (Operator& op : parser.operators_) {
    // For example, axis -1 on a rank-4 input becomes 3. The guards skip operators without a first
    // input, leaving GraphChecker to report them.
    if (op.kind == OpKind::kConcatenation && op.axis < 0 && !op.inputs.empty() &&
        op.inputs[0] >= 0) {
      op.axis += static_cast<int>(parser.tensors_[op.inputs[0]].shape.size());
    }
  }
  return FromGraph(std::move(parser.tensors_), std::move(parser.operators_),
                   std::move(parser.inputs_), std::move(parser.outputs_));
}

// The only path that yields a TfliteModel: its members are set and must pass Validate before the
// model is returned.
absl::StatusOr<TfliteModel> TfliteModel::FromGraph(std::vector<Tensor> tensors,
                                                   std::vector<Operator> operators,
                                                   std::vector<int> inputs,
                                                   std::vector<int> outputs) {
  TfliteModel model;
  model.tensors_ = std::move(tensors);
  model.operators_ = std::move(operators);
  model.inputs_ = std::move(inputs);
  model.outputs_ = std::move(outputs);
  FE_RETURN_IF_ERROR(model.Validate());
  return model;
}

absl::Status TfliteModel::Validate() const {
  // Builds a new checker on each call, so repeated validations start with fresh written_ state.
  return GraphChecker(tensors_, operators_, inputs_, outputs_).Check();
}

}  // namespace face_engine
