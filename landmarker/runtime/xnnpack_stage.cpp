/*
 * Builds and runs one XNNPACK runtime over a chosen set of a TfliteModel's operators. Create
 * starts XNNPACK once per process, defines each external tensor with its input or output flag, and
 * then has SubgraphBuilder define each operator's float tensors and one node per operator, using
 * the model's tensor indices as value ids. It then compiles the subgraph into a runtime, discards
 * the subgraph, and binds each external tensor to the caller's buffer, so Run only has to invoke.
 * Impl owns the runtime and holds shared references to the constant weights. RunsOnXnnpack lists
 * the operator kinds the builder accepts.
 */
#include "landmarker/runtime/xnnpack_stage.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <cmath>
#include <mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "landmarker/runtime/status_macros.h"

namespace face_engine {
namespace {

// Where TFLite's filter shapes keep the kernel size and channel counts:
// convolution [O, kh, kw, I], depthwise [1, kh, kw, C * multiplier].
constexpr int kFilterOutputChannels = 0, kFilterHeight = 1, kFilterWidth = 2,
              kFilterInputChannels = 3;
// The channel dimension of an NHWC data tensor.
constexpr int kNhwcChannels = 3;

// SAME padding is XNNPACK's TensorFlow flag with all four explicit paddings 0.
constexpr uint32_t kNoExplicitPadding = 0;
// The convolution is a single group, so every input channel feeds every output channel.
constexpr uint32_t kOneGroup = 1;
constexpr uint32_t kNoFlags = 0;

// Turns an XNNPACK status into text for error messages; a value outside the switch falls through
// to "unknown status".
const char* StatusName(xnn_status status) {
  switch (status) {
    case xnn_status_success: return "success";
    case xnn_status_uninitialized: return "uninitialized";
    case xnn_status_invalid_parameter: return "invalid parameter";
    case xnn_status_invalid_state: return "invalid state";
    case xnn_status_unsupported_parameter: return "unsupported parameter";
    case xnn_status_unsupported_hardware: return "unsupported hardware";
    case xnn_status_out_of_memory: return "out of memory";
  }
  return "unknown status";
}

// call_once runs xnn_initialize only once per process, and the status is static, so every later
// call returns that first result; a failed start is never retried.
absl::Status InitializeXnnpack() {
  static std::once_flag once;
  static xnn_status status = xnn_status_uninitialized;
  std::call_once(once, [] { status = xnn_initialize(nullptr); });
  if (status != xnn_status_success) {
    return absl::InternalError(absl::StrCat("XNNPACK could not start: ", StatusName(status)));
  }
  return absl::OkStatus();
}

// Infinite bounds mean the node's output is not clamped.
struct OutputRange {
  float min = -INFINITY;
  float max = INFINITY;
};

// Maps a fused activation to the clamp bounds XNNPACK applies to a node's output; for example,
// kRelu6 gives [0, 6]. The trailing return covers values outside the enum.
OutputRange RangeOf(Activation activation) {
  switch (activation) {
    case Activation::kNone: return {};
    case Activation::kRelu: return {0.0f, INFINITY};
    case Activation::kReluMinus1To1: return {-1.0f, 1.0f};
    case Activation::kRelu6: return {0.0f, 6.0f};
  }
  return {};
}

// Builds the XNNPACK subgraph of one run, one node per operator; value ids
// are the model's tensor indices.
class SubgraphBuilder {
 public:
  // defined_ has one flag per model tensor, so a tensor shared by externals and several operators
  // is defined only once. constants_ is Impl's vector, filled as float constants are defined.
  SubgraphBuilder(const TfliteModel& model, xnn_subgraph_t subgraph,
                  std::vector<std::shared_ptr<const std::vector<float>>>& constants)
      : model_(model), subgraph_(subgraph), constants_(constants),
        defined_(model.tensors().size(), false) {}

  // Marks a tensor as exchanged with the caller before any node uses it.
  absl::Status DefineExternal(const XnnpackStage::External& external) {
    // Externals are defined before any operator, so their flag sticks: a later Define of the same
    // tensor returns early and does not redefine it as internal.
    return Define(external.tensor, external.is_output ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT
                                                      : XNN_VALUE_FLAG_EXTERNAL_INPUT);
  }

