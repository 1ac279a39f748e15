/*
 * Tests ModelRunner, which runs a parsed TfliteModel, by checking its output shapes, its behaviour
 * on a real photo, and how closely its numbers follow testing::RunReference. Each numeric check
 * goes through ExpectRunnerMatchesReference: it fills the runner's input buffers, runs both
 * executors on the same inputs and scores every output element with FindWorstElement against
 * kTolerance. The inputs come from the face models on crops of the astronaut photo, from the fuzz
 * corpus seed files, and from small graphs that GraphBuilder assembles tensor by tensor with
 * random weights. The last tests build malformed graphs and expect TfliteModel or
 * ModelRunner::Create to refuse them with an exact status code and message.
 */
#include "landmarker/runtime/model_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "reference_interpreter.h"

namespace face_engine {
namespace {

// XNNPACK sums in another order and with fused multiply-adds; the reference
// sums in double. Each element may differ by this much times (|expected| + 1):
// room for that over the mesh's ~100 layers while catching any wrong tap,
// channel or sample.
constexpr float kTolerance = 1e-3f;

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string rather
// than an error, so callers must check for emptiness themselves.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Turns a raw logit into a probability. For example, Sigmoid(x) > 0.9 holds exactly when x > ln 9,
// about 2.197.
float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The element whose difference uses up the largest share of its tolerance.
struct WorstElement {
  // Stays 0 with zero values when no element beats a share of 0, which covers identical outputs
  // and an empty expected vector.
  size_t index = 0;
  float actual = 0.0f;
  float expected = 0.0f;
  float share = 0.0f;  // |actual - expected| / allowed; above 1 fails
};

// actual must hold at least expected.size() floats. The allowed error grows with the expected
// value: for expected 2.0 it is 1e-3 * 3 = 0.003, so an actual of 2.0015 uses a share of 0.5.
WorstElement FindWorstElement(const float* actual, const std::vector<float>& expected) {
  WorstElement worst;
  for (size_t k = 0; k < expected.size(); ++k) {
    const float allowed = kTolerance * (std::fabs(expected[k]) + 1.0f);
    const float share = std::fabs(actual[k] - expected[k]) / allowed;
    // A NaN from the runner makes share NaN, which fails every ordinary comparison. It is caught
    // here explicitly and stored as infinity, so the caller's EXPECT_LE rejects it.
    if (share > worst.share || std::isnan(share)) {
      worst = {k, actual[k], expected[k], std::isnan(share) ? INFINITY : share};
    }
  }
  return worst;
}

// Runs both the runner and the reference on the same inputs and compares
// every output element by element.
void ExpectRunnerMatchesReference(const TfliteModel& model,
                                  const std::vector<std::vector<float>>& inputs,
                                  const std::string& label) {
  // A fresh runner per call means no state from earlier runs can leak into the comparison.
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(model);
  // An ASSERT in a void helper returns from the helper only; the calling test goes on running.
  ASSERT_TRUE(runner.ok()) << label << ": " << runner.status();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Input i of the runner receives inputs[i], so the outer vector must follow the model's input
    // order and each inner vector must match that buffer's element count.
    std::copy(inputs[i].begin(), inputs[i].end(), (*runner)->input(static_cast<int>(i)));
  }
  ASSERT_TRUE((*runner)->Run().ok()) << label;
  // The reference gets the same host vectors that were copied into the runner, so both executors
  // see bit-identical inputs.
  const std::vector<std::vector<float>> expected = testing::RunReference(model, inputs);
  // Checked before the loop, because output(o) would otherwise index past the runner's outputs.
  ASSERT_EQ(static_cast<int>(expected.size()), (*runner)->num_outputs()) << label;
  for (size_t o = 0; o < expected.size(); ++o) {
    const WorstElement worst = FindWorstElement((*runner)->output(static_cast<int>(o)), expected[o]);
    // Only the single worst element per output is reported, which keeps failure logs short even
    // when thousands of values differ.
    EXPECT_LE(worst.share, 1.0f) << label << ", output " << o << ": element " << worst.index
                                 << " is " << worst.actual << ", the reference gives "
                                 << worst.expected;
  }
}

// ---- the two face models on the astronaut photo ------------------------------

class FaceModelsTest : public ::testing::Test {
 protected:
  static TfliteModel Load(const std::string& name) {
    // VEXMIRA_MODEL_DIR is a compile-time macro and has to be defined by the build.
    const std::string path = std::string(VEXMIRA_MODEL_DIR) + "/" + name;
    const std::string bytes = ReadFile(path);
    // A missing file is recorded but not returned early. Parse then fails on the empty bytes and
    // takes the fallback below.
    if (bytes.empty()) {
      ADD_FAILURE() << "Model file " << path << " is missing; run tools/setup.sh to build models/";
    }
    absl::StatusOr<TfliteModel> model = TfliteModel::Parse(bytes);
    if (!model.ok()) {
      ADD_FAILURE() << path << ": " << model.status();
      // Returns a one-tensor graph with no operators whose input is its output, so the calling
      // test keeps going and records its own failures instead of crashing on a bad StatusOr.
      return *TfliteModel::FromGraph({Tensor{"x", {1}, TensorType::kFloat32, {}, {}}}, {}, {0}, {0});
    }
    return *std::move(model);
  }

