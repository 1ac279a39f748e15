// Measurement harness for calibrating the blendshape estimator on real
// footage: runs the face engine's pipeline over a video (as VIDEO mode runs
// it: tracking and the per-track rest level on) or over still images (as
// IMAGE mode does) and prints, per frame, each estimated shape's raw
// measurement and score. With --dump it also writes one JSON line per frame
// with the landmarks the blendshapes were measured on and the face in the
// canonical space, for looking at the measurements offline.
//
// Usage: blendshape_harness MODEL [--dump FILE] [--shapes a,b,...] [--mirror]
//                           [--stills] (--video PATH | --image PATH)...
// --mirror flips every frame left to right first, so that the two sides of a
// face can be compared with their mirror images; --stills runs each frame of
// a video on its own in IMAGE mode, as a photo is run.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "landmarker/blendshapes.h"
#include "landmarker/face_geometry.h"
#include "landmarker/face_pipeline.h"
#include "landmarker/runtime/model_bundle.h"

namespace {

using mediapipe::tasks::vision::face_landmarker::FaceLandmarkerResult;

struct Source {
  bool video;
  std::string path;
};

struct Arguments {
  std::string model;
  std::string dump;
  std::set<std::string> shapes;
  std::vector<Source> sources;
  bool mirror = false;
  bool stills = false;
};

bool ParseArguments(int argc, char** argv, Arguments& out) {
  if (argc < 2) return false;
  out.model = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--mirror" || flag == "--stills") {
      (flag == "--mirror" ? out.mirror : out.stills) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--dump") {
      out.dump = value;
    } else if (flag == "--shapes") {
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) out.shapes.insert(name);
    } else if (flag == "--video" || flag == "--image") {
      out.sources.push_back({flag == "--video", value});
    } else {
      return false;
    }
  }
  return !out.sources.empty();
}

// What the harness needs besides the landmarker: the geometry and the
// estimator, to take the raw measurements of the landmarks it answers with.
struct Measuring {
  std::unique_ptr<face_engine::FaceGeometry> geometry;
  std::unique_ptr<face_engine::BlendshapeEstimator> estimator;
};

absl::StatusOr<Measuring> LoadMeasuring(const std::string& model) {
  absl::StatusOr<face_engine::ModelBundle> bundle = face_engine::ModelBundle::Open(model);
  if (!bundle.ok()) return bundle.status();
  absl::StatusOr<std::string_view> metadata = bundle->Entry(face_engine::kGeometryEntry);
  if (!metadata.ok()) return metadata.status();
  absl::StatusOr<std::string_view> calibration = bundle->Entry(face_engine::kBlendshapesEntry);
  if (!calibration.ok()) return calibration.status();
  absl::StatusOr<face_engine::FaceGeometry> geometry = face_engine::FaceGeometry::Create(*metadata);
  if (!geometry.ok()) return geometry.status();
  Measuring measuring;
  measuring.geometry = std::make_unique<face_engine::FaceGeometry>(std::move(*geometry));
  absl::StatusOr<face_engine::BlendshapeEstimator> estimator =
      face_engine::BlendshapeEstimator::Create(*calibration, *measuring.geometry);
  if (!estimator.ok()) return estimator.status();
  measuring.estimator = std::make_unique<face_engine::BlendshapeEstimator>(std::move(*estimator));
  return measuring;
}

// The engine's own pipeline, so that the harness sees the landmarks the
// blendshapes are measured on (in video, the mesh's before smoothing).
absl::StatusOr<std::unique_ptr<face_engine::FacePipeline>> CreatePipeline(const std::string& model,
                                                                         bool video) {
  absl::StatusOr<face_engine::ModelBundle> bundle = face_engine::ModelBundle::Open(model);
  if (!bundle.ok()) return bundle.status();
  face_engine::PipelineOptions options;
  options.stream_mode = video;
  options.output_face_blendshapes = true;
  options.output_facial_transformation_matrixes = true;
  return face_engine::FacePipeline::Create(*bundle, options);
}

class Reporter {
 public:
  Reporter(const Arguments& arguments, const Measuring& measuring)
      : shapes_(arguments.shapes), measuring_(measuring) {
    if (!arguments.dump.empty()) {
      dump_.open(arguments.dump);
      nlohmann::json neutral;
      for (const Eigen::Vector3f& p : measuring.geometry->canonical_vertices()) {
        neutral["neutral"].push_back({p.x(), p.y(), p.z()});
      }
      dump_ << neutral.dump() << "\n";
    }
  }