  // XNNPACK needs each value defined before a node refers to it, so inputs and output come first.
  // Absent inputs (-1) and integer constants are skipped because builders such as AddPad read the
  // integers themselves, and a PReLU slope is left to AddPrelu, which defines it with its own 1-D
  // shape.
  absl::Status AddOperator(int index) {
    const Operator& op = model_.operators()[index];
    for (size_t k = 0; k < op.inputs.size(); ++k) {
      const int t = op.inputs[k];
      if (t < 0 || model_.tensors()[t].int_data != nullptr) continue;
      if (op.kind == OpKind::kPrelu && k == operand::kSlope) continue;  // AddPrelu's own, 1-D
      FE_RETURN_IF_ERROR(Define(t, 0));
    }
    // Defined as internal unless an external already claimed this tensor.
    FE_RETURN_IF_ERROR(Define(op.output(), 0));
    const xnn_status status = AddNode(op);
    if (status != xnn_status_success) {
      return absl::InternalError(absl::StrCat("XNNPACK refused operator ", index, " (",
                                              OpKindName(op.kind), "): ", StatusName(status)));
    }
    return absl::OkStatus();
  }

 private:
  // A float constant's buffer is handed to XNNPACK by pointer, and its shared_ptr goes into
  // constants_ so the buffer stays alive for the stage. Other tensors get no data and are either
  // allocated by the runtime or bound at setup. The value id requested is the tensor index itself,
  // which is why the returned id is not used.
  absl::Status Define(int tensor, uint32_t flags) {
    if (defined_[tensor]) return absl::OkStatus();
    const Tensor& t = model_.tensors()[tensor];
    // Shape converted from int to size_t; a scalar gets zero dimensions.
    std::vector<size_t> dims(t.shape.begin(), t.shape.end());
    const void* data = nullptr;
    if (t.float_data != nullptr) {
      constants_.push_back(t.float_data);
      data = t.float_data->data();
    }
    uint32_t id = 0;
    const xnn_status status = xnn_define_tensor_value(
        subgraph_, xnn_datatype_fp32, dims.size(), dims.data(), data,
        static_cast<uint32_t>(tensor), flags, &id);
    if (status != xnn_status_success) {
      return absl::InternalError(absl::StrCat("XNNPACK refused tensor ", tensor, " (", t.name,
                                              "): ", StatusName(status)));
    }
    defined_[tensor] = true;
    return absl::OkStatus();
  }

  // A negative index becomes XNN_INVALID_VALUE_ID instead of wrapping to a large unsigned id.
  static uint32_t Id(int tensor) {
    return tensor < 0 ? XNN_INVALID_VALUE_ID : static_cast<uint32_t>(tensor);
  }
  // Lets a convolution with no bias pass the invalid id without indexing past its inputs.
  static uint32_t OptionalId(const Operator& op, int position) {
    return op.has_input(position) ? Id(op.input(position)) : XNN_INVALID_VALUE_ID;
  }

  const std::vector<int>& ShapeOf(int tensor) const { return model_.tensors()[tensor].shape; }

  // Window operators are delegated; the rest map directly, with Relu as a clamp to [0, infinity).
  // An unknown kind returns unsupported_parameter, which AddOperator reports together with the
  // operator's name.
  xnn_status AddNode(const Operator& op) {
    const uint32_t in = Id(op.input(operand::kData));
    const uint32_t out = Id(op.output());
    const OutputRange range = RangeOf(op.activation);
    switch (op.kind) {
      case OpKind::kConv2d:
        return AddConvolution(op);
      case OpKind::kDepthwiseConv2d:
        return AddDepthwiseConvolution(op);
      case OpKind::kMaxPool2d:
        return AddMaxPooling(op);
      case OpKind::kAdd:
        return xnn_define_add2(subgraph_, range.min, range.max, in, Id(op.input(operand::kOther)),
                               out, kNoFlags);
      case OpKind::kMul:
        return xnn_define_multiply2(subgraph_, range.min, range.max, in,
                                    Id(op.input(operand::kOther)), out, kNoFlags);
      case OpKind::kRelu:
        return xnn_define_clamp(subgraph_, 0.0f, INFINITY, in, out, kNoFlags);
      case OpKind::kPrelu:
        return AddPrelu(op);
      case OpKind::kPad:
        return AddPad(op);
      // The target dims come from the output tensor's recorded shape, not from any shape operand.
      case OpKind::kReshape: {
        const std::vector<int>& shape = ShapeOf(op.output());
        std::vector<size_t> dims(shape.begin(), shape.end());
        return xnn_define_static_reshape(subgraph_, dims.size(), dims.data(), in, out, kNoFlags);
      }
      default:
        break;  // the runner's own operators never reach a subgraph
    }
    return xnn_status_unsupported_parameter;
  }

  // VALID passes no flag, and with all explicit paddings at 0 that means no padding.
  static uint32_t SamePaddingFlag(const WindowOptions& w) {
    return w.padding == Padding::kSame ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
  }

