#include "data_file.h"

#include <algorithm>
#include <streambuf>

std::optional<std::string> read_at_most(std::istream& stream, std::size_t max_bytes) {
  // Below a file buffer's own size, so that a read error is reported as the
  // buffer's underflow reports it.
  constexpr std::size_t kChunk = 4096;
  std::streambuf* buffer = stream.rdbuf();
  std::string bytes;
  if (buffer == nullptr) return bytes;
  // The buffer itself, not the stream: the stream would turn a read error
  // into a quiet end of input.
  for (;;) {
    const std::size_t wanted = std::min(kChunk, max_bytes + 1 - bytes.size());
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + wanted);
    const std::streamsize got =
        buffer->sgetn(&bytes[old_size], static_cast<std::streamsize>(wanted));
    bytes.resize(old_size + static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
    if (bytes.size() > max_bytes) return std::nullopt;
    if (got < static_cast<std::streamsize>(wanted)) return bytes;
  }
}
