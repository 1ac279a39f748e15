#include "landmarker/runtime/model_runner.h"

#include <pthreadpool.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "absl/strings/str_cat.h"
#include "landmarker/runtime/custom_operators.h"
#include "landmarker/runtime/status_macros.h"
#include "landmarker/runtime/xnnpack_stage.h"

namespace face_engine {
namespace {

// Joins the parts along `axis`: for each index before the axis, one chunk of
// every part in turn.
void Concatenate(const std::vector<const float*>& parts,
                 const std::vector<std::vector<int>>& part_shapes, int axis, float* out) {
  size_t outer = 1;
  for (int d = 0; d < axis; ++d) outer *= part_shapes[0][d];
  for (size_t o = 0; o < outer; ++o) {
    for (size_t p = 0; p < parts.size(); ++p) {
      const size_t chunk = static_cast<size_t>(ElementCount(part_shapes[p])) / outer;
      std::memcpy(out, parts[p] + o * chunk, chunk * sizeof(float));
      out += chunk;
    }
  }
}

// The input element behind each output element of a slice, found by stepping
// through the output's indices like an odometer.
std::vector<size_t> SliceOffsets(const std::vector<int>& in_shape, const SliceWindow& window) {
  const size_t rank = in_shape.size();
  std::vector<size_t> in_strides(rank, 1);
  for (size_t d = rank; d-- > 1;) in_strides[d - 1] = in_strides[d] * in_shape[d];
  std::vector<int> index(rank, 0);
  std::vector<size_t> offsets(static_cast<size_t>(ElementCount(window.count)));
  for (size_t& at : offsets) {
    at = 0;
    for (size_t d = 0; d < rank; ++d) {
      at += static_cast<size_t>(window.start[d] + index[d] * window.step[d]) * in_strides[d];
    }
    for (size_t d = rank; d-- > 0;) {
      if (++index[d] < window.count[d]) break;
      index[d] = 0;
    }
  }
  return offsets;
}

void Gather(const float* in, const std::vector<size_t>& offsets, float* out) {
  for (size_t at : offsets) *out++ = in[at];
}

TensorShape3 HeightWidthChannels(const std::vector<int>& nhwc) {
  return TensorShape3{nhwc[1], nhwc[2], nhwc[3]};
}

void RunHostOperator(const Operator& op, const std::vector<const float*>& inputs,
                     const std::vector<std::vector<int>>& input_shapes, float* output,
                     const std::vector<int>& output_shape,
                     const std::vector<size_t>& slice_offsets) {
  switch (op.kind) {
    case OpKind::kConcatenation:
      Concatenate(inputs, input_shapes, op.axis, output);
      return;
    case OpKind::kStridedSlice:
      Gather(inputs[operand::kData], slice_offsets, output);
      return;
    case OpKind::kLandmarksToTransformMatrix:
      LandmarksToTransformMatrix(op.transform_matrix, inputs[operand::kData], output);
      return;
    case OpKind::kTransformTensorBilinear:
      TransformTensorBilinear(inputs[operand::kData],
                              HeightWidthChannels(input_shapes[operand::kData]),
                              inputs[operand::kMatrix], output_shape[1], output_shape[2], output);
      return;
    case OpKind::kTransformLandmarks: {
      const std::vector<int>& points = input_shapes[operand::kData];  // [1, N, dims]
      TransformLandmarks(inputs[operand::kData], points[1], points[2], inputs[operand::kMatrix],
                         output);
      return;
    }
    default:
      return;  // XNNPACK's operators never become host operators
  }
}

}  // namespace

struct ModelRunner::ThreadPool {
  ~ThreadPool() {
    if (pool != nullptr) pthreadpool_destroy(pool);
  }
  pthreadpool_t pool = nullptr;
};

ModelRunner::ModelRunner() : pool_(std::make_unique<ThreadPool>()) {}

ModelRunner::~ModelRunner() = default;

int ModelRunner::AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

absl::StatusOr<std::unique_ptr<ModelRunner>> ModelRunner::Create(const TfliteModel& model,
                                                                 int num_threads) {
  std::unique_ptr<ModelRunner> runner(new ModelRunner());
  FE_RETURN_IF_ERROR(runner->Build(model, num_threads));
  return runner;
}

absl::Status ModelRunner::Build(const TfliteModel& model, int num_threads) {
  FE_RETURN_IF_ERROR(CheckConcatenations(model));
  const std::vector<int> stage_of = PlanStages(model);
  AllocateBuffers(model, stage_of);
  FE_RETURN_IF_ERROR(StartThreadPool(num_threads));
  return BuildStages(model, stage_of);
}

// Concatenations are joined only at the graph's outputs, from parts that
// are neither graph inputs nor outputs.
absl::Status ModelRunner::CheckConcatenations(const TfliteModel& model) {
  const std::vector<Operator>& ops = model.operators();
  const std::set<int> graph_outputs(model.outputs().begin(), model.outputs().end());
  const std::set<int> graph_inputs(model.inputs().begin(), model.inputs().end());
  std::set<int> consumed;
  for (const Operator& op : ops) consumed.insert(op.inputs.begin(), op.inputs.end());
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind != OpKind::kConcatenation) continue;
    if (!graph_outputs.count(ops[i].output()) || consumed.count(ops[i].output())) {
      return absl::UnimplementedError(absl::StrCat(
          "Operator ", i, " (CONCATENATION) feeds other operators; the face engine joins "
          "tensors only at the graph's outputs"));
    }
    for (int part : ops[i].inputs) {
      if (graph_outputs.count(part) || graph_inputs.count(part)) {
        return absl::UnimplementedError(absl::StrCat(
            "Operator ", i, " (CONCATENATION) joins a graph input or output tensor"));
      }
    }
  }
  return absl::OkStatus();
}

