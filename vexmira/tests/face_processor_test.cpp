#include "face_processor.h"

#include "blendshape_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

namespace containers = mediapipe::tasks::components::containers;
using FaceLandmarkerResult = FaceProcessor::FaceLandmarkerResult;
using Measurements = std::map<std::string, float>;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kModelPath = std::string(VEXMIRA_MODEL_DIR) + "/face_landmarker.task";

// Answers from the landmarker may take long under the sanitizers; waits end
// as soon as the answer is there.
constexpr auto kAnswerTimeout = std::chrono::seconds(60);

const std::vector<std::string>& kBlendshapeNames = blendshape_names();

const std::vector<std::string> kSquareKeys = {"Bottom Square", "Left Square", "Right Square",
                                              "Top Square"};
const std::vector<std::string> kAllExtraKeys = {
    "Bottom Square",       "Left Square",
    "Right Square",        "Top Square",
    "Transformation Pitch", "Transformation Roll",
    "Transformation Translation X", "Transformation Translation Y",
    "Transformation Translation Z", "Transformation Yaw"};

std::vector<std::string> KeysOf(const Measurements& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// --- constructed results -----------------------------------------------------

containers::NormalizedLandmarks Mesh(size_t count) {
  containers::NormalizedLandmarks mesh;
  for (size_t i = 0; i < count; ++i) {
    containers::NormalizedLandmark landmark;
    landmark.x = static_cast<float>(i) / 1000.0f;
    landmark.y = static_cast<float>(i) / 2000.0f;
    mesh.landmarks.push_back(landmark);
  }
  return mesh;
}

containers::Category Named(const std::string& name, float score) {
  containers::Category category;
  category.score = score;
  category.category_name = name;
  return category;
}

containers::Classifications AllBlendshapes() {
  containers::Classifications face;
  for (size_t i = 0; i < kBlendshapeNames.size(); ++i) {
    containers::Category category = Named(kBlendshapeNames[i], static_cast<float>(i) / 100.0f);
    category.index = static_cast<int>(i);
    face.categories.push_back(category);
  }
  return face;
}

// Rotation by about 0.6435 rad about the camera axis, translation (1.5, -2, -40).
Eigen::MatrixXf Transformation() {
  Eigen::MatrixXf m(4, 4);
  m << 0.8f, -0.6f, 0.0f, 1.5f,  //
      0.6f, 0.8f, 0.0f, -2.0f,   //
      0.0f, 0.0f, 1.0f, -40.0f,  //
      0.0f, 0.0f, 0.0f, 1.0f;
  return m;
}

FaceLandmarkerResult OneFace() {
  FaceLandmarkerResult result;
  result.face_landmarks.push_back(Mesh(468));
  result.face_blendshapes.emplace({AllBlendshapes()});
  result.facial_transformation_matrixes.emplace({Transformation()});
  return result;
}

// One processor on the real bundle for the whole suite: ProcessResult is
// called directly on the test thread, and no frame is ever submitted.
class Measurement : public testing::Test {
 protected:
  static void SetUpTestSuite() { processor = new FaceProcessor(kModelPath); }
  static void TearDownTestSuite() {
    delete processor;
    processor = nullptr;
  }

  void SetUp() override {
    processor->SetCallback([this](const Measurements& b, const Measurements& e) {
      ++calls;
      blendshapes = b;
      extras = e;
    });
  }
  void TearDown() override { processor->SetCallback(nullptr); }

  void Process(const FaceLandmarkerResult& result) { processor->ProcessResult(result, 1234); }

  static FaceProcessor* processor;
  int calls = 0;
  Measurements blendshapes;
  Measurements extras;
};

FaceProcessor* Measurement::processor = nullptr;

TEST_F(Measurement, NoFaceGivesOnlyTheFourSquaresAtMinusOne) {
  Process(FaceLandmarkerResult{});
  ASSERT_EQ(calls, 1);
  EXPECT_TRUE(blendshapes.empty());
  EXPECT_EQ(extras, (Measurements{{"Bottom Square", -1.0f},
                                  {"Left Square", -1.0f},
                                  {"Right Square", -1.0f},
                                  {"Top Square", -1.0f}}));
}

TEST_F(Measurement, OneFaceGivesAllBlendshapesAndTenExtras) {
  Process(OneFace());
  ASSERT_EQ(calls, 1);
  std::vector<std::string> sorted_names = kBlendshapeNames;
  std::sort(sorted_names.begin(), sorted_names.end());
  EXPECT_THAT(KeysOf(blendshapes), ElementsAreArray(sorted_names));
  EXPECT_FLOAT_EQ(blendshapes.at("_neutral"), 0.0f);
  EXPECT_FLOAT_EQ(blendshapes.at("jawOpen"), 0.25f);
  EXPECT_FLOAT_EQ(blendshapes.at("noseSneerRight"), 0.51f);

  EXPECT_THAT(KeysOf(extras), ElementsAreArray(kAllExtraKeys));
  EXPECT_FLOAT_EQ(extras.at("Top Square"), 10 / 2000.0f);
  EXPECT_FLOAT_EQ(extras.at("Left Square"), 227 / 1000.0f);
  EXPECT_FLOAT_EQ(extras.at("Right Square"), 345 / 1000.0f);
  EXPECT_FLOAT_EQ(extras.at("Bottom Square"), 152 / 2000.0f);
  EXPECT_FLOAT_EQ(extras.at("Transformation Yaw"), 0.0f);
  EXPECT_FLOAT_EQ(extras.at("Transformation Pitch"), 0.0f);
  EXPECT_FLOAT_EQ(extras.at("Transformation Roll"), 0.6435011f);
  EXPECT_FLOAT_EQ(extras.at("Transformation Translation X"), 1.5f);
  EXPECT_FLOAT_EQ(extras.at("Transformation Translation Y"), -2.0f);
  EXPECT_FLOAT_EQ(extras.at("Transformation Translation Z"), -40.0f);
}

TEST_F(Measurement, EmptyBlendshapeListsLeaveTheExtrasAlone) {
  FaceLandmarkerResult no_faces = OneFace();
  no_faces.face_blendshapes->clear();
  FaceLandmarkerResult no_categories = OneFace();
  no_categories.face_blendshapes->front().categories.clear();

  for (const FaceLandmarkerResult& result : {no_faces, no_categories}) {
    Process(result);
    EXPECT_TRUE(blendshapes.empty());
    EXPECT_THAT(KeysOf(extras), ElementsAreArray(kAllExtraKeys));
  }
  EXPECT_EQ(calls, 2);
}

TEST_F(Measurement, NamelessCategoryIsSkippedAndARepeatedNameKeepsTheLaterScore) {
  containers::Category nameless;
  nameless.score = 0.9f;
  nameless.display_name = "shown but not named";
  containers::Classifications face;
  face.categories = {Named("jawOpen", 0.2f), nameless, Named("jawOpen", 0.7f),
                     Named("eyeBlinkLeft", 0.4f)};
  FaceLandmarkerResult result;
  result.face_blendshapes = std::vector<containers::Classifications>{face};

  Process(result);
  EXPECT_EQ(blendshapes, (Measurements{{"eyeBlinkLeft", 0.4f}, {"jawOpen", 0.7f}}));
}

TEST_F(Measurement, OnlyTheFirstFaceCounts) {
  FaceLandmarkerResult result = OneFace();
  result.face_landmarks.push_back(Mesh(0));
  containers::Classifications second;
  second.categories.push_back(Named("secondFaceOnly", 1.0f));
  result.face_blendshapes->push_back(second);
  result.facial_transformation_matrixes->push_back(Eigen::MatrixXf::Zero(2, 2));

  Process(result);
  EXPECT_EQ(blendshapes.size(), 52u);
  EXPECT_EQ(blendshapes.count("secondFaceOnly"), 0u);
  EXPECT_THAT(KeysOf(extras), ElementsAreArray(kAllExtraKeys));
}

TEST_F(Measurement, MatricesWithoutLandmarksGiveTransformationAndSquaresAtMinusOne) {
  FaceLandmarkerResult result = OneFace();
  result.face_landmarks.clear();
  Process(result);
  EXPECT_THAT(KeysOf(extras), ElementsAreArray(kAllExtraKeys));
  for (const std::string& key : kSquareKeys) EXPECT_EQ(extras.at(key), -1.0f) << key;
  EXPECT_FLOAT_EQ(extras.at("Transformation Translation Z"), -40.0f);
}

TEST_F(Measurement, LandmarksWithoutMatricesGiveOnlyTheSquares) {
  FaceLandmarkerResult result = OneFace();
  result.facial_transformation_matrixes.reset();
  Process(result);
  EXPECT_THAT(KeysOf(extras), ElementsAreArray(kSquareKeys));
  EXPECT_FLOAT_EQ(extras.at("Left Square"), 0.227f);
}

TEST_F(Measurement, FourthRowOfTheMatrixChangesNothing) {
  Process(OneFace());
  const Measurements plain = extras;

  FaceLandmarkerResult changed = OneFace();
  changed.facial_transformation_matrixes->front().row(3) << 7.0f, -3.0f, 100.0f, 0.0f;
  Process(changed);
  EXPECT_EQ(extras, plain);
}

// Results the measurement step cannot take values from whole: the values it
// needs are left out (transformation) or given as for no face (square).
TEST_F(Measurement, ShortMeshesAndMatricesDoNotStopTheStep) {
  struct Case {
    const char* name;
    size_t landmarks;
    std::optional<Eigen::MatrixXf> matrix;  // nullopt: an empty matrix list
    bool squares_from_landmarks;
    bool transformation;
  };
  const Case cases[] = {
      {"mesh_of_345", 345, Transformation(), false, true},
      {"mesh_of_346", 346, Transformation(), true, true},
      {"one_landmark", 1, Transformation(), false, true},
      {"empty_matrix_list", 468, std::nullopt, true, false},
      {"matrix_3x3", 468, Eigen::MatrixXf::Identity(3, 3), true, false},
      {"matrix_4x3", 468, Eigen::MatrixXf::Identity(4, 3), true, false},
      {"matrix_0x0", 468, Eigen::MatrixXf(), true, false},
      {"matrix_5x5", 468, Eigen::MatrixXf::Identity(5, 5), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaceLandmarkerResult result = OneFace();
    result.face_landmarks.front() = Mesh(c.landmarks);
    result.facial_transformation_matrixes->clear();
    if (c.matrix) result.facial_transformation_matrixes->push_back(*c.matrix);

    Process(result);
    EXPECT_EQ(blendshapes.size(), 52u);
    EXPECT_EQ(extras.size(), c.transformation ? 10u : 4u);
    EXPECT_EQ(extras.at("Left Square"), c.squares_from_landmarks ? 0.227f : -1.0f);
    EXPECT_EQ(extras.at("Bottom Square"), c.squares_from_landmarks ? 0.076f : -1.0f);
  }
}

TEST_F(Measurement, FailedAnswerIsOneLineOnStderrAndNoMeasurements) {
  testing::internal::CaptureStderr();
  processor->ResultCallbackImpl(absl::InternalError("the mesh model failed"), mediapipe::Image(),
                                5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error processing image: the mesh model failed\n");
  EXPECT_EQ(calls, 0);

  processor->ResultCallbackImpl(OneFace(), mediapipe::Image(), 6);
  EXPECT_EQ(calls, 1);
}

TEST_F(Measurement, WithoutCallbackAnswersAreDroppedSilently) {
  processor->SetCallback(nullptr);
  testing::internal::CaptureStderr();
  processor->ResultCallbackImpl(OneFace(), mediapipe::Image(), 7);
  Process(FaceLandmarkerResult{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(calls, 0);
}

// --- rotation angles ---------------------------------------------------------

TEST(RotationAngles, FromTheRotationTable) {
  struct Case {
    const char* name;
    cv::Matx<float, 3, 3> rotation;
    float first, second, third;
  };
  const Case cases[] = {
      {"identity", cv::Matx<float, 3, 3>::eye(), 0.0f, 0.0f, 0.0f},
      {"about_vertical_axis", {0.8f, 0, 0.6f, 0, 1, 0, -0.6f, 0, 0.8f}, -1.5707964f, 0.0f, 0.0f},
      {"about_camera_axis", {0.8f, -0.6f, 0, 0.6f, 0.8f, 0, 0, 0, 1}, 0.0f, 0.0f, 0.6435011f},
      {"about_horizontal_axis", {1, 0, 0, 0, 0.8f, -0.6f, 0, 0.6f, 0.8f}, 0.0f, -0.6435011f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [first, second, third] = GetAnglesFromRotationMatrix(c.rotation);
    EXPECT_FLOAT_EQ(first, c.first);
    EXPECT_FLOAT_EQ(second, c.second);
    EXPECT_FLOAT_EQ(third, c.third);
  }
}

// The first angle's x argument is R(2, 1), not R(2, 2); the second is taken
// in double precision from single-precision elements.
TEST(RotationAngles, ReadTheElementsTheFormulasName) {
  const cv::Matx<float, 3, 3> r(0.1f, 0.2f, 0.3f,  //
                                0.4f, 0.5f, 0.6f,  //
                                0.7f, 0.8f, 0.9f);
  const auto [first, second, third] = GetAnglesFromRotationMatrix(r);
  EXPECT_EQ(first, atan2f(0.7f, 0.8f));
  const double x = std::sqrt(double{0.3f} * double{0.3f} + double{0.9f} * double{0.9f});
  EXPECT_EQ(second, static_cast<float>(std::atan2(double{0.6f}, x)));
  EXPECT_EQ(third, atan2f(0.4f, 0.1f));
}

// Frames are stamped from the steady clock: a wall clock set back would have
// the landmarker refuse every frame until it caught up again.
TEST(Clock, IsTheSteadyClockInMilliseconds) {
  const auto steady_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = steady_ms();
  const int64_t now = current_time_millis();
  const int64_t after = steady_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// --- construction failures ---------------------------------------------------

std::string CreationError(const std::string& model_path) {
  try {
    FaceProcessor processor(model_path);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

class ScratchFolder : public testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::path(testing::TempDir()) /
             ("face_processor_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;
};

TEST_F(ScratchFolder, MissingModelFileThrows) {
  const std::string error = CreationError((folder / "no_such_bundle.task").string());
  EXPECT_THAT(error, StartsWith("Error creating face landmarker: "));
  EXPECT_THAT(error, HasSubstr("no_such_bundle.task"));
}

TEST_F(ScratchFolder, BundleWithoutBlendshapeCalibrationThrows) {
  const std::filesystem::path bundle = folder / "without_calibration.task";
  std::filesystem::copy_file(kModelPath, bundle);
  const std::string drop = "zip -q -d '" + bundle.string() + "' face_blendshapes.json";
  ASSERT_EQ(std::system(drop.c_str()), 0) << drop;

  const std::string error = CreationError(bundle.string());
  EXPECT_THAT(error, StartsWith("Error creating face landmarker: "));
  EXPECT_THAT(error, HasSubstr("face_blendshapes.json"));
}

TEST_F(ScratchFolder, FileThatIsNoBundleThrows) {
  const std::filesystem::path bundle = folder / "garbage.task";
  std::ofstream(bundle) << "this is not a zip archive";
  EXPECT_THAT(CreationError(bundle.string()), StartsWith("Error creating face landmarker: "));
}

// --- real frames -------------------------------------------------------------

// What came back from the landmarker: every image it handed back with an
// answer, and every set of measurements, with the thread they arrived on.
struct Answers {
  struct Measured {
    Measurements blendshapes;
    Measurements extras;
    std::thread::id thread;
  };
  struct Seen {
    cv::Mat pixels;  // a copy of the image frame's pixels, RGB
    mediapipe::ImageFormat::Format format = mediapipe::ImageFormat::UNKNOWN;
    int width_step = 0;
  };

  void Wire(FaceProcessor& processor) {
    processor.SetCallback([this](const Measurements& b, const Measurements& e) {
      std::lock_guard<std::mutex> lock(mutex);
      measured.push_back({b, e, std::this_thread::get_id()});
      changed.notify_all();
    });
    processor.SetImageObserver([this](const mediapipe::Image& image, int64_t) {
      const std::shared_ptr<mediapipe::ImageFrame> frame = image.GetImageFrameSharedPtr();
      Seen seen;
      if (frame) {
        seen.pixels = mediapipe::formats::MatView(frame.get()).clone();
        seen.format = frame->Format();
        seen.width_step = frame->WidthStep();
      }
      std::lock_guard<std::mutex> lock(mutex);
      images.push_back(std::move(seen));
      changed.notify_all();
    });
  }

  bool WaitForImages(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kAnswerTimeout, [&] { return images.size() >= count; });
  }
  bool WaitForMeasurements(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kAnswerTimeout, [&] { return measured.size() >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Measured> measured;
  std::vector<Seen> images;
};

// Waits for the wall clock to start a new millisecond, so that the next few
// microseconds of work fall into one.
void AwaitNextMillisecond() {
  const int64_t start = current_time_millis();
  while (current_time_millis() == start) std::this_thread::yield();
}

int PixelsOtherThan(const cv::Mat& image, const cv::Vec3b& bytes) {
  int others = 0;
  for (int row = 0; row < image.rows; ++row) {
    for (int column = 0; column < image.cols; ++column) {
      if (image.at<cv::Vec3b>(row, column) != bytes) ++others;
    }
  }
  return others;
}

cv::Mat AstronautFrame() {
  const cv::Mat photo = cv::imread(VEXMIRA_ASTRONAUT_IMAGE, cv::IMREAD_COLOR);
  if (photo.empty()) return photo;
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::resize(photo, frame(cv::Rect(80, 0, 480, 480)), cv::Size(480, 480));
  return frame;
}

class LiveStream : public testing::Test {
 protected:
  void SetUp() override {
    processor = std::make_unique<FaceProcessor>(kModelPath);
    answers.Wire(*processor);
    processor->SetDoProcessImage(true);
  }

  // Close finishes every frame the landmarker took; afterwards the answers
  // are complete.
  void Finish() { processor.reset(); }

  // Declared first, so that it outlives the processor and its last answer.
  Answers answers;
  std::unique_ptr<FaceProcessor> processor;
};

TEST_F(LiveStream, AstronautGivesAllMeasurementsOnTheLandmarkersThread) {
  const cv::Mat frame = AstronautFrame();
  ASSERT_FALSE(frame.empty()) << "cannot read " << VEXMIRA_ASTRONAUT_IMAGE;

  processor->ProcessImage(frame);
  ASSERT_TRUE(answers.WaitForMeasurements(1));
  std::lock_guard<std::mutex> lock(answers.mutex);
  const Answers::Measured& first = answers.measured.front();
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(first.blendshapes.size(), 52u);
  EXPECT_THAT(KeysOf(first.extras), ElementsAreArray(kAllExtraKeys));
  // The face sits in the middle of the photo, which fills columns 80 to 560.
  const float top = first.extras.at("Top Square");
  const float bottom = first.extras.at("Bottom Square");
  const float left = first.extras.at("Left Square");
  const float right = first.extras.at("Right Square");
  EXPECT_LT(top, bottom);
  EXPECT_LT(left, right);
  EXPECT_GT(left, 80 / 640.0f);
  EXPECT_LT(right, 560 / 640.0f);
}

TEST_F(LiveStream, PixelsReachTheLandmarkerAsRgbAndTheCallersFrameKeepsItsBytes) {
  struct Case {
    const char* name;
    int columns;
  };
  // 641 columns: rows of 1923 bytes, padded in the landmarker's image.
  const Case cases[] = {{"640_columns", 640}, {"641_columns", 641}};
  size_t submitted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat frame(480, c.columns, CV_8UC3, cv::Scalar(10, 20, 30));
    AwaitNextMillisecond();
    processor->ProcessImage(frame);
    ++submitted;
    ASSERT_TRUE(answers.WaitForImages(submitted));

    EXPECT_EQ(PixelsOtherThan(frame, {10, 20, 30}), 0);

    std::lock_guard<std::mutex> lock(answers.mutex);
    const Answers::Seen& seen = answers.images.back();
    EXPECT_EQ(seen.format, mediapipe::ImageFormat::SRGB);
    EXPECT_EQ(seen.width_step % 16, 0);
    EXPECT_GE(seen.width_step, c.columns * 3);
    ASSERT_EQ(seen.pixels.size(), cv::Size(c.columns, 480));
    EXPECT_EQ(PixelsOtherThan(seen.pixels, {30, 20, 10}), 0);
  }
}

std::string RefusalLine(int64_t stamp_ms, const std::string& reason) {
  return "Face landmarker refused the frame stamped " + std::to_string(stamp_ms) + " ms: " +
         reason + " (further refusals are not reported until a second passes without one)\n";
}

const char kNotLater[] = "Input timestamp must be monotonically increasing.";

TEST_F(LiveStream, TwoFramesInOneMillisecondGiveOneAnswer) {
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40, 40, 40));
  processor->SetClock([] { return int64_t{5000}; });
  testing::internal::CaptureStderr();
  processor->ProcessImage(frame);
  processor->ProcessImage(frame);
  Finish();
  EXPECT_EQ(answers.images.size(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), RefusalLine(5000, kNotLater));
}

// A camera may well deliver two frames in one millisecond, and a fast client
// has every other frame refused: only the first refusal of a burst, whose
// refusals come less than a second apart, is reported.
TEST_F(LiveStream, RefusedFramesAreReportedOncePerBurst) {
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40, 40, 40));
  const cv::Mat too_wide(1, mediapipe::tasks::vision::face_landmarker::kMaxImageSide + 1, CV_8UC3,
                         cv::Scalar(40, 40, 40));
  struct Submission {
    int64_t stamp_ms;
    const cv::Mat* frame;
  };
  // Each stamp is taken once. The refusals at 100, 600 and 1599 each come
  // within a second of the one before: one burst. Those at 2600 and 4000
  // begin bursts of their own; any refusal counts, not only a stamp's.
  const Submission submissions[] = {{100, &frame},  {100, &frame},  {100, &frame},
                                    {600, &frame},  {600, &frame},  {1599, &frame},
                                    {1599, &frame}, {2600, &frame}, {2600, &frame},
                                    {4000, &too_wide}};
  int64_t stamp_ms = 0;
  processor->SetClock([&stamp_ms] { return stamp_ms; });
  testing::internal::CaptureStderr();
  for (const Submission& submission : submissions) {
    stamp_ms = submission.stamp_ms;
    processor->ProcessImage(*submission.frame);
  }
  Finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            RefusalLine(100, kNotLater) + RefusalLine(2600, kNotLater) +
                RefusalLine(4000, "The image is 16385 x 1 pixels (width x height); the face "
                                  "landmarker takes at most 16384 pixels on a side."));
  EXPECT_GE(answers.images.size(), 1u);
  EXPECT_LE(answers.images.size(), 4u);
}

TEST_F(LiveStream, NothingIsSubmittedWhileSubmissionIsOff) {
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40, 40, 40));
  testing::internal::CaptureStderr();
  processor->SetDoProcessImage(false);
  processor->ProcessImage(frame);
  AwaitNextMillisecond();
  processor->ProcessImage(frame);
  Finish();
  EXPECT_TRUE(answers.images.empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LiveStreamOff, NothingIsSubmittedBeforeSubmissionIsSwitchedOn) {
  Answers answers;
  auto processor = std::make_unique<FaceProcessor>(kModelPath);
  answers.Wire(*processor);
  processor->ProcessImage(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 40, 40)));
  processor.reset();
  EXPECT_TRUE(answers.images.empty());
}

TEST_F(LiveStream, FramesThatCannotBeConvertedAreIgnored) {
  struct Case {
    const char* name;
    cv::Mat frame;
  };
  const Case cases[] = {
      {"empty", cv::Mat()},
      {"zero_rows", cv::Mat(0, 64, CV_8UC3)},
      {"zero_columns", cv::Mat(48, 0, CV_8UC3)},
      {"gray", cv::Mat(48, 64, CV_8UC1, cv::Scalar(40))},
      {"four_channels", cv::Mat(48, 64, CV_8UC4, cv::Scalar(40, 40, 40, 255))},
      {"sixteen_bit", cv::Mat(48, 64, CV_16UC3, cv::Scalar(40, 40, 40))},
      {"float", cv::Mat(48, 64, CV_32FC3, cv::Scalar(0.2, 0.2, 0.2))},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    AwaitNextMillisecond();
    processor->ProcessImage(c.frame);
  }
  // Service goes on: the next good frame is answered.
  AwaitNextMillisecond();
  processor->ProcessImage(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 40, 40)));
  Finish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(answers.images.size(), 1u);
  EXPECT_EQ(answers.images.front().pixels.size(), cv::Size(64, 48));
}

