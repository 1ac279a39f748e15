// The face landmarker, under MediaPipe Tasks' names: created from a face
// landmarker task bundle and options, it takes RGB frames and answers with the
// 478 landmarks of at most one face (the 468 mesh points, then the centre and
// four edge points of each iris), and on request the 52 blendshape scores and
// the 4 x 4 facial transformation matrix. In live-stream mode frames go in
// through DetectAsync and answers come back through the result callback on the
// landmarker's own thread. Failures are absl::Status values, never exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "landmarker/face_landmarker_result.h"
#include "landmarker/image.h"

namespace mediapipe::tasks {

namespace core {

struct BaseOptions {
  // Path of the face landmarker task bundle (a zip of stored entries).
  std::string model_asset_path = "";
};

}  // namespace core

namespace vision::core {

enum RunningMode {
  IMAGE = 1,        // one Detect call per independent image
  VIDEO = 2,        // DetectForVideo with rising timestamps, tracking on
  LIVE_STREAM = 3,  // DetectAsync, answers through the result callback
};

struct ImageProcessingOptions {
  // Only 0 is served: the engine looks at the frame as it stands.
  int rotation_degrees = 0;
};

}  // namespace vision::core

namespace vision::face_landmarker {

// The largest width or height of an image the landmarker takes. The detector
// and the mesh never need more than a few thousand pixels, and OpenCV's warp,
// through which the mesh reads its region, refuses sources of 32767 pixels on
// a side or more; a larger image is refused with InvalidArgument, naming its
// size.
inline constexpr int kMaxImageSide = 16384;

// The farthest from 0 a timestamp of VIDEO or LIVE_STREAM mode may lie, in
// milliseconds (about 146 000 years): the engine counts in microseconds, and
// the span between two timestamps must fit 64 bits too. A timestamp beyond it
// is refused with InvalidArgument and does not count as the last one taken.
inline constexpr int64_t kMaxTimestampMs = std::numeric_limits<int64_t>::max() / 2000;

struct FaceLandmarkerOptions {
  tasks::core::BaseOptions base_options;
  vision::core::RunningMode running_mode = vision::core::RunningMode::IMAGE;
  // Only 1 is served.
  int num_faces = 1;
  // Score a detection needs to start a face.
  float min_face_detection_confidence = 0.5f;
  // Face-presence score the mesh needs; at or below it the face is lost and
  // the next frame runs the detector again.
  float min_face_presence_confidence = 0.5f;
  // Accepted for MediaPipe's options but read by nothing: the detector runs
  // only when no face is tracked, so with one face a detection never meets a
  // tracked region that it could replace.
  float min_tracking_confidence = 0.5f;
  bool output_face_blendshapes = false;
  bool output_facial_transformation_matrixes = false;
  // Required in live-stream mode, refused in the others. Called on the
  // landmarker's thread; the image is valid only during the call.
  std::function<void(absl::StatusOr<FaceLandmarkerResult>, const Image&, int64_t)>
      result_callback = nullptr;
};

class FaceLandmarker {
 public:
  static absl::StatusOr<std::unique_ptr<FaceLandmarker>> Create(
      std::unique_ptr<FaceLandmarkerOptions> options);

  // Closes the landmarker if Close has not been called.
  ~FaceLandmarker();
  FaceLandmarker(const FaceLandmarker&) = delete;
  FaceLandmarker& operator=(const FaceLandmarker&) = delete;

  // IMAGE mode: detects afresh in one image and waits for the answer.
  absl::StatusOr<FaceLandmarkerResult> Detect(
      Image image,
      std::optional<vision::core::ImageProcessingOptions> image_processing_options = std::nullopt);

  // VIDEO mode: one frame of a sequence, timestamps rising; waits for the answer.
  absl::StatusOr<FaceLandmarkerResult> DetectForVideo(
      Image image, int64_t timestamp_ms,
      std::optional<vision::core::ImageProcessingOptions> image_processing_options = std::nullopt);

  // LIVE_STREAM mode: hands the frame over and returns at once. A timestamp not
  // later than the last accepted one is refused with InvalidArgument and gets
  // no answer. While a frame is processed one more may wait; a newer frame
  // replaces the waiting one, which gets no answer.
  absl::Status DetectAsync(
      Image image, int64_t timestamp_ms,
      std::optional<vision::core::ImageProcessingOptions> image_processing_options = std::nullopt);

  // Takes no more frames, finishes those it took, and stops its thread; no
  // callback runs after it returns. Calls after the first do nothing. From
  // inside the result callback it is refused with FailedPrecondition (it would
  // wait on itself); the landmarker must not be destroyed there either.
  absl::Status Close();

  class Impl;

 private:
  explicit FaceLandmarker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vision::face_landmarker
}  // namespace mediapipe::tasks
