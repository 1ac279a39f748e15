#include "face_processor.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace {

namespace containers = mediapipe::tasks::components::containers;
namespace face_landmarker = mediapipe::tasks::vision::face_landmarker;

using MeasurementMap = std::map<std::string, float>;

// Face-mesh landmarks that bound the face square.
constexpr size_t kTopLandmark = 10;
constexpr size_t kLeftLandmark = 227;
constexpr size_t kRightLandmark = 345;
constexpr size_t kBottomLandmark = 152;
constexpr size_t kSquareLandmarksNeeded = kRightLandmark + 1;
constexpr float kNoFace = -1.0f;
// Refusals closer together than this are one burst, reported once: a client
// that sends faster than a frame a millisecond has every other one refused.
constexpr int64_t kRefusalBurstGapMs = 1000;

std::unique_ptr<face_landmarker::FaceLandmarkerOptions> MakeOptions(
    const std::string& model_path, FaceProcessor* processor) {
  auto options = std::make_unique<face_landmarker::FaceLandmarkerOptions>();
  options->base_options.model_asset_path = model_path;
  options->running_mode = mediapipe::tasks::vision::core::RunningMode::LIVE_STREAM;
  options->num_faces = 1;
  options->min_face_detection_confidence = 0.5f;
  options->min_face_presence_confidence = 0.5f;
  options->min_tracking_confidence = 0.5f;
  options->output_face_blendshapes = true;
  options->output_facial_transformation_matrixes = true;
  options->result_callback = [processor](
                                 absl::StatusOr<face_landmarker::FaceLandmarkerResult> answer,
                                 const mediapipe::Image& image, int64_t timestamp_ms) {
    processor->ResultCallbackImpl(answer, image, timestamp_ms);
  };
  return options;
}

bool IsConvertibleFrame(const cv::Mat& frame) {
  return !frame.empty() && frame.rows > 0 && frame.cols > 0 && frame.type() == CV_8UC3;
}

// One conversion, straight into the buffer the landmarker receives. Null when
// the image frame refuses the size (a padded row beyond 2^31 bytes): a view
// over no pixels would make cvtColor allocate a buffer of its own instead.
std::shared_ptr<mediapipe::ImageFrame> ToSrgbImageFrame(const cv::Mat& bgr) {
  auto image_frame = std::make_shared<mediapipe::ImageFrame>(
      mediapipe::ImageFormat::SRGB, bgr.cols, bgr.rows,
      mediapipe::ImageFrame::kDefaultAlignmentBoundary);
  if (image_frame->IsEmpty()) return nullptr;
  cv::Mat view = mediapipe::formats::MatView(image_frame.get());
  cv::cvtColor(bgr, view, cv::COLOR_BGR2RGB);
  return image_frame;
}

MeasurementMap BlendshapeScores(const face_landmarker::FaceLandmarkerResult& result) {
  MeasurementMap blendshapes;
  if (!result.face_blendshapes || result.face_blendshapes->empty()) return blendshapes;
  for (const containers::Category& category : result.face_blendshapes->front().categories) {
    if (category.category_name) blendshapes[*category.category_name] = category.score;
  }
  return blendshapes;
}

void AddTransformation(const face_landmarker::FaceLandmarkerResult& result, MeasurementMap& extras) {
  if (!result.facial_transformation_matrixes || result.facial_transformation_matrixes->empty()) {
    return;
  }
  const Eigen::MatrixXf& m = result.facial_transformation_matrixes->front();
  if (m.rows() < 4 || m.cols() < 4) return;

  cv::Mat transformation(4, 4, CV_32FC1);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) transformation.at<float>(i, j) = m(i, j);
  }
  const cv::Matx<float, 3, 3> rotation = transformation(cv::Rect(0, 0, 3, 3));
  const cv::Vec<float, 3> translation = transformation(cv::Rect(3, 0, 1, 3));

  const auto [yaw, pitch, roll] = GetAnglesFromRotationMatrix(rotation);
  extras["Transformation Yaw"] = yaw;
  extras["Transformation Pitch"] = pitch;
  extras["Transformation Roll"] = roll;
  extras["Transformation Translation X"] = translation[0];
  extras["Transformation Translation Y"] = translation[1];
  extras["Transformation Translation Z"] = translation[2];
}