// Each operator's stage: XNNPACK stages are even, host stages odd, and an
// operator runs in the first stage of its kind that comes after every stage
// writing one of its inputs. The file's order is an order of execution, so
// one pass suffices.
std::vector<int> ModelRunner::PlanStages(const TfliteModel& model) {
  const std::vector<Operator>& ops = model.operators();
  std::vector<int> stage_of_tensor(model.tensors().size(), 0);
  std::vector<int> stage_of(ops.size(), 0);
  for (size_t i = 0; i < ops.size(); ++i) {
    int stage = 0;
    for (int t : ops[i].inputs) {
      if (t >= 0) stage = std::max(stage, stage_of_tensor[t]);
    }
    const bool on_host = !RunsOnXnnpack(ops[i].kind);
    if (on_host != (stage % 2 == 1)) ++stage;
    stage_of[i] = stage;
    stage_of_tensor[ops[i].output()] = stage;
  }
  return stage_of;
}

// A buffer for every tensor the caller or a host operator touches, and for
// every tensor one stage hands to another.
void ModelRunner::AllocateBuffers(const TfliteModel& model, const std::vector<int>& stage_of) {
  const std::vector<Tensor>& tensors = model.tensors();
  const std::vector<Operator>& ops = model.operators();
  std::vector<bool> needed(tensors.size(), false);
  std::vector<int> producer_stage(tensors.size(), -1);
  for (int t : model.inputs()) needed[t] = true;
  for (int t : model.outputs()) needed[t] = true;
  for (size_t i = 0; i < ops.size(); ++i) {
    const bool on_host = !RunsOnXnnpack(ops[i].kind);
    producer_stage[ops[i].output()] = stage_of[i];
    if (on_host) needed[ops[i].output()] = true;
    for (int t : ops[i].inputs) {
      if (t < 0 || tensors[t].is_constant()) continue;
      if (on_host || producer_stage[t] != stage_of[i]) needed[t] = true;
    }
  }
  buffer_of_tensor_.assign(tensors.size(), -1);
  for (size_t t = 0; t < tensors.size(); ++t) {
    if (!needed[t]) continue;
    buffer_of_tensor_[t] = static_cast<int>(buffers_.size());
    Buffer buffer;
    buffer.tensor = static_cast<int>(t);
    buffer.shape = tensors[t].shape;
    buffer.data.assign(tensors[t].num_elements() + XnnpackStage::SlackFloats(), 0.0f);
    buffers_.push_back(std::move(buffer));
  }
  for (int t : model.inputs()) inputs_.push_back(buffer_of_tensor_[t]);
  for (int t : model.outputs()) outputs_.push_back(buffer_of_tensor_[t]);
}

