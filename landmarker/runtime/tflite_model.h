// The face engine's reader of TensorFlow Lite model files.
// In: the bytes of a .tflite flatbuffer. Out: one float32 graph (tensors with
// shapes and constant data, operators with their options) ready for the runner.
// Fails with DataLoss when the bytes are truncated or inconsistent, and with
// Unimplemented naming the operator when the graph uses one the runner lacks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "landmarker/runtime/custom_operators.h"

namespace face_engine {

// TensorFlow Lite's tensor type codes for the types this reader keeps.
enum class TensorType : int8_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2 };

enum class OpKind {
  kAdd,
  kConcatenation,
  kConv2d,
  kDepthwiseConv2d,
  kMaxPool2d,
  kMul,
  kPad,
  kPrelu,
  kRelu,
  kReshape,
  kStridedSlice,
  // MediaPipe's custom operators (custom_operators.h).
  kLandmarksToTransformMatrix,
  kTransformTensorBilinear,
  kTransformLandmarks,
};

// Where each operator finds its inputs, as TFLite orders them.
namespace operand {
constexpr int kData = 0;                           // the tensor operated on
constexpr int kFilter = 1, kBias = 2;              // CONV_2D, DEPTHWISE_CONV_2D
constexpr int kOther = 1;                          // ADD, MUL
constexpr int kSlope = 1;                          // PRELU
constexpr int kPaddings = 1;                       // PAD
constexpr int kBegin = 1, kEnd = 2, kStrides = 3;  // STRIDED_SLICE
constexpr int kMatrix = 1;                         // TransformTensorBilinear, TransformLandmarks
}  // namespace operand

const char* OpKindName(OpKind kind);

enum class Padding { kSame, kValid };

// The fused activations the runner can clamp to.
enum class Activation { kNone, kRelu, kReluMinus1To1, kRelu6 };

// The number of elements of a tensor of `shape` (1 for a scalar), in 64 bits.
int64_t ElementCount(const std::vector<int>& shape);

struct Tensor {
  std::string name;
  std::vector<int> shape;
  TensorType type = TensorType::kFloat32;
  // Constant contents; shared so that runtimes keep them alive on their own.
  // Float16 constants are already expanded into float_data.
  std::shared_ptr<const std::vector<float>> float_data;
  std::shared_ptr<const std::vector<int32_t>> int_data;

  bool is_constant() const { return float_data != nullptr || int_data != nullptr; }
  int64_t num_elements() const { return ElementCount(shape); }
};

// Options of the convolution and pooling operators, as TFLite stores them
// (width before height). Unused fields keep their defaults.
struct WindowOptions {
  Padding padding = Padding::kSame;
  int stride_w = 1;
  int stride_h = 1;
  int dilation_w = 1;
  int dilation_h = 1;
  int filter_w = 1;  // pooling only; convolutions take it from the filter
  int filter_h = 1;
  int depth_multiplier = 1;
};

// STRIDED_SLICE: bit d set means dimension d's begin (or end) is ignored and
// the slice runs from (or to) that dimension's edge.
struct SliceMasks {
  int32_t begin = 0;
  int32_t end = 0;
};

struct Operator {
  OpKind kind = OpKind::kAdd;
  std::vector<int> inputs;   // tensor indices; -1 marks an absent optional input
  std::vector<int> outputs;
  Activation activation = Activation::kNone;
  WindowOptions window;
  int axis = 0;  // concatenation, already made non-negative
  SliceMasks slice;
  TransformMatrixOptions transform_matrix;  // Landmarks2TransformMatrix
  BilinearOutputSize bilinear_size;         // TransformTensorBilinear

  int input(int position) const { return inputs[position]; }
  bool has_input(int position) const {
    return position < static_cast<int>(inputs.size()) && inputs[position] >= 0;
  }
  int output() const { return outputs[0]; }
};

// Where a strided slice starts in each dimension, its step and its length.
struct SliceWindow {
  std::vector<int> start;
  std::vector<int> step;
  std::vector<int> count;
};

// Resolves TFLite's strided-slice arithmetic (negative indices count from the
// end, masks, clamping to the shape); a count of 0 means an empty slice.
SliceWindow ResolveStridedSlice(const std::vector<int>& shape, const std::vector<int32_t>& begin,
                                const std::vector<int32_t>& end,
                                const std::vector<int32_t>& strides, SliceMasks masks);

// The shape two tensors broadcast to, numpy style (shapes aligned at their
// ends, a dimension of 1 stretches); empty when they do not broadcast.
std::vector<int> BroadcastShape(const std::vector<int>& a, const std::vector<int>& b);

class TfliteModel {
 public:
  // Reads a model file. Only the first subgraph is kept (these models have one).
  static absl::StatusOr<TfliteModel> Parse(std::string bytes);

  // Builds a model from parts, with the same checks as Parse (tests build
  // small graphs this way).
  static absl::StatusOr<TfliteModel> FromGraph(std::vector<Tensor> tensors,
                                               std::vector<Operator> operators,
                                               std::vector<int> inputs,
                                               std::vector<int> outputs);

  const std::vector<Tensor>& tensors() const { return tensors_; }
  const std::vector<Operator>& operators() const { return operators_; }
  const std::vector<int>& inputs() const { return inputs_; }
  const std::vector<int>& outputs() const { return outputs_; }

 private:
  TfliteModel() = default;
  absl::Status Validate() const;

  std::vector<Tensor> tensors_;
  std::vector<Operator> operators_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
};

// Output height or width of a window of `filter` taps spaced `dilation` apart,
// moved by `stride` over `input` positions, as TensorFlow computes it.
int WindowOutputSize(Padding padding, int input, int filter, int stride, int dilation);

}  // namespace face_engine