  void Frame(const std::string& source, int index, const FaceLandmarkerResult& result,
             const std::vector<Eigen::Vector3f>& points, int width, int height) {
    std::cout << source << " " << index;
    if (result.face_landmarks.empty()) {
      std::cout << " no-face\n";
      return;
    }
    const auto& categories = result.face_blendshapes->front().categories;
    absl::StatusOr<face_engine::FaceGeometry::Estimate> estimate =
        measuring_.geometry->EstimateFromLandmarks(points, width, height);
    face_engine::BlendshapeEstimator::Measurements raw{};
    std::vector<Eigen::Vector3f> canonical;
    if (estimate.ok()) {
      if (auto measured = measuring_.estimator->Measure(*estimate, points)) raw = *measured;
      if (auto face = measuring_.estimator->CanonicalFace(*estimate)) canonical = *face;
    }
    for (int i = 0; i < face_engine::kBlendshapeCount; ++i) {
      const char* name = face_engine::BlendshapeEstimator::Names()[i];
      if (!face_engine::BlendshapeEstimator::IsEstimated(i)) continue;
      if (!shapes_.empty() && !shapes_.count(name)) continue;
      std::printf(" %s=%.3f/%.2f", name, raw[i], categories[i].score);
    }
    std::cout << "\n";
    if (dump_.is_open()) Dump(source, index, points, canonical, raw, categories, width, height);
  }

 private:
  void Dump(const std::string& source, int index, const std::vector<Eigen::Vector3f>& points,
            const std::vector<Eigen::Vector3f>& canonical,
            const face_engine::BlendshapeEstimator::Measurements& raw,
            const std::vector<mediapipe::tasks::components::containers::Category>& categories,
            int width, int height) {
    nlohmann::json line;
    line["source"] = source;
    line["frame"] = index;
    line["width"] = width;
    line["height"] = height;
    for (const Eigen::Vector3f& p : points) line["landmarks"].push_back({p.x(), p.y(), p.z()});
    for (const Eigen::Vector3f& p : canonical) line["canonical"].push_back({p.x(), p.y(), p.z()});
    line["raw"] = raw;
    for (const auto& category : categories) line["scores"].push_back(category.score);
    dump_ << line.dump() << "\n";
  }

  std::set<std::string> shapes_;
  const Measuring& measuring_;
  std::ofstream dump_;
};

cv::Mat ToRgb(const cv::Mat& bgr, bool mirror) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  if (mirror) cv::flip(rgb, rgb, 1);
  return rgb;
}

// One frame through the pipeline; false (and a line on stderr) on a failure.
bool RunFrame(face_engine::FacePipeline& pipeline, const cv::Mat& rgb, int64_t timestamp_us,
              const std::string& source, int index, Reporter& reporter) {
  absl::StatusOr<FaceLandmarkerResult> result = pipeline.Process(rgb, timestamp_us);
  if (!result.ok()) {
    std::cerr << source << " frame " << index << ": " << result.status() << "\n";
    return false;
  }
  reporter.Frame(source, index, *result, pipeline.measured_landmarks(), rgb.cols, rgb.rows);
  return true;
}

int RunVideo(const std::string& model, const std::string& path, const Arguments& arguments,
             Reporter& reporter) {
  absl::StatusOr<std::unique_ptr<face_engine::FacePipeline>> pipeline =
      CreatePipeline(model, !arguments.stills);
  if (!pipeline.ok()) {
    std::cerr << pipeline.status() << "\n";
    return 1;
  }
  cv::VideoCapture capture(path);
  if (!capture.isOpened()) {
    std::cerr << "cannot open " << path << "\n";
    return 1;
  }
  const double fps = capture.get(cv::CAP_PROP_FPS) > 0 ? capture.get(cv::CAP_PROP_FPS) : 25.0;
  cv::Mat frame;
  for (int index = 0; capture.read(frame); ++index) {
    const auto timestamp_us = static_cast<int64_t>(index * 1e6 / fps);
    if (!RunFrame(**pipeline, ToRgb(frame, arguments.mirror), timestamp_us, path, index, reporter)) {
      return 1;
    }
  }
  return 0;
}

int RunImage(const std::string& model, const std::string& path, bool mirror, Reporter& reporter) {
  absl::StatusOr<std::unique_ptr<face_engine::FacePipeline>> pipeline =
      CreatePipeline(model, false);
  if (!pipeline.ok()) {
    std::cerr << pipeline.status() << "\n";
    return 1;
  }
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  return RunFrame(**pipeline, ToRgb(image, mirror), 0, path, 0, reporter) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments)) {
    std::cerr << "Usage: " << argv[0]
              << " MODEL [--dump FILE] [--shapes a,b,...] [--mirror] [--stills]"
                 " (--video PATH | --image PATH)...\n";
    return 2;
  }
  absl::StatusOr<Measuring> measuring = LoadMeasuring(arguments.model);
  if (!measuring.ok()) {
    std::cerr << measuring.status() << "\n";
    return 1;
  }
  Reporter reporter(arguments, *measuring);
  for (const Source& source : arguments.sources) {
    const int status =
        source.video ? RunVideo(arguments.model, source.path, arguments, reporter)
                     : RunImage(arguments.model, source.path, arguments.mirror, reporter);
    if (status != 0) return status;
  }
  return 0;
}