// A face whose mesh is too short to hold the square's landmarks counts as none.
void AddFaceSquare(const face_landmarker::FaceLandmarkerResult& result, MeasurementMap& extras) {
  const std::vector<containers::NormalizedLandmark>* landmarks = nullptr;
  if (!result.face_landmarks.empty() &&
      result.face_landmarks.front().landmarks.size() >= kSquareLandmarksNeeded) {
    landmarks = &result.face_landmarks.front().landmarks;
  }
  extras["Top Square"] = landmarks ? (*landmarks)[kTopLandmark].y : kNoFace;
  extras["Left Square"] = landmarks ? (*landmarks)[kLeftLandmark].x : kNoFace;
  extras["Right Square"] = landmarks ? (*landmarks)[kRightLandmark].x : kNoFace;
  extras["Bottom Square"] = landmarks ? (*landmarks)[kBottomLandmark].y : kNoFace;
}

}  // namespace

FaceProcessor::FaceProcessor(const std::string& model_path) : clock(&current_time_millis) {
  absl::StatusOr<std::unique_ptr<FaceLandmarker>> created =
      FaceLandmarker::Create(MakeOptions(model_path, this));
  if (!created.ok()) {
    throw std::runtime_error("Error creating face landmarker: " +
                             std::string(created.status().message()));
  }
  landmarker = std::move(*created);
}

FaceProcessor::~FaceProcessor() {
  if (landmarker) landmarker->Close().IgnoreError();
}

void FaceProcessor::ProcessImage(const cv::Mat& frame) {
  if (!do_process_image || !landmarker) return;
  if (!IsConvertibleFrame(frame)) return;

  std::shared_ptr<mediapipe::ImageFrame> image_frame = ToSrgbImageFrame(frame);
  if (image_frame == nullptr) return;
  mediapipe::Image image(std::move(image_frame));
  const int64_t timestamp_ms = clock();
  const absl::Status submitted =
      landmarker->DetectAsync(std::move(image), timestamp_ms, std::nullopt);
  if (!submitted.ok()) ReportRefusal(submitted, timestamp_ms);
}

void FaceProcessor::ReportRefusal(const absl::Status& status, int64_t timestamp_ms) {
  const bool new_burst = !last_refusal_ms || timestamp_ms - *last_refusal_ms >= kRefusalBurstGapMs;
  last_refusal_ms = timestamp_ms;
  if (!new_burst) return;
  std::cerr << "Face landmarker refused the frame stamped " << timestamp_ms
            << " ms: " << status.message()
            << " (further refusals are not reported until a second passes without one)"
            << std::endl;
}

void FaceProcessor::SetDoProcessImage(bool do_process) { do_process_image = do_process; }

void FaceProcessor::SetCallback(MeasurementCallback new_callback) {
  callback = std::move(new_callback);
}

void FaceProcessor::SetImageObserver(ImageObserver observer) {
  image_observer = std::move(observer);
}

void FaceProcessor::SetClock(Clock new_clock) {
  clock = new_clock ? std::move(new_clock) : Clock(&current_time_millis);
}

void FaceProcessor::ResultCallbackImpl(const absl::StatusOr<FaceLandmarkerResult>& answer,
                                       const mediapipe::Image& image, int64_t timestamp_ms) {
  if (image_observer) image_observer(image, timestamp_ms);
  if (!answer.ok()) {
    std::cerr << "Error processing image: " << answer.status().message() << std::endl;
    return;
  }
  ProcessResult(*answer, timestamp_ms);
}

void FaceProcessor::ProcessResult(const FaceLandmarkerResult& result, int64_t /*timestamp_ms*/) {
  const MeasurementMap blendshapes = BlendshapeScores(result);
  MeasurementMap extras;
  AddTransformation(result, extras);
  AddFaceSquare(result, extras);
  if (callback) callback(blendshapes, extras);
}

std::tuple<float, float, float> GetAnglesFromRotationMatrix(const cv::Matx<float, 3, 3>& R) {
  const float first = atan2f(R(2, 0), R(2, 1));
  const double r02 = R(0, 2);
  const double r12 = R(1, 2);
  const double r22 = R(2, 2);
  const double second = std::atan2(r12, std::sqrt(std::pow(r02, 2) + std::pow(r22, 2)));
  const float third = atan2f(R(1, 0), R(0, 0));
  return {first, static_cast<float>(second), third};
}

int64_t current_time_millis() {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
}
