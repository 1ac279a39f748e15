// One frame through the face engine: detection when no face is tracked, the
// mesh on the detected or tracked region, tracking into the next frame,
// smoothing, and on request the transformation matrix and blendshapes.
// In: an RGB frame (and its timestamp in stream modes). Out: a
// FaceLandmarkerResult, empty when no face is found (a mesh too degenerate
// for a pose counts as none). Create fails with NotFound when the bundle lacks
// an entry the options need; Process fails when inference or the geometry
// fails, and with Internal when anything it calls throws: it never throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "absl/status/statusor.h"
#include "landmarker/face_landmarker_result.h"
#include "landmarker/face_roi.h"
#include "landmarker/landmark_smoother.h"
#include "landmarker/rest_level.h"

namespace face_engine {

class BlendshapeEstimator;
class FaceDetector;
class FaceGeometry;
class FaceMesh;
class ModelBundle;

constexpr char kFaceDetectorEntry[] = "face_detector.tflite";
constexpr char kFaceLandmarksEntry[] = "face_landmarks_detector.tflite";
constexpr char kGeometryEntry[] = "geometry_pipeline_metadata_landmarks.binarypb";
constexpr char kBlendshapesEntry[] = "face_blendshapes.json";

struct PipelineOptions {
  // Video and live stream: track the face from frame to frame and smooth it.
  bool stream_mode = false;
  float min_face_detection_confidence = 0.5f;
  float min_face_presence_confidence = 0.5f;
  bool output_face_blendshapes = false;
  bool output_facial_transformation_matrixes = false;
};

class FacePipeline {
 public:
  using Result = mediapipe::tasks::vision::face_landmarker::FaceLandmarkerResult;

  static absl::StatusOr<std::unique_ptr<FacePipeline>> Create(const ModelBundle& bundle,
                                                              const PipelineOptions& options);
  ~FacePipeline();
  FacePipeline(const FacePipeline&) = delete;
  FacePipeline& operator=(const FacePipeline&) = delete;

  // timestamp_us matters only in stream mode (smoothing), where it rises.
  absl::StatusOr<Result> Process(const cv::Mat& rgb, int64_t timestamp_us);

  // The result for one face's mesh landmarks in a width x height frame: the
  // landmarks and, as the options ask, the matrix and the blendshapes. A mesh
  // whose pose cannot be estimated (FailedPrecondition from the geometry) is
  // no face, an empty result; any other failure of the geometry is a fault
  // and comes back as it is. Given a face track's rest level, the face's
  // measurements teach it and the blendshapes are scored from that rest.
  // `measured`, when given, are the landmarks the blendshapes are measured
  // on instead (in stream mode the mesh's own, before smoothing: the
  // smoothing lags a blink by a frame or two).
  absl::StatusOr<Result> ResultForFace(const std::vector<Eigen::Vector3f>& landmarks, int width,
                                       int height, RestLevel* track_rest = nullptr,
                                       int64_t timestamp_us = 0,
                                       const std::vector<Eigen::Vector3f>* measured = nullptr) const;

  // The last face's landmarks as the blendshapes measured them: the mesh's
  // own, before smoothing. Empty when the last frame had no face.
  const std::vector<Eigen::Vector3f>& measured_landmarks() const { return measured_landmarks_; }

  // How often the detector has run: once per frame without a tracked face.
  int64_t detector_runs() const { return detector_runs_; }
  bool tracking() const { return tracked_roi_.has_value(); }

 private:
  explicit FacePipeline(const PipelineOptions& options);
  absl::StatusOr<Result> ProcessFrame(const cv::Mat& rgb, int64_t timestamp_us);
  absl::StatusOr<std::optional<NormalizedRect>> FindRegion(const cv::Mat& rgb);
  void ForgetFace();
  absl::Status Fault(const cv::Mat& rgb, const std::string& what);

  PipelineOptions options_;
  std::unique_ptr<FaceDetector> detector_;
  std::unique_ptr<FaceMesh> mesh_;
  std::unique_ptr<FaceGeometry> geometry_;
  std::unique_ptr<BlendshapeEstimator> blendshapes_;
  LandmarkSmoother smoother_;
  // Stream mode: the tracked face's own rest level of each blendshape.
  RestLevel rest_level_;
  std::optional<NormalizedRect> tracked_roi_;
  std::vector<Eigen::Vector3f> measured_landmarks_;
  int64_t detector_runs_ = 0;
};

}  // namespace face_engine
