#include "landmarker/face_landmarker.h"

#include <atomic>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "absl/strings/str_cat.h"
#include "landmarker/face_pipeline.h"
#include "landmarker/live_stream_scheduler.h"
#include "landmarker/runtime/model_bundle.h"

namespace mediapipe::tasks::vision::face_landmarker {
namespace {

using vision::core::ImageProcessingOptions;
using vision::core::RunningMode;

const char* ModeName(RunningMode mode) {
  switch (mode) {
    case RunningMode::IMAGE:
      return "image mode";
    case RunningMode::VIDEO:
      return "video mode";
    case RunningMode::LIVE_STREAM:
      return "live stream mode";
  }
  return "unknown mode";
}

absl::Status ValidateOptions(const FaceLandmarkerOptions& options) {
  const RunningMode mode = options.running_mode;
  if (mode != RunningMode::IMAGE && mode != RunningMode::VIDEO &&
      mode != RunningMode::LIVE_STREAM) {
    return absl::InvalidArgumentError(
        absl::StrCat("Unknown running mode: ", static_cast<int>(mode), "."));
  }
  const bool live = mode == RunningMode::LIVE_STREAM;
  if (live && !options.result_callback) {
    return absl::InvalidArgumentError(
        "The vision task is in live stream mode, a user-defined result callback must be "
        "provided.");
  }
  if (!live && options.result_callback) {
    return absl::InvalidArgumentError(
        "The vision task is in image or video mode, a user-defined result callback shouldn't "
        "be provided.");
  }
  if (options.num_faces != 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "This face landmarker tracks one face only: num_faces must be 1, got ",
        options.num_faces, "."));
  }
  return absl::OkStatus();
}

absl::Status ValidateImage(const Image& image,
                           const std::optional<ImageProcessingOptions>& processing) {
  if (processing && processing->rotation_degrees != 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Only rotation_degrees = 0 is supported; got ", processing->rotation_degrees, "."));
  }
  const std::shared_ptr<ImageFrame> frame = image.GetImageFrameSharedPtr();
  if (frame == nullptr || frame->IsEmpty()) {
    return absl::InvalidArgumentError("The image is empty.");
  }
  if (frame->Width() > kMaxImageSide || frame->Height() > kMaxImageSide) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The image is ", frame->Width(), " x ", frame->Height(),
        " pixels (width x height); the face landmarker takes at most ", kMaxImageSide,
        " pixels on a side."));
  }
  switch (frame->Format()) {
    case ImageFormat::SRGB:
    case ImageFormat::SRGBA:
    case ImageFormat::GRAY8:
      return absl::OkStatus();
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported image format: ", static_cast<int>(frame->Format()), "."));
  }
}

absl::Status ValidateTimestamp(int64_t timestamp_ms) {
  if (timestamp_ms >= -kMaxTimestampMs && timestamp_ms <= kMaxTimestampMs) {
    return absl::OkStatus();
  }
  return absl::InvalidArgumentError(
      absl::StrCat("Input timestamp ", timestamp_ms, " ms is out of range: timestamps must lie "
                   "within ", kMaxTimestampMs, " ms of 0."));
}

// The frame as RGB: a view of its own pixels when it already is RGB.
cv::Mat RgbView(const Image& image) {
  const ImageFrame* frame = image.GetImageFrameSharedPtr().get();
  cv::Mat view = formats::MatView(frame);
  if (frame->Format() == ImageFormat::SRGB) return view;
  cv::Mat rgb;
  cv::cvtColor(view, rgb,
               frame->Format() == ImageFormat::SRGBA ? cv::COLOR_RGBA2RGB : cv::COLOR_GRAY2RGB);
  return rgb;
}

}  // namespace

class FaceLandmarker::Impl {
 public:
  Impl(FaceLandmarkerOptions options, std::unique_ptr<face_engine::FacePipeline> pipeline)
      : options_(std::move(options)), pipeline_(std::move(pipeline)) {
    if (options_.running_mode == RunningMode::LIVE_STREAM) {
      scheduler_ = std::make_unique<face_engine::LiveStreamScheduler>(
          [this](const face_engine::StreamFrame& frame) { Answer(frame); });
    }
  }

  absl::Status CheckMode(RunningMode wanted) const {
    if (closed_) return absl::FailedPreconditionError("The face landmarker is closed.");
    if (options_.running_mode != wanted) {
      return absl::InvalidArgumentError(
          absl::StrCat("Task is not initialized with the ", ModeName(wanted),
                       ". Current running mode: ", ModeName(options_.running_mode)));
    }
    return absl::OkStatus();
  }

  absl::StatusOr<FaceLandmarkerResult> Detect(const Image& image) {
    return pipeline_->Process(RgbView(image), 0);
  }