// 2 x 715,827,878 pixels: each row holds 2,147,483,634 bytes, which the
// landmarker's 16-byte padding takes to 2^31, beyond the image frame's int
// row step. The frame's pixels are address space that may not be touched, so
// the test needs no memory: the frame must be refused before any pixel is
// read or a buffer for the converted pixels allocated.
TEST_F(LiveStream, FrameWhoseRowsOverflowTheImageFrameIsSkippedUnread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer shadows every mapping it sees, 4 GiB included";
#endif
  constexpr int kRows = 2;
  constexpr int kColumns = 715'827'878;
  const size_t bytes = size_t{kRows} * kColumns * 3;
  void* untouchable = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
  ASSERT_NE(untouchable, MAP_FAILED) << "cannot reserve " << bytes << " bytes of address space";
  const cv::Mat huge(kRows, kColumns, CV_8UC3, untouchable);

  testing::internal::CaptureStderr();
  AwaitNextMillisecond();
  processor->ProcessImage(huge);
  AwaitNextMillisecond();
  processor->ProcessImage(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 40, 40)));
  Finish();
  munmap(untouchable, bytes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(answers.images.size(), 1u);
  EXPECT_EQ(answers.images.front().pixels.size(), cv::Size(64, 48));
}

// A frame that is a view into a larger image (rows not contiguous) is read
// through its own step.
TEST_F(LiveStream, ViewIntoALargerImageIsConvertedByItsOwnRows) {
  cv::Mat canvas(100, 200, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat view = canvas(cv::Rect(10, 20, 65, 50));
  view.setTo(cv::Scalar(10, 20, 30));
  processor->ProcessImage(view);
  ASSERT_TRUE(answers.WaitForImages(1));
  std::lock_guard<std::mutex> lock(answers.mutex);
  const cv::Mat& seen = answers.images.front().pixels;
  ASSERT_EQ(seen.size(), cv::Size(65, 50));
  EXPECT_EQ(PixelsOtherThan(seen, {30, 20, 10}), 0);
}

// Under the sanitizers an answer that reached the destroyed processor would
// be a use after free; the flag catches it in the release build.
TEST(LiveStreamTeardown, DestroyingWithFramesInFlightLetsNoAnswerThrough) {
  const cv::Mat frame = AstronautFrame();
  ASSERT_FALSE(frame.empty()) << "cannot read " << VEXMIRA_ASTRONAUT_IMAGE;
  for (int round = 0; round < 3; ++round) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto late_answers = std::make_shared<std::atomic<int>>(0);
    auto processor = std::make_unique<FaceProcessor>(kModelPath);
    processor->SetCallback([destroyed, late_answers](const Measurements&, const Measurements&) {
      if (destroyed->load()) ++*late_answers;
    });
    processor->SetDoProcessImage(true);
    for (int i = 0; i < 3; ++i) {
      AwaitNextMillisecond();
      processor->ProcessImage(frame);
    }
    processor.reset();
    destroyed->store(true);
    EXPECT_EQ(late_answers->load(), 0);
  }
}

}  // namespace
