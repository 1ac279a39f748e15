#include "landmarker/runtime/model_bundle.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace face_engine {
namespace {

class ModelBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/model_bundle_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }

  std::string Path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }

  // Writes a zip with the given entries, stored or deflated.
  std::string Zip(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& entries,
                  bool compressed = false) {
    const std::string path = Path(name);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [entry, text] : entries) {
      zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
      const zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(index, 0);
      zip_set_file_compression(archive, index, compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    EXPECT_EQ(zip_close(archive), 0);
    return path;
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ModelBundleTest, ReadsTheBuiltFaceBundle) {
  const std::string path = std::string(VEXMIRA_MODEL_DIR) + "/face_landmarker.task";
  absl::StatusOr<ModelBundle> bundle = ModelBundle::Open(path);
  ASSERT_TRUE(bundle.ok()) << bundle.status() << " (run tools/setup.sh to build models/)";
  EXPECT_EQ(bundle->EntryNames(),
            (std::vector<std::string>{"face_detector.tflite", "face_landmarks_detector.tflite",
                                      "geometry_pipeline_metadata_landmarks.binarypb",
                                      "face_blendshapes.json"}));
  absl::StatusOr<std::string_view> detector = bundle->Entry("face_detector.tflite");
  ASSERT_TRUE(detector.ok());
  EXPECT_EQ(detector->size(), 229032u);
  EXPECT_EQ(detector->substr(4, 4), "TFL3");
}

TEST_F(ModelBundleTest, MissingEntryNamesItAndListsTheBundle) {
  absl::StatusOr<ModelBundle> bundle =
      ModelBundle::Open(Zip("two.task", {{"a.tflite", "x"}, {"b.json", "{}"}}));
  ASSERT_TRUE(bundle.ok()) << bundle.status();
  EXPECT_TRUE(bundle->Has("b.json"));
  EXPECT_FALSE(bundle->Has("face_detector.tflite"));
  absl::StatusOr<std::string_view> entry = bundle->Entry("face_detector.tflite");
  EXPECT_EQ(entry.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(entry.status().message(),
            "No file with name: face_detector.tflite. All files in the model asset bundle are: "
            "a.tflite, b.json.");
  EXPECT_EQ(*bundle->Entry("b.json"), "{}");

  absl::StatusOr<ModelBundle> empty = ModelBundle::Open(Zip("empty.task", {}));
  if (empty.ok()) {  // libzip writes no file for an empty archive
    EXPECT_EQ(empty->Entry("x").status().message(),
              "No file with name: x. All files in the model asset bundle are: .");
  }
}

TEST_F(ModelBundleTest, BadFilesNameThePath) {
  const std::string text = WriteFile("notes.task", "this is no zip archive\n");
  const std::string nothing = dir_ + "/absent.task";
  const std::string fifo = dir_ + "/fifo.task";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  const std::string folder = dir_ + "/folder.task";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  files_.push_back(folder);  // std::remove takes an empty folder too
  std::string real;
  {
    std::ifstream file(std::string(VEXMIRA_MODEL_DIR) + "/face_landmarker.task", std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    real = bytes.str();
  }
  const std::string truncated = WriteFile("half.task", real.substr(0, real.size() / 2));
  const std::string deflated = Zip("deflated.task", {{"face_detector.tflite",
                                                      std::string(4096, 'a')}}, true);
  struct Case {
    std::string path;
    absl::StatusCode code;
    std::string message_start;
  };
  const Case cases[] = {
      {nothing, absl::StatusCode::kNotFound, "Unable to open file at " + nothing},
      {text, absl::StatusCode::kInvalidArgument, "Unable to open zip archive at " + text + ": "},
      {truncated, absl::StatusCode::kInvalidArgument,
       "Unable to open zip archive at " + truncated + ": "},
      // libzip refuses both without opening them: a FIFO opened for reading
      // would wait for a writer for ever.
      {fifo, absl::StatusCode::kInvalidArgument, "Unable to open zip archive at " + fifo + ": "},
      {folder, absl::StatusCode::kInvalidArgument,
       "Unable to open zip archive at " + folder + ": "},
      {deflated, absl::StatusCode::kInvalidArgument,
       "Expected uncompressed zip archive: entry face_detector.tflite in " + deflated +
           " is compressed"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<ModelBundle> bundle = ModelBundle::Open(c.path);
    ASSERT_FALSE(bundle.ok()) << c.path;
    EXPECT_EQ(bundle.status().code(), c.code) << bundle.status();
    EXPECT_EQ(std::string(bundle.status().message()).substr(0, c.message_start.size()),
              c.message_start);
  }
}

// libzip checks an entry's CRC only when a read runs into the entry's end;
// a byte changed inside a stored entry must still be caught.
TEST_F(ModelBundleTest, RefusesAnEntryWhoseBytesFailTheirCrc) {
  const std::string model(1000, 'm');
  const std::string path = Zip("flipped.task", {{"face_detector.tflite", model}, {"b.json", "{}"}});
  ASSERT_TRUE(ModelBundle::Open(path).ok());
  std::string bytes;
  {
    std::ifstream file(path, std::ios::binary);
    std::stringstream read;
    read << file.rdbuf();
    bytes = read.str();
  }
  const size_t at = bytes.find(model);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 500] = 'n';
  WriteFile("flipped.task", bytes);
  absl::StatusOr<ModelBundle> bundle = ModelBundle::Open(path);
  ASSERT_FALSE(bundle.ok());
  EXPECT_EQ(bundle.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(bundle.status().message(), "Entry face_detector.tflite in " + path +
                                           " fails its CRC check: the bundle is corrupt");
}

}  // namespace
}  // namespace face_engine
