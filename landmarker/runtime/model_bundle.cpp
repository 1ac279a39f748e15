#include "landmarker/runtime/model_bundle.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "landmarker/runtime/status_macros.h"

namespace face_engine {
namespace {

// No entry of a face bundle comes near this; a larger claim is a broken or
// hostile archive, refused before any memory is reserved for it.
constexpr zip_uint64_t kMaxEntryBytes = zip_uint64_t{256} << 20;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

absl::Status OpenError(const std::string& path, int code) {
  if (code == ZIP_ER_NOENT) {
    return absl::NotFoundError(absl::StrCat("Unable to open file at ", path));
  }
  if (code == ZIP_ER_OPEN || code == ZIP_ER_READ) {
    return absl::PermissionDeniedError(absl::StrCat("Unable to open file at ", path));
  }
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string reason = zip_error_strerror(&error);
  zip_error_fini(&error);
  return absl::InvalidArgumentError(
      absl::StrCat("Unable to open zip archive at ", path, ": ", reason));
}

// libzip compares an entry's CRC only when a read finds its end, which
// reading exactly its size never does: one more read must find nothing.
absl::Status CheckEntryEnd(zip_file_t* file, const std::string& path, const char* name) {
  char surplus = 0;
  const zip_int64_t got = zip_fread(file, &surplus, 1);
  if (got == 0) return absl::OkStatus();
  if (got < 0 && zip_error_code_zip(zip_file_get_error(file)) == ZIP_ER_CRC) {
    return absl::DataLossError(absl::StrCat("Entry ", name, " in ", path,
                                            " fails its CRC check: the bundle is corrupt"));
  }
  return absl::DataLossError(absl::StrCat("Unable to read entry ", name, " in ", path, ": ",
                                          got < 0 ? zip_file_strerror(file)
                                                  : "it holds more than its stated size"));
}

absl::StatusOr<std::string> ReadEntry(zip_t* archive, zip_uint64_t index,
                                      const std::string& path, const char* name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
      !(stat.valid & ZIP_STAT_COMP_METHOD)) {
    return absl::DataLossError(absl::StrCat("Unreadable entry ", name, " in ", path));
  }
  // Entries are read in place by MediaPipe's loader, so a deflated one marks
  // a bundle that was not built for it.
  if (stat.comp_method != ZIP_CM_STORE) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Expected uncompressed zip archive: entry ", name, " in ", path, " is compressed"));
  }
  if (stat.size > kMaxEntryBytes) {
    return absl::DataLossError(absl::StrCat("Entry ", name, " in ", path, " claims ",
                                            stat.size, " bytes"));
  }
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive, index, 0));
  if (file == nullptr) {
    return absl::DataLossError(absl::StrCat("Unable to open entry ", name, " in ", path, ": ",
                                            zip_strerror(archive)));
  }
  std::string bytes(stat.size, '\0');
  zip_int64_t got = bytes.empty() ? 0 : zip_fread(file.get(), bytes.data(), bytes.size());
  if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size) {
    return absl::DataLossError(absl::StrCat("Unable to read entry ", name, " in ", path, ": ",
                                            zip_file_strerror(file.get())));
  }
  FE_RETURN_IF_ERROR(CheckEntryEnd(file.get(), path, name));
  return bytes;
}

}  // namespace

absl::StatusOr<ModelBundle> ModelBundle::Open(const std::string& path) {
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (archive == nullptr) return OpenError(path, code);

  ModelBundle bundle;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), i, 0);
    if (name == nullptr) {
      return absl::DataLossError(absl::StrCat("Entry ", i, " of ", path, " has no name"));
    }
    absl::StatusOr<std::string> bytes = ReadEntry(archive.get(), i, path, name);
    if (!bytes.ok()) return bytes.status();
    if (!bundle.entries_.emplace(name, std::move(*bytes)).second) {
      return absl::DataLossError(absl::StrCat("Entry ", name, " appears twice in ", path));
    }
    bundle.names_.emplace_back(name);
  }
  return bundle;
}

absl::StatusOr<std::string_view> ModelBundle::Entry(const std::string& name) const {
  auto found = entries_.find(name);
  if (found == entries_.end()) {
    return absl::NotFoundError(absl::StrCat("No file with name: ", name,
                                            ". All files in the model asset bundle are: ",
                                            absl::StrJoin(names_, ", "), "."));
  }
  return std::string_view(found->second);
}

}  // namespace face_engine
