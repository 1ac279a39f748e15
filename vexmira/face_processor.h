// The service's link to the face landmarker. BGR camera frames go in through
// ProcessImage and are handed over without waiting; each successful answer
// comes back, on the landmarker's own thread, as two maps of named face
// measurements (blendshape scores; head rotation, translation and the face
// square) given to the measurement callback. Frames are stamped from a clock
// that never runs back. A landmarker that cannot be created makes the
// constructor throw; a failed answer is one line on stderr, and so is the
// first frame of each burst that the landmarker refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <opencv2/core.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "landmarker/face_landmarker.h"
#include "landmarker/image.h"

class FaceProcessor {
 public:
  using FaceLandmarker = mediapipe::tasks::vision::face_landmarker::FaceLandmarker;
  using FaceLandmarkerResult = mediapipe::tasks::vision::face_landmarker::FaceLandmarkerResult;
  // Called with the blendshape scores first, the extras second.
  using MeasurementCallback = std::function<void(const std::map<std::string, float>&,
                                                 const std::map<std::string, float>&)>;
  // Sees every image the landmarker hands back with an answer, before the
  // answer is looked at; a seam for tests, unset in the service.
  using ImageObserver = std::function<void(const mediapipe::Image&, int64_t)>;
  // Milliseconds that never run back: the frames' timestamps.
  using Clock = std::function<int64_t()>;

  // Throws std::runtime_error "Error creating face landmarker: <reason>".
  explicit FaceProcessor(const std::string& model_path);
  // Closes the landmarker, which finishes the frames it took, before any
  // member goes: no answer reaches a destroyed processor.
  ~FaceProcessor();
  // The landmarker's result callback holds this object's address.
  FaceProcessor(const FaceProcessor&) = delete;
  FaceProcessor& operator=(const FaceProcessor&) = delete;

  // Converts a copy of the frame to RGB and submits it, stamped with the
  // clock; returns at once. Does nothing while submission is off, and ignores
  // a frame that is empty, not 8-bit three-channel, or too large for the
  // image frame's row step (an int). A frame the landmarker refuses (its
  // millisecond already taken, a side too long) gets a line on stderr unless
  // the previous refusal came less than a second before.
  void ProcessImage(const cv::Mat& frame);
  void SetDoProcessImage(bool do_process);
  // Not to be replaced while frames are in flight.
  void SetCallback(MeasurementCallback new_callback);
  void SetImageObserver(ImageObserver observer);
  // Replaces the clock (an empty one restores current_time_millis); tests
  // drive the timestamps through it. Not while frames are submitted.
  void SetClock(Clock new_clock);

  // The result path, on the landmarker's thread.
  void ResultCallbackImpl(const absl::StatusOr<FaceLandmarkerResult>& answer,
                          const mediapipe::Image& image, int64_t timestamp_ms);
  // Builds both measurement maps from the first face and calls the callback.
  void ProcessResult(const FaceLandmarkerResult& result, int64_t timestamp_ms);

 private:
  void ReportRefusal(const absl::Status& status, int64_t timestamp_ms);

  // Released in reverse order, after Close: the callbacks, then the landmarker.
  std::unique_ptr<FaceLandmarker> landmarker;
  bool do_process_image = false;
  MeasurementCallback callback;
  ImageObserver image_observer;
  Clock clock;
  // When the last refused frame was stamped; read and written by
  // ProcessImage's thread only.
  std::optional<int64_t> last_refusal_ms;
};

// Yaw, pitch and roll in radians from the rotation part of the face's
// transformation matrix.
std::tuple<float, float, float> GetAnglesFromRotationMatrix(const cv::Matx<float, 3, 3>& R);

// Milliseconds of the steady clock, which a step of the wall clock does not
// move: the landmarker refuses a frame not stamped later than the last one.
int64_t current_time_millis();
