/*
 * Tests the face landmarker through its public calls: building it from bundles that are invalid,
 * incomplete or corrupt, checking one real photo's mesh, pose and blendshapes against known
 * values, and checking the image, video and live-stream calls. Bundle variants are made by reading
 * the shipped bundle's entries into a map, editing that map, and writing it back as an
 * uncompressed zip with TempBundle. The photo tests run the landmarker once per suite and share
 * the two stored results. The live-stream tests collect answers through an Answers recorder, whose
 * callback must outlive the landmarker it is handed to.
 */
#include "landmarker/face_landmarker.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "astronaut_frame.h"
#include "call_recorder.h"
#include "landmarker/face_detector.h"
#include "landmarker/runtime/model_bundle.h"

namespace mediapipe::tasks::vision::face_landmarker {
namespace {

using vision::core::RunningMode;

// A result callback that discards everything, for cases where live-stream mode demands a callback
// but the answers do not matter.
void IgnoreResult(absl::StatusOr<FaceLandmarkerResult>, const Image&, int64_t) {}

// One set of options that Create must refuse; message is compared exactly, not as a substring.
struct OptionsCase {
  const char* name;
  RunningMode mode;
  bool with_callback;
  int num_faces;
  const char* message;
};

// Lets gtest print a case by its name instead of its bytes.
std::ostream& operator<<(std::ostream& os, const OptionsCase& c) { return os << c.name; }

class CreateRefusesOptions : public ::testing::TestWithParam<OptionsCase> {};

// Only the options differ between cases; the shipped bundle path is valid, so each refusal comes
// from the option checks alone.
TEST_P(CreateRefusesOptions, WithInvalidArgument) {
  const OptionsCase& c = GetParam();
  auto options = std::make_unique<FaceLandmarkerOptions>();
  options->base_options.model_asset_path = std::string(VEXMIRA_MODEL_DIR) + "/face_landmarker.task";
  options->running_mode = c.mode;
  options->num_faces = c.num_faces;
  if (c.with_callback) options->result_callback = IgnoreResult;
  auto landmarker = FaceLandmarker::Create(std::move(options));
  ASSERT_FALSE(landmarker.ok());
  EXPECT_EQ(landmarker.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(landmarker.status().message(), c.message);
}

// The lambda turns each case's name into the test name, so names must stay unique and usable as
// gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Options, CreateRefusesOptions,
    ::testing::Values(
        OptionsCase{"live_stream_without_callback", RunningMode::LIVE_STREAM, false, 1,
                    "The vision task is in live stream mode, a user-defined result callback "
                    "must be provided."},
        OptionsCase{"image_with_callback", RunningMode::IMAGE, true, 1,
                    "The vision task is in image or video mode, a user-defined result "
                    "callback shouldn't be provided."},
        OptionsCase{"video_with_callback", RunningMode::VIDEO, true, 1,
                    "The vision task is in image or video mode, a user-defined result "
                    "callback shouldn't be provided."},
        OptionsCase{"two_faces", RunningMode::LIVE_STREAM, true, 2,
                    "This face landmarker tracks one face only: num_faces must be 1, got 2."},
        OptionsCase{"no_faces", RunningMode::IMAGE, false, 0,
                    "This face landmarker tracks one face only: num_faces must be 1, got 0."}),
    [](const auto& info) { return std::string(info.param.name); });

// A null options pointer must give a status, not a crash.
TEST(FaceLandmarkerCreate, RefusesMissingOptions) {
  auto landmarker = FaceLandmarker::Create(nullptr);
  EXPECT_EQ(landmarker.status().code(), absl::StatusCode::kInvalidArgument);
}

using components::containers::NormalizedLandmark;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fe = ::face_engine;

constexpr char kDetector[] = "face_detector.tflite";
constexpr char kMesh[] = "face_landmarks_detector.tflite";
constexpr char kGeometry[] = "geometry_pipeline_metadata_landmarks.binarypb";
constexpr char kBlendshapes[] = "face_blendshapes.json";

// Writes a file into the test's temporary folder and removes it afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& stem) {
    // The counter is shared by all TempFile objects in the process and the pid separates
    // concurrent test processes, so two objects never get the same path within one run.
    static int counter = 0;
    path_ = ::testing::TempDir() + stem + "_" + std::to_string(getpid()) + "_" +
            std::to_string(counter++);
  }
  // Runs last in a TempBundle, after entries_ is destroyed, so the archive file is removed with
  // its owner.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A bundle of stored entries, as the bundle script writes them.
class TempBundle : public TempFile {
 public:
  // Builds the archive inside the constructor, so the file exists and is complete once
  // construction returns.
  explicit TempBundle(std::map<std::string, std::string> entries)
      : TempFile("bundle"), entries_(std::move(entries)) {
    int error = 0;
    zip_t* archive = zip_open(path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    // Without an archive the loop would pass null into libzip; the EXPECT above has already marked
    // the test failed.
    if (archive == nullptr) return;
    for (const auto& [name, bytes] : entries_) {
      // The last argument 0 leaves the buffer owned by the caller; libzip reads it only at
      // zip_close, so the strings in entries_ must stay unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
      EXPECT_GE(index, 0) << name;
      // Entries are stored uncompressed, matching how the shipped bundle is written.
      zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    }
    // zip_close writes the archive to disk; a nonzero result means the bundle file is incomplete.
    EXPECT_EQ(zip_close(archive), 0);
  }

 private:
  std::map<std::string, std::string> entries_;
};

// The shipped bundle's entries, to build variants from.
std::map<std::string, std::string> ShippedEntries() {
  // Opens the shipped bundle and copies every entry's bytes into a std::string, so tests can drop,
  // cut or swap entries without touching the real file.
  absl::StatusOr<fe::ModelBundle> bundle = fe::ModelBundle::Open(fe::testing::ModelPath());
  EXPECT_TRUE(bundle.ok()) << bundle.status();
  std::map<std::string, std::string> entries;
  // Returns an empty map on failure; the EXPECT above has already failed the test, and callers
  // then build a bundle with nothing in it.
  if (!bundle.ok()) return entries;
  for (const std::string& name : bundle->EntryNames()) {
    entries[name] = std::string(*bundle->Entry(name));
  }
  return entries;
}

// Builds options with only the path and the two optional outputs set, leaving every other option
// at its default.
std::unique_ptr<FaceLandmarkerOptions> Options(const std::string& path, bool blendshapes,
                                               bool matrices) {
  auto options = std::make_unique<FaceLandmarkerOptions>();
  options->base_options.model_asset_path = path;
  options->output_face_blendshapes = blendshapes;
  options->output_facial_transformation_matrixes = matrices;
  return options;
}

TEST(FaceLandmarkerCreate, RefusesPathsThatAreNoBundle) {
  TempFile text("not_a_bundle");
  std::ofstream(text.path()) << "just text, not a zip archive\n";
  const std::string missing = ::testing::TempDir() + "no_such_bundle.task";
  // Covers a path that does not exist, a text file that is no zip, a directory and an empty
  // string; each refusal must name the path it was given.
  for (const std::string& path : {missing, text.path(), ::testing::TempDir(), std::string()}) {
    absl::StatusOr<std::unique_ptr<FaceLandmarker>> landmarker =
        FaceLandmarker::Create(Options(path, false, false));
    ASSERT_FALSE(landmarker.ok()) << path;
    EXPECT_THAT(std::string(landmarker.status().message()), HasSubstr(path));
  }
  // Only the missing file has a fixed code and wording, so only that one is compared exactly.
  absl::StatusOr<std::unique_ptr<FaceLandmarker>> none =
      FaceLandmarker::Create(Options(missing, false, false));
  EXPECT_EQ(none.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(none.status().message(), "Unable to open file at " + missing);
}

struct MissingEntryCase {
  const char* name;
  const char* missing;
  bool blendshapes;
  bool matrices;
};

std::ostream& operator<<(std::ostream& os, const MissingEntryCase& c) { return os << c.name; }

// Each case removes one entry and asks for outputs that need it, so Create must fail with
// NotFound.
class CreateNeedsEntries : public ::testing::TestWithParam<MissingEntryCase> {};

TEST_P(CreateNeedsEntries, NamesTheMissingEntryAndListsTheBundle) {
  const MissingEntryCase& c = GetParam();
  std::map<std::string, std::string> entries = ShippedEntries();
  // Erasing exactly one entry proves the name is really in the shipped bundle, so the case removes
  // something and does not pass vacuously.
  ASSERT_EQ(entries.erase(c.missing), 1u);
  TempBundle bundle(entries);
  absl::StatusOr<std::unique_ptr<FaceLandmarker>> landmarker =
      FaceLandmarker::Create(Options(bundle.path(), c.blendshapes, c.matrices));
  ASSERT_FALSE(landmarker.ok());
  EXPECT_EQ(landmarker.status().code(), absl::StatusCode::kNotFound);
  std::string listing;
  // std::map iterates in key order, so the expected message lists the remaining entries sorted by
  // name and joined with ", ".
  for (const auto& [name, bytes] : entries) listing += (listing.empty() ? "" : ", ") + name;
  EXPECT_EQ(landmarker.status().message(), std::string("No file with name: ") + c.missing +
                                               ". All files in the model asset bundle are: " +
                                               listing + ".");
}

// The geometry file is needed when either matrices or blendshapes are asked for; the blendshape
// calibration file is dropped with both outputs on.
INSTANTIATE_TEST_SUITE_P(
    Entries, CreateNeedsEntries,
    ::testing::Values(MissingEntryCase{"detector", kDetector, false, false},
                      MissingEntryCase{"mesh", kMesh, false, false},
                      MissingEntryCase{"geometry_for_matrices", kGeometry, false, true},
                      MissingEntryCase{"geometry_for_blendshapes", kGeometry, true, false},
                      MissingEntryCase{"calibration_for_blendshapes", kBlendshapes, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the cases above: without blendshapes or matrices, a bundle holding only the
// two models must load.
TEST(FaceLandmarkerCreate, NeedsOnlyTheModelsWhenNoExtraOutputIsAsked) {
  std::map<std::string, std::string> entries = ShippedEntries();
  entries.erase(kGeometry);
  entries.erase(kBlendshapes);
  TempBundle bundle(entries);
  absl::StatusOr<std::unique_ptr<FaceLandmarker>> landmarker =
      FaceLandmarker::Create(Options(bundle.path(), false, false));
  EXPECT_TRUE(landmarker.ok()) << landmarker.status();
}

TEST(FaceLandmarkerCreate, RefusesCorruptModelsWithAStatus) {
  const std::map<std::string, std::string> shipped = ShippedEntries();
  for (const char* entry : {kDetector, kMesh}) {
    // Lengths 0, 7 and 4096 test an empty entry, a cut header and a cut body; each must be refused
    // with a status.
    for (size_t length : {size_t{0}, size_t{7}, size_t{4096}}) {
      std::map<std::string, std::string> entries = shipped;
      // std::min stops resize from growing an entry with zero bytes, so an entry shorter than the
      // length stays whole.
      entries[entry].resize(std::min(length, entries[entry].size()));
      TempBundle bundle(entries);
      absl::StatusOr<std::unique_ptr<FaceLandmarker>> landmarker =
          FaceLandmarker::Create(Options(bundle.path(), false, false));
      EXPECT_FALSE(landmarker.ok()) << entry << " cut to " << length;
    }
  }
  // The detector's bytes in the mesh's place: a valid model of the wrong kind.
  std::map<std::string, std::string> swapped = shipped;
  // This model is well formed, so the refusal has to come from checking what kind of model it is;
  // the message must say so.
  swapped[kMesh] = shipped.at(kDetector);
  TempBundle bundle(swapped);
  absl::StatusOr<std::unique_ptr<FaceLandmarker>> landmarker =
      FaceLandmarker::Create(Options(bundle.path(), false, false));
  ASSERT_FALSE(landmarker.ok());
  EXPECT_THAT(std::string(landmarker.status().message()), HasSubstr("face landmarks model"));
}

// Frame pixels of a landmark.
Eigen::Vector2f Pixel(const NormalizedLandmark& p) {
  // Scales normalized coordinates by the frame's size, so landmarks can be compared with pixel
  // positions in the photo.
  return {p.x * fe::testing::kFrameWidth, p.y * fe::testing::kFrameHeight};
}

class AstronautImage : public ::testing::Test {
 protected:
  // Runs once for the suite: one landmarker with both extra outputs finds the photo and a blank
  // frame, and each result is kept on the heap for every test.
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<FaceLandmarker>> landmarker =
        FaceLandmarker::Create(Options(fe::testing::ModelPath(), true, true));
    // An ASSERT here only returns from this function; result_ stays null, and SetUp then fails
    // every test in the suite.
    ASSERT_TRUE(landmarker.ok()) << landmarker.status();
    absl::StatusOr<FaceLandmarkerResult> result =
        (*landmarker)->Detect(fe::testing::ToImage(fe::testing::AstronautBgr()));
    ASSERT_TRUE(result.ok()) << result.status();
    result_ = new FaceLandmarkerResult(std::move(*result));
    absl::StatusOr<FaceLandmarkerResult> blank =
        (*landmarker)->Detect(fe::testing::ToImage(fe::testing::BlankBgr()));
    ASSERT_TRUE(blank.ok()) << blank.status();
    blank_ = new FaceLandmarkerResult(std::move(*blank));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete blank_;
  }
  // Stops each test before it indexes face 0 when setup failed or found a number of faces other
  // than one.
  void SetUp() override {
    ASSERT_NE(result_, nullptr);
    ASSERT_EQ(result_->face_landmarks.size(), 1u);
  }
  const std::vector<NormalizedLandmark>& Landmarks() const {
    return result_->face_landmarks[0].landmarks;
  }
  // Linear search by category name; on a miss it records a failure and returns -1, which fails any
  // score bound checked after it.
  float Score(const std::string& name) const {
    for (const auto& category : (*result_->face_blendshapes)[0].categories) {
      if (category.category_name == name) return category.score;
    }
    ADD_FAILURE() << "no blendshape " << name;
    return -1.0f;
  }

  static FaceLandmarkerResult* result_;
  static FaceLandmarkerResult* blank_;
};

FaceLandmarkerResult* AstronautImage::result_ = nullptr;
FaceLandmarkerResult* AstronautImage::blank_ = nullptr;

TEST_F(AstronautImage, FindsOneFaceWithTheMeshOnThePhotosFeatures) {
  // Checks the mesh size first, so the fixed indices used below are in range.
  ASSERT_EQ(Landmarks().size(), 478u);
  for (const fe::testing::PhotoPoint& point : fe::testing::kAstronautPoints) {
    const Eigen::Vector2f expected = fe::testing::FramePoint(point.photo);
    // 8 pixels: about 7 % of the 120-pixel face; reading the photo by eye.
    EXPECT_LT((Pixel(Landmarks()[point.mesh_index]) - expected).norm(), 8.0f)
        << point.name << " at " << Pixel(Landmarks()[point.mesh_index]).transpose();
  }
  // The nose tip is nearer the camera than the eye corners.
  EXPECT_LT(Landmarks()[1].z, Landmarks()[33].z);
  EXPECT_LT(Landmarks()[1].z, Landmarks()[263].z);
  // The mesh fills in neither visibility nor presence for any point.
  for (const NormalizedLandmark& p : Landmarks()) {
    EXPECT_FALSE(p.visibility.has_value());
    EXPECT_FALSE(p.presence.has_value());
  }
}

TEST_F(AstronautImage, DetectorEyeKeypointsSitBetweenTheMeshEyeCorners) {
  absl::StatusOr<fe::ModelBundle> bundle = fe::ModelBundle::Open(fe::testing::ModelPath());
  ASSERT_TRUE(bundle.ok());
  absl::StatusOr<std::unique_ptr<fe::FaceDetector>> detector =
      fe::FaceDetector::Create(*bundle->Entry(kDetector));
  ASSERT_TRUE(detector.ok());
  cv::Mat rgb;
  cv::cvtColor(fe::testing::AstronautBgr(), rgb, cv::COLOR_BGR2RGB);
  // Runs the detector alone on the same photo with threshold 0.5, so its eye keypoints can be
  // compared with the mesh that the landmarker built.
  absl::StatusOr<std::optional<fe::Detection>> detection = (*detector)->Detect(rgb, 0.5f);
  ASSERT_TRUE(detection.ok() && detection->has_value());
  // Mesh points 33 and 133 bound one eye and 263 and 362 the other; each centre is the midpoint of
  // its two corners.
  const Eigen::Vector2f right_centre =
      (Pixel(Landmarks()[33]) + Pixel(Landmarks()[133])) / 2.0f;
  const Eigen::Vector2f left_centre =
      (Pixel(Landmarks()[263]) + Pixel(Landmarks()[362])) / 2.0f;
  const float eye_distance = (left_centre - right_centre).norm();
  // Keypoint 0 is paired with the 33/133 eye and keypoint 1 with the 263/362 eye, so swapping the
  // keypoint order would fail both checks.
  const Eigen::Vector2f right_keypoint((*detection)->keypoints[0].x() * 640,
                                       (*detection)->keypoints[0].y() * 480);
  const Eigen::Vector2f left_keypoint((*detection)->keypoints[1].x() * 640,
                                      (*detection)->keypoints[1].y() * 480);
  // Two models, two notions of the eye's centre: within 15 % of the eye distance.
  EXPECT_LT((right_keypoint - right_centre).norm(), 0.15f * eye_distance);
  EXPECT_LT((left_keypoint - left_centre).norm(), 0.15f * eye_distance);
}

TEST_F(AstronautImage, GivesAFrontalPoseMatrix) {
  ASSERT_TRUE(result_->facial_transformation_matrixes.has_value());
  ASSERT_EQ(result_->facial_transformation_matrixes->size(), 1u);
  const Eigen::MatrixXf& pose = (*result_->facial_transformation_matrixes)[0];
  ASSERT_EQ(pose.rows(), 4);
  ASSERT_EQ(pose.cols(), 4);
  // The last row must be 0 0 0 1, so the matrix is an affine transform.
  EXPECT_TRUE(pose.row(3).isApprox(Eigen::RowVector4f(0, 0, 0, 1)));
  // Facing the camera: the face's forward axis points at the camera within
  // 20 degrees, and the face stands in front of it.
  const Eigen::Vector3f forward = pose.block<3, 1>(0, 2).normalized();
  // cos(20°) is about 0.94, so forward.z must exceed that.
  EXPECT_GT(forward.z(), std::cos(20.0f * 3.14159265f / 180.0f));
  // The z translation must be below -10, so the face sits in front of the camera along negative z.
  EXPECT_LT(pose(2, 3), -10.0f);
}

TEST_F(AstronautImage, ScoresTheSmileHighAndTheBlinkLow) {
  ASSERT_TRUE(result_->face_blendshapes.has_value());
  ASSERT_EQ(result_->face_blendshapes->size(), 1u);
  const auto& categories = (*result_->face_blendshapes)[0].categories;
  ASSERT_EQ(categories.size(), 52u);
  // Each category's index must equal its position, every score must lie in [0, 1], and no category
  // may have a display name.
  for (size_t i = 0; i < categories.size(); ++i) {
    EXPECT_EQ(categories[i].index, static_cast<int>(i));
    EXPECT_GE(categories[i].score, 0.0f);
    EXPECT_LE(categories[i].score, 1.0f);
    EXPECT_FALSE(categories[i].display_name.has_value());
  }
  // Fixes the order at its first, tenth and last names, so a reordered list fails even when the
  // count is unchanged.
  EXPECT_EQ(categories[0].category_name, "_neutral");
  EXPECT_EQ(categories[9].category_name, "eyeBlinkLeft");
  EXPECT_EQ(categories[51].category_name, "noseSneerRight");
  // Both smile scores must be above 0.5 and both blink scores below 0.3.
  EXPECT_GT(Score("mouthSmileLeft"), 0.5f);
  EXPECT_GT(Score("mouthSmileRight"), 0.5f);
  EXPECT_LT(Score("eyeBlinkLeft"), 0.3f);
  EXPECT_LT(Score("eyeBlinkRight"), 0.3f);
}

// Blendshapes and matrices were asked for, yet a frame without a face yields neither, not empty
// lists.
TEST_F(AstronautImage, AFrameWithoutAFaceGivesAnEmptyResult) {
  ASSERT_NE(blank_, nullptr);
  EXPECT_TRUE(blank_->face_landmarks.empty());
  EXPECT_FALSE(blank_->face_blendshapes.has_value());
  EXPECT_FALSE(blank_->facial_transformation_matrixes.has_value());
}

TEST(FaceLandmarkerCalls, RefuseTheWrongModeBadImagesAndUseAfterClose) {
  auto options = Options(fe::testing::ModelPath(), false, false);
  // Video mode makes Detect and DetectAsync the wrong calls, so both must be refused before
  // anything runs.
  options->running_mode = core::RunningMode::VIDEO;
  absl::StatusOr<std::unique_ptr<FaceLandmarker>> created = FaceLandmarker::Create(std::move(options));
  ASSERT_TRUE(created.ok()) << created.status();
  FaceLandmarker& landmarker = **created;
  const Image face = fe::testing::ToImage(fe::testing::AstronautBgr());

  absl::StatusOr<FaceLandmarkerResult> wrong_mode = landmarker.Detect(face);
  EXPECT_EQ(wrong_mode.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(wrong_mode.status().message(),
            "Task is not initialized with the image mode. Current running mode: video mode");
  EXPECT_EQ(landmarker.DetectAsync(face, 1).code(), absl::StatusCode::kInvalidArgument);

  // A default Image with no frame, a frame with no pixels and a 90° rotation are each refused.
  EXPECT_EQ(landmarker.DetectForVideo(Image(), 1).status().code(),
            absl::StatusCode::kInvalidArgument);
  auto empty_frame = std::make_shared<ImageFrame>();
  EXPECT_EQ(landmarker.DetectForVideo(Image(empty_frame), 1).status().message(),
            "The image is empty.");
  core::ImageProcessingOptions turned;
  turned.rotation_degrees = 90;
  EXPECT_EQ(landmarker.DetectForVideo(face, 1, turned).status().code(),
            absl::StatusCode::kInvalidArgument);

  // Refused calls did not take timestamp 1.
  absl::StatusOr<FaceLandmarkerResult> first = landmarker.DetectForVideo(face, 1);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->face_landmarks.size(), 1u);
  // Sending timestamp 1 again, right after it was taken, is refused as not increasing.
  EXPECT_EQ(landmarker.DetectForVideo(face, 1).status().message(),
            "Input timestamp must be monotonically increasing.");

  EXPECT_TRUE(landmarker.Close().ok());
  // A second Close also succeeds; after Close, detection fails with FailedPrecondition rather than
  // InvalidArgument.
  EXPECT_TRUE(landmarker.Close().ok());
  EXPECT_EQ(landmarker.DetectForVideo(face, 2).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

// Black SRGB pixels of the given size.
Image BlackImage(int width, int height) {
  auto frame = std::make_shared<ImageFrame>(ImageFormat::SRGB, width, height);
  // MatView writes straight into the frame's pixels, so the image is all zeros and cannot show a
  // face.
  formats::MatView(frame.get()).setTo(cv::Scalar::all(0));
  return Image(frame);
}

std::unique_ptr<FaceLandmarker> LandmarkerIn(core::RunningMode mode) {
  auto options = Options(fe::testing::ModelPath(), false, false);
  options->running_mode = mode;
  // Live-stream mode requires a callback, as the options tests show; the other modes must have
  // none.
  if (mode == core::RunningMode::LIVE_STREAM) options->result_callback = IgnoreResult;
  absl::StatusOr<std::unique_ptr<FaceLandmarker>> landmarker =
      FaceLandmarker::Create(std::move(options));
  EXPECT_TRUE(landmarker.ok()) << landmarker.status();
  // Returns null on failure so callers can ASSERT once over all three landmarkers.
  return landmarker.ok() ? std::move(*landmarker) : nullptr;
}

// OpenCV's warps throw for sources of 32767 pixels on a side or more; every
// mode refuses a side beyond kMaxImageSide up front, naming the size.
TEST(FaceLandmarkerCalls, RefuseImagesWithASideBeyondTheLargestInEveryMode) {
  // 32766 and 32767 lie on either side of the OpenCV limit in the comment above, and both are
  // refused because they exceed kMaxImageSide; kMaxImageSide + 1 tests the edge itself.
  const cv::Size refused[] = {{32767, 1}, {1, 32767}, {100000, 2}, {33000, 100},
                              {32766, 3}, {kMaxImageSide + 1, 1}, {1, kMaxImageSide + 1}};
  std::unique_ptr<FaceLandmarker> image = LandmarkerIn(core::RunningMode::IMAGE);
  std::unique_ptr<FaceLandmarker> video = LandmarkerIn(core::RunningMode::VIDEO);
  std::unique_ptr<FaceLandmarker> live = LandmarkerIn(core::RunningMode::LIVE_STREAM);
  ASSERT_TRUE(image && video && live);
  int64_t t = 0;
  for (const cv::Size& size : refused) {
    SCOPED_TRACE(::testing::Message() << size);
    const Image frame = BlackImage(size.width, size.height);
    // The message writes the limit as a literal, so changing kMaxImageSide means changing this
    // string too.
    const std::string message = "The image is " + std::to_string(size.width) + " x " +
                                std::to_string(size.height) +
                                " pixels (width x height); the face landmarker takes at most "
                                "16384 pixels on a side.";
    // A braced list is evaluated left to right, so the live call sees the t that the video call
    // has just raised; each landmarker tracks its own timestamps, and each size uses a new, larger
    // one.
    const absl::Status statuses[] = {image->Detect(frame).status(),
                                     video->DetectForVideo(frame, ++t).status(),
                                     live->DetectAsync(frame, t)};
    for (const absl::Status& status : statuses) {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), message);
    }
  }
  // The largest sides themselves are taken.
  for (const cv::Size& size : {cv::Size(kMaxImageSide, 1), cv::Size(2, kMaxImageSide)}) {
    // Black frames of the largest size are accepted and yield no face.
    absl::StatusOr<FaceLandmarkerResult> result = image->Detect(BlackImage(size.width, size.height));
    ASSERT_TRUE(result.ok()) << size << ": " << result.status();
    EXPECT_TRUE(result->face_landmarks.empty());
  }
}

// Timestamps become microseconds (times 1000) and spans between them; beyond
// kMaxTimestampMs either way that arithmetic would overflow.
TEST(FaceLandmarkerCalls, RefuseTimestampsBeyondTheLargestInStreamModes) {
  std::unique_ptr<FaceLandmarker> video = LandmarkerIn(core::RunningMode::VIDEO);
  std::unique_ptr<FaceLandmarker> live = LandmarkerIn(core::RunningMode::LIVE_STREAM);
  ASSERT_TRUE(video && live);
  const Image frame = BlackImage(64, 48);
  // Covers both int64 extremes and one past the limit on each side; each must be refused with the
  // same wording in both stream modes.
  for (int64_t refused : {std::numeric_limits<int64_t>::max(), kMaxTimestampMs + 1,
                          -kMaxTimestampMs - 1, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(refused);
    // As with the image size, the limit is written out literally and has to match kMaxTimestampMs.
    const std::string message = "Input timestamp " + std::to_string(refused) +
                                " ms is out of range: timestamps must lie within "
                                "4611686018427387 ms of 0.";
    for (const absl::Status& status :
         {video->DetectForVideo(frame, refused).status(), live->DetectAsync(frame, refused)}) {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), message);
    }
  }
  // The refusals took no timestamp; the ends of the range themselves are taken.
  for (int64_t taken : {-kMaxTimestampMs, kMaxTimestampMs}) {
    EXPECT_TRUE(video->DetectForVideo(frame, taken).ok()) << taken;
    EXPECT_TRUE(live->DetectAsync(frame, taken).ok()) << taken;
  }
}

TEST(FaceLandmarkerCalls, TakeRgbaAndGrayImages) {
  absl::StatusOr<std::unique_ptr<FaceLandmarker>> landmarker =
      FaceLandmarker::Create(Options(fe::testing::ModelPath(), false, false));
  ASSERT_TRUE(landmarker.ok()) << landmarker.status();
  const cv::Mat bgr = fe::testing::AstronautBgr();
  for (const auto& [format, code] :
       {std::pair{ImageFormat::SRGBA, cv::COLOR_BGR2RGBA}, std::pair{ImageFormat::GRAY8, cv::COLOR_BGR2GRAY}}) {
    // MatView wraps the frame's own pixels, so cvtColor writes the converted photo straight into
    // the image.
    auto frame = std::make_shared<ImageFrame>(format, bgr.cols, bgr.rows);
    cv::Mat view = formats::MatView(frame.get());
    cv::cvtColor(bgr, view, code);
    absl::StatusOr<FaceLandmarkerResult> result = (*landmarker)->Detect(Image(frame));
    ASSERT_TRUE(result.ok()) << result.status();
    // Four-channel and one-channel input must each still find the single face.
    EXPECT_EQ(result->face_landmarks.size(), 1u) << format;
  }
}

// One live-stream answer: its timestamp, the faces found (-1 for a failed
// frame) and the frame it came with.
struct Answer {
  int64_t timestamp_ms = 0;
  int faces = 0;
  const ImageFrame* frame = nullptr;
};

// Collects live-stream answers; can hold the landmarker's thread inside the
// first answer until released.
class Answers : public fe::testing::CallRecorder<Answer> {
 public:
  using CallRecorder::CallRecorder;

  std::function<void(absl::StatusOr<FaceLandmarkerResult>, const Image&, int64_t)> Callback() {
    // Captures this, so the Answers object must outlive the landmarker; each test declares it
    // before the landmarker, which is then destroyed first.
    return [this](absl::StatusOr<FaceLandmarkerResult> result, const Image& image,
                  int64_t timestamp_ms) {
      // The frame pointer is kept only to compare identities, showing the callback gets the same
      // frame that was sent; a failed result counts as -1 faces.
      Record({timestamp_ms, result.ok() ? static_cast<int>(result->face_landmarks.size()) : -1,
              image.GetImageFrameSharedPtr().get()});
    };
  }
  std::vector<int64_t> timestamps() { return fe::testing::Each(*this, &Answer::timestamp_ms); }
  std::vector<int> faces() { return fe::testing::Each(*this, &Answer::faces); }
  std::vector<const ImageFrame*> frames() { return fe::testing::Each(*this, &Answer::frame); }
};

// Like LandmarkerIn, but the callback records into answers instead of discarding.
std::unique_ptr<FaceLandmarker> LiveLandmarker(Answers& answers) {
  auto options = Options(fe::testing::ModelPath(), false, false);
  options->running_mode = core::RunningMode::LIVE_STREAM;
  options->result_callback = answers.Callback();
  absl::StatusOr<std::unique_ptr<FaceLandmarker>> landmarker =
      FaceLandmarker::Create(std::move(options));
  EXPECT_TRUE(landmarker.ok()) << landmarker.status();
  return landmarker.ok() ? std::move(*landmarker) : nullptr;
}

TEST(FaceLandmarkerLiveStream, RefusedTimestampsGetNoAnswer) {
  Answers answers;
  std::unique_ptr<FaceLandmarker> landmarker = LiveLandmarker(answers);
  ASSERT_NE(landmarker, nullptr);
  const Image face = fe::testing::ToImage(fe::testing::AstronautBgr());
  ASSERT_TRUE(landmarker->DetectAsync(face, 100).ok());
  // Waits for the first answer, so timestamp 100 has surely been taken before the refusals are
  // tried.
  answers.WaitFor(1);
  // Equal, lower and zero timestamps are all refused and must produce no answer.
  for (int64_t refused : {100, 99, 0}) {
    absl::Status status = landmarker->DetectAsync(face, refused);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), "Input timestamp must be monotonically increasing.");
  }
  ASSERT_TRUE(landmarker->DetectAsync(face, 101).ok());
  // Close waits for frame 101, so both answers are in when they are checked.
  ASSERT_TRUE(landmarker->Close().ok());
  EXPECT_THAT(answers.timestamps(), ElementsAre(100, 101));
  EXPECT_THAT(answers.faces(), ElementsAre(1, 1));
  EXPECT_EQ(landmarker->DetectAsync(face, 102).code(), absl::StatusCode::kFailedPrecondition);
}

TEST(FaceLandmarkerLiveStream, DropsWaitingFramesUnderAFloodAndAnswersInOrder) {
  // Holding the first answer keeps the landmarker busy while the other nineteen frames arrive.
  Answers answers(/*hold_first=*/true);
  std::unique_ptr<FaceLandmarker> landmarker = LiveLandmarker(answers);
  ASSERT_NE(landmarker, nullptr);
  std::vector<Image> images;
  for (int i = 0; i < 20; ++i) {
    // Even frames show the photo and odd ones are blank, so frame 0 gives one face and frame 19
    // gives none.
    images.push_back(fe::testing::ToImage(i % 2 ? fe::testing::BlankBgr()
                                                : fe::testing::AstronautBgr()));
  }
  ASSERT_TRUE(landmarker->DetectAsync(images[0], 1000).ok());
  answers.WaitFor(1);  // the first answer now holds the landmarker's thread
  for (int i = 1; i < 20; ++i) {
    EXPECT_TRUE(landmarker->DetectAsync(images[i], 1000 + 33 * i).ok());
  }
  answers.Release();
  ASSERT_TRUE(landmarker->Close().ok());
  // Only the frame in hand and the newest waiting one were answered.
  EXPECT_THAT(answers.timestamps(), ElementsAre(1000, 1000 + 33 * 19));
  EXPECT_THAT(answers.faces(), ElementsAre(1, 0));
  EXPECT_THAT(answers.frames(), ElementsAre(images[0].GetImageFrameSharedPtr().get(),
                                            images[19].GetImageFrameSharedPtr().get()));
  // Every recorded answer came from a thread other than the test's, so callbacks run on the
  // landmarker's own thread.
  for (const std::thread::id& id : answers.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(FaceLandmarkerLiveStream, AnswersAcceptedFramesInOrderAndNothingAfterClose) {
  Answers answers;
  std::unique_ptr<FaceLandmarker> landmarker = LiveLandmarker(answers);
  ASSERT_NE(landmarker, nullptr);
  const Image face = fe::testing::ToImage(fe::testing::AstronautBgr());
  std::vector<int64_t> accepted;
  // Fifteen frames at 10, 43 up to 472, sent as fast as possible.
  for (int64_t t = 10; t < 10 + 33 * 15; t += 33) {
    ASSERT_TRUE(landmarker->DetectAsync(face, t).ok());
    accepted.push_back(t);
  }
  ASSERT_TRUE(landmarker->Close().ok());
  const std::vector<int64_t> answered = answers.timestamps();
  // Frames may be dropped, but the last accepted one must be answered; every answer must be an
  // accepted timestamp, in strictly increasing order.
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.back(), accepted.back());
  for (size_t i = 0; i < answered.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(answered[i - 1], answered[i]);
    }
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), answered[i]), accepted.end());
  }
  EXPECT_EQ(landmarker->DetectAsync(face, 100000).code(), absl::StatusCode::kFailedPrecondition);
  // Destroying the landmarker after Close must not add any answer.
  landmarker.reset();
  EXPECT_EQ(answers.timestamps().size(), answered.size());
}

TEST(FaceLandmarkerLiveStream, DestroyingTheLandmarkerFinishesTheFramesItTook) {
  Answers answers;
  {
    // Destroyed at the end of this scope without Close, yet the frame it took is still answered
    // before destruction returns.
    std::unique_ptr<FaceLandmarker> landmarker = LiveLandmarker(answers);
    ASSERT_NE(landmarker, nullptr);
    ASSERT_TRUE(landmarker->DetectAsync(fe::testing::ToImage(fe::testing::AstronautBgr()), 5).ok());
  }
  EXPECT_THAT(answers.timestamps(), ElementsAre(5));
}
}  // namespace
}  // namespace mediapipe::tasks::vision::face_landmarker