  // Kernel size and channel counts come from the filter shape [O, kh, kw, I]; for example, filter
  // [32, 3, 3, 16] gives a 3x3 kernel, 16 input channels and 32 output channels. Strides and
  // dilations are passed height first, although TFLite stores width first.
  xnn_status AddConvolution(const Operator& op) {
    const std::vector<int>& filter = ShapeOf(op.input(operand::kFilter));
    const OutputRange range = RangeOf(op.activation);
    const WindowOptions& w = op.window;
    return xnn_define_convolution_2d(
        subgraph_, kNoExplicitPadding, kNoExplicitPadding, kNoExplicitPadding,
        kNoExplicitPadding, filter[kFilterHeight], filter[kFilterWidth], w.stride_h, w.stride_w,
        w.dilation_h, w.dilation_w, kOneGroup, filter[kFilterInputChannels],
        filter[kFilterOutputChannels], range.min, range.max, Id(op.input(operand::kData)),
        Id(op.input(operand::kFilter)), OptionalId(op, operand::kBias), Id(op.output()),
        SamePaddingFlag(w));
  }

  xnn_status AddDepthwiseConvolution(const Operator& op) {
    const std::vector<int>& filter = ShapeOf(op.input(operand::kFilter));
    const int channels = ShapeOf(op.input(operand::kData))[kNhwcChannels];
    // TFLite's stored multiplier may be absent or stale; the shapes are not.
    const int multiplier = filter[kFilterInputChannels] / channels;
    const OutputRange range = RangeOf(op.activation);
    const WindowOptions& w = op.window;
    return xnn_define_depthwise_convolution_2d(
        subgraph_, kNoExplicitPadding, kNoExplicitPadding, kNoExplicitPadding,
        kNoExplicitPadding, filter[kFilterHeight], filter[kFilterWidth], w.stride_h, w.stride_w,
        w.dilation_h, w.dilation_w, multiplier, channels, range.min, range.max,
        Id(op.input(operand::kData)), Id(op.input(operand::kFilter)),
        OptionalId(op, operand::kBias), Id(op.output()), SamePaddingFlag(w));
  }

  // Pooling has no filter tensor, so the window size comes from the stored options; there is no
  // dilation.
  xnn_status AddMaxPooling(const Operator& op) {
    const OutputRange range = RangeOf(op.activation);
    const WindowOptions& w = op.window;
    constexpr uint32_t kNoDilation = 1;
    return xnn_define_max_pooling_2d(
        subgraph_, kNoExplicitPadding, kNoExplicitPadding, kNoExplicitPadding,
        kNoExplicitPadding, w.filter_h, w.filter_w, w.stride_h, w.stride_w, kNoDilation,
        kNoDilation, range.min, range.max, Id(op.input(operand::kData)), Id(op.output()),
        SamePaddingFlag(w));
  }

  // The paddings tensor is a flattened [rank, 2] integer constant; for example, {0,0, 1,1, 1,1,
  // 0,0} gives before {0,1,1,0} and after {0,1,1,0}. An odd trailing element is dropped by the /2.
  // Padded cells are filled with zero.
  xnn_status AddPad(const Operator& op) {
    const std::vector<int32_t>& pads = *model_.tensors()[op.input(operand::kPaddings)].int_data;
    std::vector<size_t> before, after;  // pads holds (before, after) per dimension
    for (size_t d = 0; d < pads.size() / 2; ++d) {
      before.push_back(pads[2 * d]);
      after.push_back(pads[2 * d + 1]);
    }
    constexpr float kPadValue = 0.0f;
    return xnn_define_static_constant_pad(subgraph_, before.data(), after.data(), kPadValue,
                                          Id(op.input(operand::kData)), Id(op.output()),
                                          kNoFlags);
  }

  // XNNPACK takes the slope as a 1-D [C] tensor whatever shape the file gives it.
  xnn_status AddPrelu(const Operator& op) {
    // The slope is defined with XNN_INVALID_VALUE_ID so XNNPACK assigns it a fresh id that cannot
    // collide with the tensor-index ids. Its buffer is kept in constants_, and its dims are the
    // element count; for example, a shape of [1, 1, 32] becomes [32].
    const Tensor& slope = model_.tensors()[op.input(operand::kSlope)];
    constants_.push_back(slope.float_data);
    const size_t dims[1] = {slope.float_data->size()};
    uint32_t slope_id = 0;
    const xnn_status status =
        xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, 1, dims, slope.float_data->data(),
                                XNN_INVALID_VALUE_ID, kNoFlags, &slope_id);
    if (status != xnn_status_success) return status;
    return xnn_define_prelu(subgraph_, Id(op.input(operand::kData)), slope_id, Id(op.output()),
                            kNoFlags);
  }

