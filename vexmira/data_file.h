// Reading the files that an operator hands the service: gesture definitions,
// locale files and icons. Each is read whole into memory before it is parsed
// or decoded, and only up to a bound, so that no such file, however large,
// can take the service's memory.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

// The most bytes a gesture definition, locale or icon file may hold: the
// shipped ones hold a few kB.
inline constexpr std::size_t kMaxDataFileBytes = std::size_t{1} << 20;

// The rest of the stream, or nothing when it holds more than max_bytes; the
// stream is read no further than one byte past the bound. A read error of
// the stream's buffer passes to the caller as the buffer throws it.
std::optional<std::string> read_at_most(std::istream& stream, std::size_t max_bytes);