  absl::StatusOr<FaceLandmarkerResult> DetectForVideo(const Image& image, int64_t timestamp_ms) {
    if (last_video_timestamp_ms_ && timestamp_ms <= *last_video_timestamp_ms_) {
      return absl::InvalidArgumentError("Input timestamp must be monotonically increasing.");
    }
    last_video_timestamp_ms_ = timestamp_ms;
    return pipeline_->Process(RgbView(image), timestamp_ms * 1000);
  }

  absl::Status DetectAsync(Image image, int64_t timestamp_ms) {
    return scheduler_->Submit(std::move(image), timestamp_ms);
  }

  absl::Status Close() {
    if (closed_) return absl::OkStatus();
    if (scheduler_) {
      absl::Status status = scheduler_->Close();
      if (!status.ok()) return status;
    }
    closed_ = true;
    return absl::OkStatus();
  }

 private:
  // Runs on the scheduler's thread, one frame at a time.
  void Answer(const face_engine::StreamFrame& frame) {
    absl::StatusOr<FaceLandmarkerResult> result =
        pipeline_->Process(RgbView(frame.image), frame.timestamp_ms * 1000);
    options_.result_callback(std::move(result), frame.image, frame.timestamp_ms);
  }

  FaceLandmarkerOptions options_;
  std::unique_ptr<face_engine::FacePipeline> pipeline_;
  std::optional<int64_t> last_video_timestamp_ms_;
  std::atomic<bool> closed_{false};
  // Last, so that its thread stops before the members it uses go.
  std::unique_ptr<face_engine::LiveStreamScheduler> scheduler_;
};

absl::StatusOr<std::unique_ptr<FaceLandmarker>> FaceLandmarker::Create(
    std::unique_ptr<FaceLandmarkerOptions> options) {
  if (options == nullptr) return absl::InvalidArgumentError("FaceLandmarkerOptions are missing.");
  if (absl::Status status = ValidateOptions(*options); !status.ok()) return status;

  absl::StatusOr<face_engine::ModelBundle> bundle =
      face_engine::ModelBundle::Open(options->base_options.model_asset_path);
  if (!bundle.ok()) return bundle.status();
  face_engine::PipelineOptions pipeline_options;
  pipeline_options.stream_mode = options->running_mode != RunningMode::IMAGE;
  pipeline_options.min_face_detection_confidence = options->min_face_detection_confidence;
  pipeline_options.min_face_presence_confidence = options->min_face_presence_confidence;
  pipeline_options.output_face_blendshapes = options->output_face_blendshapes;
  pipeline_options.output_facial_transformation_matrixes =
      options->output_facial_transformation_matrixes;
  absl::StatusOr<std::unique_ptr<face_engine::FacePipeline>> pipeline =
      face_engine::FacePipeline::Create(*bundle, pipeline_options);
  if (!pipeline.ok()) return pipeline.status();

  return std::unique_ptr<FaceLandmarker>(new FaceLandmarker(
      std::make_unique<Impl>(std::move(*options), std::move(*pipeline))));
}

FaceLandmarker::FaceLandmarker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FaceLandmarker::~FaceLandmarker() {
  if (impl_) impl_->Close().IgnoreError();
}

absl::StatusOr<FaceLandmarkerResult> FaceLandmarker::Detect(
    Image image, std::optional<ImageProcessingOptions> image_processing_options) {
  if (absl::Status status = impl_->CheckMode(RunningMode::IMAGE); !status.ok()) return status;
  if (absl::Status status = ValidateImage(image, image_processing_options); !status.ok()) {
    return status;
  }
  return impl_->Detect(image);
}

absl::StatusOr<FaceLandmarkerResult> FaceLandmarker::DetectForVideo(
    Image image, int64_t timestamp_ms,
    std::optional<ImageProcessingOptions> image_processing_options) {
  if (absl::Status status = impl_->CheckMode(RunningMode::VIDEO); !status.ok()) return status;
  if (absl::Status status = ValidateImage(image, image_processing_options); !status.ok()) {
    return status;
  }
  if (absl::Status status = ValidateTimestamp(timestamp_ms); !status.ok()) return status;
  return impl_->DetectForVideo(image, timestamp_ms);
}

absl::Status FaceLandmarker::DetectAsync(
    Image image, int64_t timestamp_ms,
    std::optional<ImageProcessingOptions> image_processing_options) {
  if (absl::Status status = impl_->CheckMode(RunningMode::LIVE_STREAM); !status.ok()) {
    return status;
  }
  if (absl::Status status = ValidateImage(image, image_processing_options); !status.ok()) {
    return status;
  }
  if (absl::Status status = ValidateTimestamp(timestamp_ms); !status.ok()) return status;
  return impl_->DetectAsync(std::move(image), timestamp_ms);
}

absl::Status FaceLandmarker::Close() { return impl_->Close(); }

}  // namespace mediapipe::tasks::vision::face_landmarker