  // A square crop of the photo, resized to size x size, RGB, mapped to [low, high].
  static std::vector<float> Crop(cv::Rect area, int size, float low, float high) {
    // Reads the photo from disk on every call, so each crop is independent of the others.
    const cv::Mat photo = cv::imread(VEXMIRA_ASTRONAUT_PNG, cv::IMREAD_COLOR);
    if (photo.empty()) {
      ADD_FAILURE() << "Cannot read " << VEXMIRA_ASTRONAUT_PNG << " (Debian's python3-skimage)";
      // Returns the expected number of zeros, so input copies still fit the buffer when the image
      // is absent.
      return std::vector<float>(size * size * 3, 0.0f);
    }
    cv::Mat resized, rgb;
    // INTER_AREA averages source pixels when shrinking. A 512 x 512 photo down to 128 x 128
    // therefore averages 4 x 4 blocks.
    cv::resize(photo(area), resized, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    // imread gives BGR order, and the models take RGB.
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    std::vector<float> values;
    // The layout is row-major height, width, channel (HWC), the same as the runner's NHWC input
    // with batch 1.
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        for (int c = 0; c < 3; ++c) {
          // A byte maps linearly onto [low, high]. With low -1 and high 1, byte 0 becomes -1, byte
          // 255 becomes 1 and byte 128 becomes about 0.004.
          values.push_back(low + rgb.at<cv::Vec3b>(y, x)[c] * (high - low) / 255.0f);
        }
    return values;
  }

  // The plain 468-point mesh, kept beside the bundle for these tests; the
  // bundle's own mesh is the refined one.
  static constexpr char kPlainMesh[] = "face_landmark.tflite";
  // Name of the model with seven outputs, which the refined-mesh tests below load.
  static constexpr char kRefinedMesh[] = "face_landmarks_detector.tflite";
  static constexpr int kPhotoSize = 512;
  // Covers the full photo, whose side is assumed to be kPhotoSize; a smaller image would make
  // photo(area) throw.
  static inline const cv::Rect kWholePhoto{0, 0, kPhotoSize, kPhotoSize};
  // A 180 x 180 square whose crop the mesh tests expect to score as a face.
  static inline const cv::Rect kFace{135, 35, 180, 180};
  // The top-left 150 x 150 square, which the mesh must not score as a face.
  static inline const cv::Rect kFlag{0, 0, 150, 150};
};

TEST_F(FaceModelsTest, DetectorInterfaceIsBoxesThenScores) {
  const TfliteModel model = Load("face_detector.tflite");
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(model);
  ASSERT_TRUE(runner.ok()) << runner.status();
  ASSERT_EQ((*runner)->num_inputs(), 1);
  // The detector takes one batch of 128 x 128 RGB values.
  EXPECT_EQ((*runner)->input_shape(0), (std::vector<int>{1, 128, 128, 3}));
  ASSERT_EQ((*runner)->num_outputs(), 2);
  // Output 0 holds 16 values for each of 896 entries, and output 1 holds one score per entry. The
  // order matters, because later tests read scores from index 1.
  EXPECT_EQ((*runner)->output_shape(0), (std::vector<int>{1, 896, 16}));
  EXPECT_EQ((*runner)->output_shape(1), (std::vector<int>{1, 896, 1}));
}

TEST_F(FaceModelsTest, DetectorFindsTheFaceAndMatchesReference) {
  const TfliteModel model = Load("face_detector.tflite");
  // The detector's input is mapped to [-1, 1], while the mesh tests map to [0, 1].
  const std::vector<float> input = Crop(kWholePhoto, 128, -1.0f, 1.0f);
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(model);
  ASSERT_TRUE(runner.ok()) << runner.status();
  std::copy(input.begin(), input.end(), (*runner)->input(0));
  ASSERT_TRUE((*runner)->Run().ok());
  const float* scores = (*runner)->output(1);
  // The scores are raw logits, so only the largest one is squashed and checked.
  const float best = *std::max_element(scores, scores + 896);
  EXPECT_GT(Sigmoid(best), 0.9f);

  // The same model and input go through the full element-wise comparison as well.
  ExpectRunnerMatchesReference(model, {input}, "face detector on the photo");
}

TEST_F(FaceModelsTest, MeshInterfaceIsLandmarksThenFlag) {
  const TfliteModel model = Load(kPlainMesh);
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(model);
  ASSERT_TRUE(runner.ok()) << runner.status();
  EXPECT_EQ((*runner)->input_shape(0), (std::vector<int>{1, 192, 192, 3}));
  ASSERT_EQ((*runner)->num_outputs(), 2);
  // 1404 is 468 points times 3 coordinates, packed into the last dimension.
  EXPECT_EQ((*runner)->output_shape(0), (std::vector<int>{1, 1, 1, 1404}));
  EXPECT_EQ((*runner)->output_shape(1), (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(FaceModelsTest, MeshSeesTheFaceNotTheBackgroundAndMatchesReference) {
  const TfliteModel model = Load(kPlainMesh);
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(model);
  ASSERT_TRUE(runner.ok()) << runner.status();
  // A single runner serves every crop. Each call overwrites input 0, reruns, and returns the
  // face-presence probability from output 1.
  auto presence_on = [&](cv::Rect area) {
    const std::vector<float> input = Crop(area, 192, 0.0f, 1.0f);
    std::copy(input.begin(), input.end(), (*runner)->input(0));
    EXPECT_TRUE((*runner)->Run().ok());
    return Sigmoid((*runner)->output(1)[0]);
  };
  EXPECT_GT(presence_on(kFace), 0.9f);
  // The flag crop runs last, so output 0 currently holds the flag's landmarks.
  EXPECT_LT(presence_on(kFlag), 0.1f);

  // Landmarks lie inside the 192 x 192 crop, in its pixels.
  const float* landmarks = (*runner)->output(0);
  // Rerunning on the face replaces the flag's landmarks before the bounds check.
  presence_on(kFace);
  // Only x, every third value, is checked here. Both bounds are strict, so a point exactly on the
  // crop's edge fails.
  for (int k = 0; k < 468; ++k) {
    EXPECT_GT(landmarks[3 * k], 0.0f) << "landmark " << k;
    EXPECT_LT(landmarks[3 * k], 192.0f) << "landmark " << k;
  }

  // A new crop is passed because this helper builds its own runner.
  ExpectRunnerMatchesReference(model, {Crop(kFace, 192, 0.0f, 1.0f)}, "face mesh on the face");
}

// The refined mesh: mesh, lips, two eyes, two irises, then the face flag.
TEST_F(FaceModelsTest, RefinedMeshInterfaceIsSixLandmarkSetsThenFlag) {
  const TfliteModel model = Load(kRefinedMesh);
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(model);
  ASSERT_TRUE(runner.ok()) << runner.status();
  EXPECT_EQ((*runner)->input_shape(0), (std::vector<int>{1, 192, 192, 3}));
  // In order: 468 mesh points with x, y, z; 80 lip points, 71 points for each eye and 5 for each
  // iris, all with x and y only; and one flag.
  const std::vector<int> values_per_output = {468 * 3, 80 * 2, 71 * 2, 71 * 2, 5 * 2, 5 * 2, 1};
  ASSERT_EQ((*runner)->num_outputs(), 7);
  // Every output is packed as [1, 1, 1, N], like the plain mesh.
  for (int o = 0; o < 7; ++o) {
    EXPECT_EQ((*runner)->output_shape(o), (std::vector<int>{1, 1, 1, values_per_output[o]}))
        << "output " << o;
  }
}

// The custom operators crop the eyes and lips out of an early feature map
// and move the points back: on the face every refined point lies in the
// crop, the irises inside their eye's corners, and the whole chain agrees
// with the reference.
TEST_F(FaceModelsTest, RefinedMeshPutsEyesAndIrisesOnTheFaceAndMatchesReference) {
  const TfliteModel model = Load(kRefinedMesh);
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(model);
  ASSERT_TRUE(runner.ok()) << runner.status();
  const std::vector<float> input = Crop(kFace, 192, 0.0f, 1.0f);
  std::copy(input.begin(), input.end(), (*runner)->input(0));
  ASSERT_TRUE((*runner)->Run().ok());
  // Output 6 is the flag logit in this model, not output 1 as in the plain mesh.
  EXPECT_GT(Sigmoid((*runner)->output(6)[0]), 0.9f);
  // Outputs 1 to 5 are 2-D, so every value is a coordinate, and x and y are both checked against
  // the 192-pixel crop.
  for (int o = 1; o <= 5; ++o) {
    const float* points = (*runner)->output(o);
    // The count comes from the runner's own shape rather than a constant, so it follows the table
    // in the interface test.
    const int count = (*runner)->output_shape(o)[3];
    for (int k = 0; k < count; ++k) {
      EXPECT_GT(points[k], 0.0f) << "output " << o << " value " << k;
      EXPECT_LT(points[k], 192.0f) << "output " << o << " value " << k;
    }
  }
  // Iris centres (x) lie between the corners of their eye in the mesh.
  const float* mesh = (*runner)->output(0);
  // Index 0 of each iris output is the x of its first point, taken here as the centre.
  const float left_iris_x = (*runner)->output(4)[0], right_iris_x = (*runner)->output(5)[0];
  // min and max make the check independent of which corner is on the left. Mesh points 33 and 133
  // bound output 4, and points 263 and 362 bound output 5.
  EXPECT_GT(left_iris_x, std::min(mesh[3 * 33], mesh[3 * 133]));
  EXPECT_LT(left_iris_x, std::max(mesh[3 * 33], mesh[3 * 133]));
  EXPECT_GT(right_iris_x, std::min(mesh[3 * 263], mesh[3 * 362]));
  EXPECT_LT(right_iris_x, std::max(mesh[3 * 263], mesh[3 * 362]));

  ExpectRunnerMatchesReference(model, {input}, "refined mesh on the face");
}

TEST_F(FaceModelsTest, RunnerOutlivesItsModelAndRepeatsItself) {
  std::unique_ptr<ModelRunner> runner;
  {
    const TfliteModel model = Load("face_detector.tflite");
    // The model is destroyed when this block closes, so the runner must not keep pointers or
    // references into it.
    absl::StatusOr<std::unique_ptr<ModelRunner>> created = ModelRunner::Create(model, 2);
    ASSERT_TRUE(created.ok()) << created.status();
    // The StatusOr is moved out, so ownership of the runner passes to the outer unique_ptr.
    runner = *std::move(created);
  }
  const std::vector<float> input = Crop(kWholePhoto, 128, -1.0f, 1.0f);
  std::copy(input.begin(), input.end(), runner->input(0));
  ASSERT_TRUE(runner->Run().ok());
  // The first run's boxes are copied, because the second run overwrites the same buffer.
  const std::vector<float> first(runner->output(0), runner->output(0) + 896 * 16);
  ASSERT_TRUE(runner->Run().ok());
  // The comparison is bit-exact, not within tolerance: repeated runs on unchanged input must give
  // identical floats.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), runner->output(0)));
}

// ---- the model-file fuzz target's seeds ---------------------------------------

// tools/make_model_seed.py cuts them out of the two models. Each must read and
// run as the reference does, and together they must hold every operator kind,
// or fuzzing from them no longer reaches each.
TEST(ModelFileSeeds, EachRunsAsTheReferenceAndTogetherTheyHoldEveryKind) {
  std::set<OpKind> kinds;
  // A fixed seed gives the same random inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const char* seed : {"detector_head.tflite", "detector_tail.tflite", "mesh_head.tflite",
                           "mesh_crops.tflite"}) {
    // The seeds are read from the source tree, not from the model build directory.
    const std::string path = std::string(VEXMIRA_SOURCE_ROOT) + "/fuzz/corpus/model_file/" + seed;
    absl::StatusOr<TfliteModel> model = TfliteModel::Parse(ReadFile(path));
    // The first seed that fails to parse stops the whole test, so later seeds are not checked.
    ASSERT_TRUE(model.ok()) << seed << ": " << model.status();
    // A set collects the distinct operator kinds across all four files.
    for (const Operator& op : model->operators()) kinds.insert(op.kind);
    std::vector<std::vector<float>> inputs;
    for (int t : model->inputs()) {
      // One random vector per graph input, sized from that input's tensor and filled in input
      // order, as ExpectRunnerMatchesReference requires.
      inputs.emplace_back(model->tensors()[t].num_elements());
      for (float& v : inputs.back()) v = value(rng);
    }
    ExpectRunnerMatchesReference(*model, inputs, seed);
  }
  // 14 distinct kinds must appear across all seeds together, not in any one seed.
  EXPECT_EQ(kinds.size(), 14u) << "operator kinds in the seeds: " << kinds.size();
}

// ---- small graphs built here ---------------------------------------------------

std::vector<float> Random(size_t count, std::mt19937& rng) {
  // Values are uniform over [-1, 1), drawn from the caller's generator so that the draw order
  // decides them.
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

// Builds graphs tensor by tensor for the table below.
class GraphBuilder {
 public:
  // Constants and RandomInput draw from this one generator, so the order of calls decides every
  // value; the same seed and the same call sequence always give the same graph.
  explicit GraphBuilder(uint32_t seed) : rng_(seed) {}

  int Variable(std::vector<int> shape) {
    // Tensors are named t0, t1 and so on by index. The null data pointers mark the tensor as
    // computed rather than constant.
    tensors_.push_back(Tensor{"t" + std::to_string(tensors_.size()), std::move(shape),
                              TensorType::kFloat32, nullptr, nullptr});
    // Returns the new tensor's index, which operators and Build use to refer to it.
    return static_cast<int>(tensors_.size()) - 1;
  }
  int Constant(std::vector<int> shape) {
    // Constant tensors keep float data but are otherwise built like variables. Weights are drawn
    // the moment the constant is created.
    const int t = Variable(shape);
    tensors_[t].float_data =
        std::make_shared<std::vector<float>>(Random(ElementCount(shape), rng_));
    return t;
  }
  int Ints(std::vector<int> shape, std::vector<int32_t> values) {
    const int t = Variable(std::move(shape));
    // The type is switched after creation, because Variable always makes kFloat32. These tensors
    // carry padding amounts and slice bounds.
    tensors_[t].type = TensorType::kInt32;
    tensors_[t].int_data = std::make_shared<std::vector<int32_t>>(std::move(values));
    return t;
  }
  // Returns the rank, that is the number of dimensions, not the shape itself.
  int Shape(int t) const { return static_cast<int>(tensors_[t].shape.size()); }
  const std::vector<int>& ShapeOf(int t) const { return tensors_[t].shape; }

  // Adds an operator whose output shape the caller states; the model's own
  // checks then confirm the caller and the reader agree on the arithmetic.
  int Op(OpKind kind, std::vector<int> inputs, std::vector<int> out_shape,
         WindowOptions window = {}, Activation activation = Activation::kNone, int axis = 0) {
    // The output tensor is created first, so its index is one past every tensor the caller has
    // made so far.
    const int out = Variable(std::move(out_shape));
    Operator op;
    op.kind = kind;
    op.inputs = std::move(inputs);
    op.outputs = {out};
    op.window = window;
    op.activation = activation;
    op.axis = axis;
    // Operators run in the order they were added, which is why an operator must come after the
    // ones that write its inputs.
    ops_.push_back(op);
    return out;
  }

  // The operator added last, for options Op() does not take.
  Operator& last() { return ops_.back(); }

  absl::StatusOr<TfliteModel> Build(std::vector<int> inputs, std::vector<int> outputs) {
    // Copies of the accumulated tensors and operators go to the model, which applies its own shape
    // and order checks.
    return TfliteModel::FromGraph(tensors_, ops_, std::move(inputs), std::move(outputs));
  }

  // Draws from the same generator as the constants, after every constant made so far.
  std::vector<float> RandomInput(int t) { return Random(ElementCount(tensors_[t].shape), rng_); }

 private:
  std::mt19937 rng_;
  std::vector<Tensor> tensors_;
  std::vector<Operator> ops_;
};

struct WindowCase {
  const char* name;
  OpKind kind;
  std::vector<int> input;  // NHWC
  int filter_h, filter_w, stride_h, stride_w, dilation_h, dilation_w;
  Padding padding;
  // For max pooling this must equal the input's channel count, since pooling leaves channels as
  // they are.
  int out_channels;  // conv: filters; depthwise: channels x multiplier
  Activation activation;
};

std::vector<int> WindowOutput(const WindowCase& c) {
  // Batch and channels pass straight through. Height and width each come from the shared
  // WindowOutputSize with that axis's own filter, stride and dilation.
  return {c.input[0],
          WindowOutputSize(c.padding, c.input[1], c.filter_h, c.stride_h, c.dilation_h),
          WindowOutputSize(c.padding, c.input[2], c.filter_w, c.stride_w, c.dilation_w),
          c.out_channels};
}

// Non-square kernels, strides and inputs: these catch a height/width swap,
// which the square face models cannot.
const WindowCase kWindowCases[] = {
    {"conv 3x1 stride 2x1 same", OpKind::kConv2d, {1, 9, 7, 3}, 3, 1, 2, 1, 1, 1, Padding::kSame, 4, Activation::kNone},
    {"conv 1x4 stride 1x3 valid", OpKind::kConv2d, {1, 5, 13, 2}, 1, 4, 1, 3, 1, 1, Padding::kValid, 5, Activation::kRelu},
    {"conv 2x5 stride 2 same even", OpKind::kConv2d, {2, 8, 10, 3}, 2, 5, 2, 2, 1, 1, Padding::kSame, 3, Activation::kRelu6},
    {"conv 3x3 dilation 2x1", OpKind::kConv2d, {1, 11, 9, 2}, 3, 3, 1, 1, 2, 1, Padding::kSame, 2, Activation::kReluMinus1To1},
    {"conv 3x3 stride 3 valid", OpKind::kConv2d, {1, 12, 15, 4}, 3, 3, 3, 3, 1, 1, Padding::kValid, 6, Activation::kNone},
    {"depthwise 3x5 stride 1x2 same", OpKind::kDepthwiseConv2d, {1, 9, 12, 4}, 3, 5, 1, 2, 1, 1, Padding::kSame, 4, Activation::kNone},
    {"depthwise 5x2 multiplier 2 valid", OpKind::kDepthwiseConv2d, {1, 10, 7, 3}, 5, 2, 2, 1, 1, 1, Padding::kValid, 6, Activation::kRelu},
    {"depthwise 3x3 stride 2 same odd", OpKind::kDepthwiseConv2d, {1, 7, 9, 8}, 3, 3, 2, 2, 1, 1, Padding::kSame, 8, Activation::kNone},
    {"maxpool 2x3 stride 2x1 valid", OpKind::kMaxPool2d, {1, 8, 9, 3}, 2, 3, 2, 1, 1, 1, Padding::kValid, 3, Activation::kNone},
    {"maxpool 3x2 stride 1x2 same", OpKind::kMaxPool2d, {1, 7, 10, 2}, 3, 2, 1, 2, 1, 1, Padding::kSame, 2, Activation::kNone},
    {"maxpool 2x2 stride 2 same odd", OpKind::kMaxPool2d, {1, 9, 7, 5}, 2, 2, 2, 2, 1, 1, Padding::kSame, 5, Activation::kRelu},
};

TEST(SmallGraphTest, WindowOperatorsMatchReference) {
  // Each case gets its own seed, so the weights differ between cases but stay the same from one
  // run to the next.
  uint32_t seed = 1;
  for (const WindowCase& c : kWindowCases) {
    GraphBuilder g(seed++);
    const int in = g.Variable(c.input);
    WindowOptions w;
    w.padding = c.padding;
    w.filter_h = c.filter_h, w.filter_w = c.filter_w;
    w.stride_h = c.stride_h, w.stride_w = c.stride_w;
    w.dilation_h = c.dilation_h, w.dilation_w = c.dilation_w;
    std::vector<int> inputs = {in};
    if (c.kind == OpKind::kConv2d) {
      // Convolution filters are laid out as [out, height, width, in] and are followed by one bias
      // per output channel.
      inputs.push_back(g.Constant({c.out_channels, c.filter_h, c.filter_w, c.input[3]}));
      inputs.push_back(g.Constant({c.out_channels}));
    } else if (c.kind == OpKind::kDepthwiseConv2d) {
      // Depthwise filters are laid out as [1, height, width, channels times multiplier], so the
      // multiplier-2 case turns 3 input channels into 6.
      inputs.push_back(g.Constant({1, c.filter_h, c.filter_w, c.out_channels}));
      inputs.push_back(g.Constant({c.out_channels}));
    }
    // Max pooling gets no weights, only the input. The activation is fused into the operator.
    const int out = g.Op(c.kind, inputs, WindowOutput(c), w, c.activation);
    absl::StatusOr<TfliteModel> model = g.Build({in}, {out});
    ASSERT_TRUE(model.ok()) << c.name << ": " << model.status();
    ExpectRunnerMatchesReference(*model, {g.RandomInput(in)}, c.name);
  }
}

// The element-wise and layout operators, chained: PAD (channels included,
// uneven sides), PRELU with a [1,1,C] slope, ADD with a fused RELU6, RELU,
// RESHAPE, and two concatenations at the outputs along different axes.
TEST(SmallGraphTest, ChainOfLayoutOperatorsMatchesReference) {
  GraphBuilder g(42);
  const int in = g.Variable({1, 5, 6, 3});
  // Before/after pairs for each dimension give 5 + 1 + 2 = 8 rows, 6 + 0 + 1 = 7 columns and 3 + 0
  // + 2 = 5 channels, which is the next line's output shape.
  const int pads = g.Ints({4, 2}, {0, 0, 1, 2, 0, 1, 0, 2});
  const int padded = g.Op(OpKind::kPad, {in, pads}, {1, 8, 7, 5});
  // The slope has shape [1, 1, 5]: one value per padded channel, broadcast over rows and columns.
  const int prelu = g.Op(OpKind::kPrelu, {padded, g.Constant({1, 1, 5})}, {1, 8, 7, 5});
  // Adding the PReLU output to its own input makes padded a tensor read by two operators.
  const int sum = g.Op(OpKind::kAdd, {prelu, padded}, {1, 8, 7, 5}, {}, Activation::kRelu6);
  const int relu = g.Op(OpKind::kRelu, {prelu}, {1, 8, 7, 5});
  // 8 x 7 = 56 positions are flattened, and the 5 channels are kept.
  const int flat_a = g.Op(OpKind::kReshape, {sum}, {1, 56, 5});
  const int flat_b = g.Op(OpKind::kReshape, {relu}, {1, 56, 5});
  // The two reshapes are joined along axis 1, giving 56 + 56 = 112 rows.
  const int joined = g.Op(OpKind::kConcatenation, {flat_a, flat_b}, {1, 112, 5}, {},
                          Activation::kNone, 1);
  // Three parts are joined along axis 2, giving 5 x 3 = 15. flat_b is used twice, so a part may
  // repeat.
  const int side = g.Op(OpKind::kConcatenation, {flat_b, flat_a, flat_b}, {1, 56, 15}, {},
                        Activation::kNone, 2);
  // The outputs are listed in the opposite order to their creation, so the output indices do not
  // follow operator order.
  absl::StatusOr<TfliteModel> model = g.Build({in}, {side, joined});
  ASSERT_TRUE(model.ok()) << model.status();
  std::vector<float> input = g.RandomInput(in);
  ExpectRunnerMatchesReference(*model, {input}, "layout chain");
}

// Random landmarks spread over a non-square feature map (and a little past
// it), so that the crop is turned, partly outside, and a height/width swap
// anywhere shows.
std::vector<float> LandmarksOver(int count, float width, float height, std::mt19937& rng) {
  // For width 13 the draws span [-1.3, 14.3), so about a sixth of the points fall off the map.
  std::uniform_real_distribution<float> x(-0.1f * width, 1.1f * width);
  std::uniform_real_distribution<float> y(-0.1f * height, 1.1f * height);
  std::vector<float> values;
  // A braced list is evaluated left to right, so the draws run x, y, y, x in a fixed order. The
  // third value, used as the depth, is the difference of two further draws.
  for (int k = 0; k < count; ++k) values.insert(values.end(), {x(rng), y(rng), y(rng) - x(rng)});
  return values;
}

// MediaPipe's chain as the attention mesh uses it, on a small scale: scaled
// landmarks give a crop matrix, the crop samples a feature map into a
// non-square output that a convolution reads, and the matrix moves 2-D and
// 3-D points back. Every value is compared with the reference.
TEST(SmallGraphTest, CustomOperatorChainMatchesReference) {
  for (uint32_t seed : {3u, 4u, 5u}) {
    GraphBuilder g(seed);
    // A generator separate from the builder's draws the landmarks, so adding constants does not
    // shift them.
    std::mt19937 rng(seed);
    constexpr int kPoints = 12, kMapH = 9, kMapW = 13, kChannels = 4;
    const int landmarks = g.Variable({1, kPoints, 3});
    const int features = g.Variable({1, kMapH, kMapW, kChannels});
    const int flat = g.Variable({1, 6, 2});
    const int deep = g.Variable({1, 6, 3});
    // Multiplying by a random scalar constant puts the matrix's input behind a computed tensor
    // rather than feeding it directly from the graph input.
    const int scaled = g.Op(OpKind::kMul, {landmarks, g.Constant({1})}, {1, kPoints, 3});
    const int matrix = g.Op(OpKind::kLandmarksToTransformMatrix, {scaled}, {1, 4, 4});
    TransformMatrixOptions& o = g.last().transform_matrix;
    // The subset picks landmark indices below kPoints, since an index of 12 or more is refused, as
    // a case further down checks.
    o.subset = {2, 3, 5, 7, 8, 11, 4};
    o.left_rotation_index = 1, o.right_rotation_index = 6;
    o.target_rotation_radians = 0.3f;
    // A width of 5 and a height of 3 give the non-square crop [1, 3, 5, C] declared on the next
    // operator.
    o.output_width = 5, o.output_height = 3;
    o.scale_x = 1.5f, o.scale_y = 1.2f;
    const int crop = g.Op(OpKind::kTransformTensorBilinear, {features, matrix},
                          {1, 3, 5, kChannels});
    // bilinear_size is given as width then height, the reverse of the NHWC output shape.
    g.last().bilinear_size = {5, 3};
    WindowOptions same;
    // Only the strides are set; the padding keeps WindowOptions' default, and the stated [1, 3, 5,
    // 2] output is checked against it by Build.
    same.stride_h = same.stride_w = 1;
    const int conv = g.Op(OpKind::kConv2d, {crop, g.Constant({2, 3, 2, kChannels}), g.Constant({2})},
                          {1, 3, 5, 2}, same);
    // The factors are random, not literally 2, so TransformLandmarks also gets a matrix that is
    // not a pure rotation and scale.
    const int doubled = g.Op(OpKind::kMul, {matrix, g.Constant({1, 4, 4})}, {1, 4, 4});
    const int moved = g.Op(OpKind::kTransformLandmarks, {flat, doubled}, {1, 6, 2});
    const int moved_deep = g.Op(OpKind::kTransformLandmarks, {deep, matrix}, {1, 6, 3});
    absl::StatusOr<TfliteModel> model =
        g.Build({landmarks, features, flat, deep}, {matrix, crop, conv, moved, moved_deep});
    ASSERT_TRUE(model.ok()) << model.status();
    ExpectRunnerMatchesReference(
        *model,
        {LandmarksOver(kPoints, kMapW, kMapH, rng), g.RandomInput(features), g.RandomInput(flat),
         g.RandomInput(deep)},
        "custom operator chain, seed " + std::to_string(seed));
  }
}

// MUL broadcasts its second factor, constant or computed.
TEST(SmallGraphTest, MultiplicationBroadcastsAndMatchesReference) {
  struct Case {
    const char* name;
    std::vector<int> a, b, out;
    bool constant;
  };
  const Case cases[] = {
      {"scalar constant", {1, 468, 3}, {1}, {1, 468, 3}, true},
      {"same shape", {1, 4, 4}, {1, 4, 4}, {1, 4, 4}, true},
      {"per channel", {1, 3, 5, 4}, {4}, {1, 3, 5, 4}, true},
      {"both ways", {2, 1, 3}, {1, 4, 1}, {2, 4, 3}, false},
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    GraphBuilder g(seed++);
    const int a = g.Variable(c.a);
    const int b = c.constant ? g.Constant(c.b) : g.Variable(c.b);
    // The fused ReLU6 clamps negative products to 0. With factors in [-1, 1], no product reaches
    // the upper clamp.
    const int out = g.Op(OpKind::kMul, {a, b}, c.out, {}, Activation::kRelu6);
    std::vector<int> inputs = {a};
    std::vector<std::vector<float>> values = {g.RandomInput(a)};
    // A computed factor becomes a second graph input with its own random values.
    if (!c.constant) inputs.push_back(b), values.push_back(g.RandomInput(b));
    absl::StatusOr<TfliteModel> model = g.Build(inputs, {out});
    ASSERT_TRUE(model.ok()) << c.name << ": " << model.status();
    ExpectRunnerMatchesReference(*model, values, c.name);
  }
}

TEST(SmallGraphTest, StridedSlicesMatchReference) {
  struct Case {
    const char* name;
    std::vector<int> input;
    std::vector<int32_t> begin, end, strides;
    SliceMasks masks;
    std::vector<int> out;
  };
  const Case cases[] = {
      {"whole tensor, as the mesh model does", {1, 1, 1, 1404}, {0, 0, 0, 0}, {1, 1, 1, 1404},
       {1, 1, 1, 1}, {}, {1, 1, 1, 1404}},
      {"window with steps", {1, 7, 9, 3}, {0, 1, 2, 0}, {1, 6, 9, 3}, {1, 2, 3, 1}, {},
       {1, 3, 3, 3}},
      {"negative indices and masks", {2, 8, 5}, {0, -6, 4}, {0, -1, 0}, {1, 1, 1},
       {/*begin=*/1, /*end=*/5}, {2, 5, 1}},
      {"backwards", {1, 6, 4}, {0, -1, 3}, {1, 0, -5}, {1, -2, -1}, {0, 4}, {1, 3, 4}},
      {"backwards past the start", {1, 6, 4}, {0, 5, 0}, {1, -10, 4}, {1, -1, 1}, {},
       {1, 6, 4}},
  };
  uint32_t seed = 20;
  for (const Case& c : cases) {
    GraphBuilder g(seed++);
    const int in = g.Variable(c.input);
    const int rank = static_cast<int>(c.input.size());
    const int out = g.Op(OpKind::kStridedSlice,
                         {in, g.Ints({rank}, c.begin), g.Ints({rank}, c.end),
                          g.Ints({rank}, c.strides)},
                         c.out);
    // The masks are set through last() right after Op, before any further Op can move the
    // operator.
    g.last().slice = c.masks;
    // The ReLU reads the slice, so the slice is tested both as a graph output and as an operator
    // input.
    const int relu = g.Op(OpKind::kRelu, {out}, c.out);
    absl::StatusOr<TfliteModel> model = g.Build({in}, {out, relu});
    ASSERT_TRUE(model.ok()) << c.name << ": " << model.status();
    ExpectRunnerMatchesReference(*model, {g.RandomInput(in)}, c.name);
  }
}

TEST(SmallGraphTest, ConcatenationInsideTheGraphIsRefused) {
  GraphBuilder g(7);
  const int in = g.Variable({1, 4});
  const int a = g.Op(OpKind::kRelu, {in}, {1, 4});
  // Concatenation is operator 1 here, after the first ReLU, which is the index the message names.
  const int joined = g.Op(OpKind::kConcatenation, {a, a}, {1, 8}, {}, Activation::kNone, 1);
  const int out = g.Op(OpKind::kRelu, {joined}, {1, 8});
  absl::StatusOr<TfliteModel> model = g.Build({in}, {out});
  // The model itself accepts the graph; the refusal comes only when a runner is created.
  ASSERT_TRUE(model.ok()) << model.status();
  absl::StatusOr<std::unique_ptr<ModelRunner>> runner = ModelRunner::Create(*model);
  ASSERT_FALSE(runner.ok());
  // kUnimplemented, not kDataLoss: the graph is well-formed but outside what the runner supports.
  EXPECT_EQ(runner.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(runner.status().message(),
            "Operator 1 (CONCATENATION) feeds other operators; the face engine joins tensors "
            "only at the graph's outputs");
}

// Shapes the reader must refuse before XNNPACK ever sees them: each would
// make a kernel read or write outside its buffers.
TEST(SmallGraphTest, InconsistentShapesAreRefused) {
  struct Case {
    const char* name;
    std::function<absl::StatusOr<TfliteModel>()> build;
    const char* message;
  };
  const Case cases[] = {
      {"output shape disagrees",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4, 4, 2});
         WindowOptions w;
         // The filter has 3 output channels, so its output can have 3 channels, not 4. The default
         // WindowOptions are used.
         const int out = g.Op(OpKind::kConv2d, {in, g.Constant({3, 3, 3, 2})}, {1, 4, 4, 4}, w);
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (CONV_2D) writes a tensor of shape [1,4,4,4] where "
       "its inputs give [1,4,4,3]"},
      {"filter for other channels",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4, 4, 2});
         // The filter expects 5 input channels, but the input has 2.
         const int out = g.Op(OpKind::kConv2d, {in, g.Constant({3, 3, 3, 5})}, {1, 4, 4, 3});
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (CONV_2D) has a filter for another channel count"},
      {"zero stride",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4, 4, 2});
         WindowOptions w;
         // A zero stride is refused because the output size would divide by it.
         w.stride_w = 0;
         const int out = g.Op(OpKind::kMaxPool2d, {in}, {1, 4, 4, 2}, w);
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (MAX_POOL_2D) has a stride, dilation or window out of "
       "range"},
      {"slope per element",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 2, 2, 3});
         // The slope [1, 2, 3] covers positions as well as channels, while PReLU takes only one
         // value per channel.
         const int out = g.Op(OpKind::kPrelu, {in, g.Constant({1, 2, 3})}, {1, 2, 2, 3});
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (PRELU) needs one slope per channel"},
      {"add of different shapes",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 2, 2, 3});
         const int other = g.Variable({1, 2, 2, 1});
         // ADD does not broadcast, unlike MUL, so a channel count of 1 against 3 is an error.
         const int out = g.Op(OpKind::kAdd, {in, other}, {1, 2, 2, 3});
         return g.Build({in, other}, {out});
       },
       "Model file is corrupt: operator 0 (ADD) adds tensors of different shapes"},
      {"reading before writing",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4});
         // later is neither a graph input nor written by any operator.
         const int later = g.Variable({1, 4});
         const int out = g.Op(OpKind::kAdd, {in, later}, {1, 4});
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (ADD) reads tensor 1 before anything writes it"},
      {"negative padding",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4});
         // The second dimension has -1 before and 3 after. The total of 6 matches the stated
         // output, so only the sign triggers the refusal.
         const int out = g.Op(OpKind::kPad, {in, g.Ints({2, 2}, {0, 0, -1, 3})}, {1, 6});
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (PAD) has a negative or oversized padding"},
      {"a result that nothing reads",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4});
         // The first ReLU's result, tensor 1, is dropped.
         g.Op(OpKind::kRelu, {in}, {1, 4});
         const int out = g.Op(OpKind::kRelu, {in}, {1, 4});
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (RELU) writes tensor 1, which no operator reads and "
       "which is no graph output"},
      {"concatenation whose axis overflows int",
       [] {
         // 257 parts of 2^24 sum to 2^32 + 2^24, which an int wraps to the output's 2^24.
         GraphBuilder g(1);
         std::vector<int> parts;
         // Every part is also a graph input, so no operator has to write them.
         for (int k = 0; k < 257; ++k) parts.push_back(g.Variable({1 << 24}));
         const int out = g.Op(OpKind::kConcatenation, parts, {1 << 24});
         return g.Build(parts, {out});
       },
       "Model file is corrupt: operator 0 (CONCATENATION) joins tensors into an axis of "
       "4311744512, more than the 16777216 elements a tensor may hold"},
      {"huge tensor",
       [] {
         GraphBuilder g(1);
         // 1 x 100000 x 100000 x 3 = 3 x 10^10 elements, far above the 16777216 limit given in the
         // concatenation message.
         const int in = g.Variable({1, 100000, 100000, 3});
         return g.Build({in}, {in});
       },
       "Model file is corrupt: tensor 0 (t0) has an invalid or oversized shape"},
      {"crop around a landmark the input lacks",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 10, 3});
         const int out = g.Op(OpKind::kLandmarksToTransformMatrix, {in}, {1, 4, 4});
         // Valid landmark indices run from 0 to 9, so 10 is one past the end.
         g.last().transform_matrix.subset = {1, 2, 10};
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (Landmarks2TransformMatrix) names landmark 10 of 10"},
      {"sampling with a matrix of the wrong shape",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4, 4, 2});
         const int matrix = g.Variable({1, 16});
         // Sixteen values are present, but the matrix has to be shaped [1, 4, 4].
         const int out = g.Op(OpKind::kTransformTensorBilinear, {in, matrix}, {1, 1, 1, 2});
         return g.Build({in, matrix}, {out});
       },
       "Model file is corrupt: operator 0 (TransformTensorBilinear) needs a [1, 4, 4] matrix"},
      {"sampled size disagrees with the output",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4, 4, 2});
         const int matrix = g.Variable({1, 4, 4});
         const int out = g.Op(OpKind::kTransformTensorBilinear, {in, matrix}, {1, 3, 2, 2});
         g.last().bilinear_size = {3, 2};  // width 3, height 2: the output has them swapped
         return g.Build({in, matrix}, {out});
       },
       "Model file is corrupt: operator 0 (TransformTensorBilinear) writes a tensor of shape "
       "[1,3,2,2] where its inputs give [1,2,3,2]"},
      {"factors that do not broadcast",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4, 3});
         // The last dimensions are 3 and 2; neither is 1, so they cannot broadcast.
         const int out = g.Op(OpKind::kMul, {in, g.Constant({2})}, {1, 4, 3});
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (MUL) multiplies tensors that do not broadcast"},
      {"empty slice",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4});
         const int out = g.Op(OpKind::kStridedSlice,
                              {in, g.Ints({2}, {0, 3}), g.Ints({2}, {1, 3}), g.Ints({2}, {1, 1})},
                              {1, 1});
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (STRIDED_SLICE) gives an empty slice"},
      {"slice stride 0",
       [] {
         GraphBuilder g(1);
         const int in = g.Variable({1, 4});
         const int out = g.Op(OpKind::kStridedSlice,
                              {in, g.Ints({2}, {0, 0}), g.Ints({2}, {1, 4}), g.Ints({2}, {1, 0})},
                              {1, 4});
         return g.Build({in}, {out});
       },
       "Model file is corrupt: operator 0 (STRIDED_SLICE) has a stride of 0"},
  };
  // Every case must fail as data loss, with the exact message, so the wording is part of the
  // interface.
  for (const Case& c : cases) {
    absl::StatusOr<TfliteModel> model = c.build();
    ASSERT_FALSE(model.ok()) << c.name;
    EXPECT_EQ(model.status().code(), absl::StatusCode::kDataLoss) << c.name;
    EXPECT_EQ(model.status().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace face_engine
