#include "landmarker/face_pipeline.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

#include "landmarker/blendshapes.h"
#include "landmarker/face_detector.h"
#include "landmarker/face_geometry.h"
#include "landmarker/face_mesh.h"
#include "landmarker/runtime/model_bundle.h"

namespace face_engine {
namespace {

using mediapipe::tasks::components::containers::Category;
using mediapipe::tasks::components::containers::Classifications;
using mediapipe::tasks::components::containers::NormalizedLandmark;
using mediapipe::tasks::components::containers::NormalizedLandmarks;

NormalizedLandmarks ToNormalizedLandmarks(const std::vector<Eigen::Vector3f>& points) {
  NormalizedLandmarks out;
  out.landmarks.reserve(points.size());
  for (const Eigen::Vector3f& p : points) {
    NormalizedLandmark landmark;
    landmark.x = p.x();
    landmark.y = p.y();
    landmark.z = p.z();
    out.landmarks.push_back(std::move(landmark));
  }
  return out;
}

}  // namespace

FacePipeline::FacePipeline(const PipelineOptions& options) : options_(options) {}

FacePipeline::~FacePipeline() = default;

absl::StatusOr<std::unique_ptr<FacePipeline>> FacePipeline::Create(
    const ModelBundle& bundle, const PipelineOptions& options) {
  std::unique_ptr<FacePipeline> pipeline(new FacePipeline(options));

  absl::StatusOr<std::string_view> detector_bytes = bundle.Entry(kFaceDetectorEntry);
  if (!detector_bytes.ok()) return detector_bytes.status();
  absl::StatusOr<std::string_view> mesh_bytes = bundle.Entry(kFaceLandmarksEntry);
  if (!mesh_bytes.ok()) return mesh_bytes.status();
  // The blendshape estimator measures the face in the geometry's metric frame,
  // so it needs the geometry metadata too.
  const bool needs_geometry =
      options.output_facial_transformation_matrixes || options.output_face_blendshapes;
  std::string_view geometry_bytes, calibration;
  if (needs_geometry) {
    absl::StatusOr<std::string_view> entry = bundle.Entry(kGeometryEntry);
    if (!entry.ok()) return entry.status();
    geometry_bytes = *entry;
  }
  if (options.output_face_blendshapes) {
    absl::StatusOr<std::string_view> entry = bundle.Entry(kBlendshapesEntry);
    if (!entry.ok()) return entry.status();
    calibration = *entry;
  }

  absl::StatusOr<std::unique_ptr<FaceDetector>> detector = FaceDetector::Create(*detector_bytes);
  if (!detector.ok()) return detector.status();
  pipeline->detector_ = std::move(*detector);
  absl::StatusOr<std::unique_ptr<FaceMesh>> mesh = FaceMesh::Create(*mesh_bytes);
  if (!mesh.ok()) return mesh.status();
  pipeline->mesh_ = std::move(*mesh);

  if (needs_geometry) {
    absl::StatusOr<FaceGeometry> geometry = FaceGeometry::Create(geometry_bytes);
    if (!geometry.ok()) return geometry.status();
    pipeline->geometry_ = std::make_unique<FaceGeometry>(std::move(*geometry));
  }
  if (options.output_face_blendshapes) {
    absl::StatusOr<BlendshapeEstimator> estimator =
        BlendshapeEstimator::Create(calibration, *pipeline->geometry_);
    if (!estimator.ok()) return estimator.status();
    pipeline->blendshapes_ = std::make_unique<BlendshapeEstimator>(std::move(*estimator));
  }
  return pipeline;
}

absl::StatusOr<std::optional<NormalizedRect>> FacePipeline::FindRegion(const cv::Mat& rgb) {
  if (options_.stream_mode && tracked_roi_) return tracked_roi_;
  ++detector_runs_;
  absl::StatusOr<std::optional<Detection>> detection =
      detector_->Detect(rgb, options_.min_face_detection_confidence);
  if (!detection.ok()) return detection.status();
  if (!detection->has_value()) return std::optional<NormalizedRect>();
  return std::optional<NormalizedRect>(RoiFromDetection(**detection, rgb.cols, rgb.rows));
}

absl::StatusOr<FacePipeline::Result> FacePipeline::ResultForFace(
    const std::vector<Eigen::Vector3f>& landmarks, int width, int height, RestLevel* track_rest,
    int64_t timestamp_us, const std::vector<Eigen::Vector3f>* measured_landmarks) const {
  Result face;
  face.face_landmarks.push_back(ToNormalizedLandmarks(landmarks));
  if (!geometry_) return face;
  const std::vector<Eigen::Vector3f>& measured_on =
      measured_landmarks != nullptr ? *measured_landmarks : landmarks;
  // The matrix comes from the landmarks given out, the blendshapes from the
  // ones they are measured on: one pose each, or one for both.
  const bool matrix_asked = options_.output_facial_transformation_matrixes;
  absl::StatusOr<FaceGeometry::Estimate> estimate =
      geometry_->EstimateFromLandmarks(matrix_asked ? landmarks : measured_on, width, height);
  // A degenerate face has no geometry: report no face rather than a face
  // without the outputs that were asked for.
  if (absl::IsFailedPrecondition(estimate.status())) return Result();
  if (!estimate.ok()) return estimate.status();
  if (matrix_asked) {
    face.facial_transformation_matrixes.emplace();
    face.facial_transformation_matrixes->push_back(Eigen::MatrixXf(estimate->pose));
  }
  if (blendshapes_) {
    if (matrix_asked && &measured_on != &landmarks) {
      estimate = geometry_->EstimateFromLandmarks(measured_on, width, height);
      if (absl::IsFailedPrecondition(estimate.status())) return Result();
      if (!estimate.ok()) return estimate.status();
    }
    const std::optional<BlendshapeEstimator::Measurements> measured =
        blendshapes_->Measure(*estimate, measured_on);
    const RestLevel::Measurements* rest = nullptr;
    if (measured && track_rest != nullptr) {
      track_rest->Observe(*measured, timestamp_us);
      rest = track_rest->levels();
    }
    const BlendshapeEstimator::Scores scores =
        measured ? blendshapes_->Score(*measured, rest) : BlendshapeEstimator::UnmeasuredScores();
    Classifications classifications;
    for (size_t i = 0; i < scores.size(); ++i) {
      Category category;
      category.index = static_cast<int>(i);
      category.score = scores[i];
      category.category_name = BlendshapeEstimator::Names()[i];
      classifications.categories.push_back(std::move(category));
    }
    face.face_blendshapes.emplace();
    face.face_blendshapes->push_back(std::move(classifications));
  }
  return face;
}

// The engine's stages report failures as statuses; what OpenCV or an
// allocation throws on the way (a warp refusing a frame's size, memory that
// cannot be had) becomes a failed status for this frame as well.
absl::StatusOr<FacePipeline::Result> FacePipeline::Process(const cv::Mat& rgb,
                                                          int64_t timestamp_us) {
  try {
    return ProcessFrame(rgb, timestamp_us);
  } catch (const cv::Exception& error) {
    return Fault(rgb, absl::StrCat("OpenCV: ", error.err, " in ", error.func));
  } catch (const std::exception& error) {
    return Fault(rgb, error.what());
  } catch (...) {
    return Fault(rgb, "an exception of unknown type");
  }
}

absl::StatusOr<FacePipeline::Result> FacePipeline::ProcessFrame(const cv::Mat& rgb,
                                                               int64_t timestamp_us) {
  absl::StatusOr<std::optional<NormalizedRect>> roi = FindRegion(rgb);
  if (!roi.ok()) return roi.status();
  if (!roi->has_value()) {
    ForgetFace();
    return Result();
  }
  absl::StatusOr<MeshResult> mesh = mesh_->Run(rgb, **roi);
  if (!mesh.ok()) return mesh.status();
  // At or below the threshold the face is lost: the next frame detects again.
  if (!(mesh->presence > options_.min_face_presence_confidence)) {
    ForgetFace();
    return Result();
  }
  measured_landmarks_ = std::move(mesh->landmarks);
  absl::StatusOr<Result> face;
  if (options_.stream_mode) {
    // The next region and the blendshapes follow the mesh's own landmarks;
    // only the landmarks given out are smoothed.
    tracked_roi_ = RoiFromLandmarks(measured_landmarks_, rgb.cols, rgb.rows);
    face = ResultForFace(smoother_.Apply(measured_landmarks_, rgb.cols, rgb.rows, timestamp_us),
                         rgb.cols, rgb.rows, &rest_level_, timestamp_us, &measured_landmarks_);
  } else {
    face = ResultForFace(measured_landmarks_, rgb.cols, rgb.rows);
  }
  if (!face.ok() || face->face_landmarks.empty()) ForgetFace();
  return face;
}

void FacePipeline::ForgetFace() {
  measured_landmarks_.clear();
  tracked_roi_.reset();
  smoother_.Reset();
  rest_level_.Reset();
}

// Whatever the frame left half done is dropped: the next frame detects afresh.
absl::Status FacePipeline::Fault(const cv::Mat& rgb, const std::string& what) {
  ForgetFace();
  return absl::InternalError(absl::StrCat("The face engine failed on a ", rgb.cols, " x ",
                                          rgb.rows, " frame: ", what));
}

}  // namespace face_engine