  // The model must outlive the builder, since tensors and operators are read by reference.
  const TfliteModel& model_;
  xnn_subgraph_t subgraph_;
  std::vector<std::shared_ptr<const std::vector<float>>>& constants_;
  std::vector<bool> defined_;
};

}  // namespace

// Lists exactly the kinds that AddNode turns into nodes; every other kind returns false.
bool RunsOnXnnpack(OpKind kind) {
  switch (kind) {
    case OpKind::kAdd:
    case OpKind::kConv2d:
    case OpKind::kDepthwiseConv2d:
    case OpKind::kMaxPool2d:
    case OpKind::kMul:
    case OpKind::kPad:
    case OpKind::kPrelu:
    case OpKind::kRelu:
    case OpKind::kReshape:
      return true;
    default:
      return false;  // no node in this XNNPACK, or MediaPipe's own
  }
}

// The subgraph is non-null here only if Create failed before the runtime was built, because a
// successful Create deletes it and nulls the pointer.
struct XnnpackStage::Impl {
  ~Impl() {
    if (runtime != nullptr) xnn_delete_runtime(runtime);
    if (subgraph != nullptr) xnn_delete_subgraph(subgraph);
  }

  xnn_subgraph_t subgraph = nullptr;
  xnn_runtime_t runtime = nullptr;
  // The weights XNNPACK reads while building and, for some nodes, running.
  std::vector<std::shared_ptr<const std::vector<float>>> constants;
};

XnnpackStage::XnnpackStage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XnnpackStage::~XnnpackStage() = default;

// XNN_EXTRA_BYTES rounded up to whole floats; for example, 16 bytes gives 4 floats.
size_t XnnpackStage::SlackFloats() {
  return (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);
}

// Order matters: externals, then operators, then runtime, then setup. On any early return, impl's
// destructor frees whatever was already created. Setup binds the external data pointers once, so
// those buffers must stay at the same address for the stage's life.
absl::StatusOr<std::unique_ptr<XnnpackStage>> XnnpackStage::Create(
    const TfliteModel& model, const std::vector<int>& operators,
    const std::vector<External>& externals, pthreadpool* pool) {
  FE_RETURN_IF_ERROR(InitializeXnnpack());
  auto impl = std::make_unique<Impl>();
  if (xnn_status s = xnn_create_subgraph(static_cast<uint32_t>(model.tensors().size()),
                                         kNoFlags, &impl->subgraph);
      s != xnn_status_success) {
    return absl::InternalError(absl::StrCat("XNNPACK could not create a subgraph: ",
                                            StatusName(s)));
  }
  // The builder writes into impl's subgraph and constants through references.
  SubgraphBuilder builder(model, impl->subgraph, impl->constants);
  for (const External& external : externals) FE_RETURN_IF_ERROR(builder.DefineExternal(external));
  for (int index : operators) FE_RETURN_IF_ERROR(builder.AddOperator(index));

  if (xnn_status s = xnn_create_runtime_v2(impl->subgraph, pool, kNoFlags, &impl->runtime);
      s != xnn_status_success) {
    return absl::InternalError(absl::StrCat("XNNPACK could not build the runtime: ",
                                            StatusName(s)));
  }
  // The runtime no longer needs the subgraph once built; nulling the pointer keeps Impl's
  // destructor from deleting it twice.
  xnn_delete_subgraph(impl->subgraph);
  impl->subgraph = nullptr;

  // The ids are the tensor indices, matching the ids the externals were defined with.
  std::vector<xnn_external_value> values;
  for (const External& external : externals) {
    values.push_back({static_cast<uint32_t>(external.tensor), external.data});
  }
  if (xnn_status s = xnn_setup_runtime(impl->runtime, values.size(), values.data());
      s != xnn_status_success) {
    return absl::InternalError(absl::StrCat("XNNPACK could not bind the model's buffers: ",
                                            StatusName(s)));
  }
  return std::unique_ptr<XnnpackStage>(new XnnpackStage(std::move(impl)));
}

// Each call computes from the buffers bound in Create and overwrites the bound outputs.
absl::Status XnnpackStage::Run() {
  if (xnn_status s = xnn_invoke_runtime(impl_->runtime); s != xnn_status_success) {
    return absl::InternalError(absl::StrCat("XNNPACK failed to run the model: ", StatusName(s)));
  }
  return absl::OkStatus();
}

}  // namespace face_engine