absl::Status ModelRunner::StartThreadPool(int num_threads) {
  num_threads_ = std::clamp(num_threads, 1, AvailableCpus());
  if (num_threads_ == 1) return absl::OkStatus();
  pool_->pool = pthreadpool_create(static_cast<size_t>(num_threads_));
  if (pool_->pool == nullptr) return absl::InternalError("Could not start the thread pool");
  return absl::OkStatus();
}

absl::Status ModelRunner::BuildStages(const TfliteModel& model,
                                      const std::vector<int>& stage_of) {
  const int last = stage_of.empty() ? -1 : *std::max_element(stage_of.begin(), stage_of.end());
  for (int s = 0; s <= last; ++s) {
    std::vector<int> operators;
    for (size_t i = 0; i < stage_of.size(); ++i) {
      if (stage_of[i] == s) operators.push_back(static_cast<int>(i));
    }
    if (operators.empty()) continue;
    Stage stage;
    if (s % 2 == 0) {
      FE_ASSIGN_OR_RETURN(xnnpack, BuildXnnpackStage(model, operators));
      stage.xnnpack = std::move(xnnpack);
    } else {
      for (int i : operators) stage.host.push_back(BuildHostOperator(model, i));
    }
    stages_.push_back(std::move(stage));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<XnnpackStage>> ModelRunner::BuildXnnpackStage(
    const TfliteModel& model, const std::vector<int>& operators) {
  std::set<int> written, read;
  for (int i : operators) {
    const Operator& op = model.operators()[i];
    written.insert(op.output());
    for (int t : op.inputs) {
      if (t >= 0) read.insert(t);
    }
  }
  std::vector<XnnpackStage::External> externals;
  for (int t : written) {
    if (buffer_of_tensor_[t] >= 0) externals.push_back({t, BufferOf(t), true});
  }
  for (int t : read) {
    if (buffer_of_tensor_[t] >= 0 && !written.count(t)) {
      externals.push_back({t, BufferOf(t), false});
    }
  }
  return XnnpackStage::Create(model, operators, externals, pool_->pool);
}

ModelRunner::HostOperator ModelRunner::BuildHostOperator(const TfliteModel& model, int index) {
  const std::vector<Tensor>& tensors = model.tensors();
  HostOperator host;
  host.op = model.operators()[index];
  for (int t : host.op.inputs) {
    if (t < 0 || tensors[t].int_data != nullptr) continue;  // slice bounds are resolved below
    host.inputs.push_back(BufferOf(t));
    host.input_shapes.push_back(tensors[t].shape);
  }
  host.output = BufferOf(host.op.output());
  host.output_shape = tensors[host.op.output()].shape;
  if (host.op.kind == OpKind::kStridedSlice) {
    auto ints = [&](int position) { return *tensors[host.op.input(position)].int_data; };
    const std::vector<int>& shape = tensors[host.op.input(operand::kData)].shape;
    host.slice_offsets = SliceOffsets(
        shape, ResolveStridedSlice(shape, ints(operand::kBegin), ints(operand::kEnd),
                                   ints(operand::kStrides), host.op.slice));
  }
  return host;
}

absl::Status ModelRunner::Run() {
  for (Stage& stage : stages_) {
    if (stage.xnnpack != nullptr) {
      FE_RETURN_IF_ERROR(stage.xnnpack->Run());
      continue;
    }
    for (const HostOperator& h : stage.host) {
      RunHostOperator(h.op, h.inputs, h.input_shapes, h.output, h.output_shape,
                      h.slice_offsets);
    }
  }
  return absl::OkStatus();
}

}  // namespace face_engine
