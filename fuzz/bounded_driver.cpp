// A bounded, deterministic pass of one fuzz target for the test suite: runs
// every file of the seed corpus, then a fixed number of mutations of them
// (bit flips, byte values at the edges, big-endian 32-bit extremes, cuts,
// insertions, splices), from a fixed seed so that every run tries the same
// inputs. A fault shows as a crash or a sanitizer report, as under libFuzzer.
//   bounded_driver <mutations> <corpus folder or file>...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Mutants grow up to this size, or to the largest seed's.
constexpr std::size_t kMaxGrownBytes = 8192;
constexpr std::uint64_t kSeed = 20261215;

class Random {
 public:
  explicit Random(std::uint64_t seed) : state(seed ? seed : 1) {}
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t bound) { return bound ? next() % bound : 0; }

 private:
  std::uint64_t state;
};

// A seed that is missing (a model file before the setup has run) is left out.
void read_seeds(const std::string& place, std::vector<Bytes>& corpus) {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  if (std::filesystem::is_directory(place, error)) {
    for (const auto& entry : std::filesystem::directory_iterator(place))
      if (entry.is_regular_file()) paths.push_back(entry.path());
  } else if (std::filesystem::is_regular_file(place, error)) {
    paths.emplace_back(place);
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
}

void put_u32(Bytes& input, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4 && at + i < input.size(); ++i)
    input[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void mutate_once(Bytes& input, const std::vector<Bytes>& corpus, std::size_t max_bytes,
                 Random& random) {
  static const std::uint8_t kEdgeBytes[] = {0, 1, 2, 0x7f, 0x80, 0xff, '"', '{', '}', '[', ']',
                                            ':', ',', '\\', '.', '_'};
  static const std::uint32_t kEdgeWords[] = {0, 1, 2, 3, 0x7fffffff, 0x80000000, 0xffffffff,
                                             0xfffffffd, 640, 480, 921600, 0x55555555};
  const std::size_t at = random.below(input.size() + 1);
  switch (random.below(7)) {
    case 0:
      if (!input.empty()) input[at % input.size()] ^= static_cast<std::uint8_t>(1u << random.below(8));
      break;
    case 1:
      if (!input.empty())
        input[at % input.size()] = kEdgeBytes[random.below(sizeof kEdgeBytes)];
      break;
    case 2:
      put_u32(input, at, kEdgeWords[random.below(std::size(kEdgeWords))]);
      break;
    case 3:
      input.resize(at);
      break;
    case 4:
      input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                  input.begin() + static_cast<std::ptrdiff_t>(
                                      std::min(input.size(), at + 1 + random.below(16))));
      break;
    case 5:
      input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), 1 + random.below(8),
                   kEdgeBytes[random.below(sizeof kEdgeBytes)]);
      break;
    default: {
      const Bytes& other = corpus[random.below(corpus.size())];
      const std::size_t from = random.below(other.size() + 1);
      const std::size_t count = random.below(other.size() - from + 1);
      input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + from,
                   other.begin() + from + count);
    }
  }
  if (input.size() > max_bytes) input.resize(max_bytes);
}

void run(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <mutations> <corpus folder or file>...\n";
    return 2;
  }
  const long mutations = std::atol(argv[1]);
  std::vector<Bytes> corpus;
  for (int i = 2; i < argc; ++i) read_seeds(argv[i], corpus);
  if (corpus.empty()) corpus.emplace_back();
  std::size_t max_bytes = kMaxGrownBytes;
  for (const Bytes& seed : corpus) max_bytes = std::max(max_bytes, seed.size());
  Random random(kSeed);

  // The components' own complaints about bad input would fill the log.
  std::ostringstream discarded;
  std::streambuf* const err = std::cerr.rdbuf(discarded.rdbuf());
  std::streambuf* const out = std::cout.rdbuf(discarded.rdbuf());
  for (const Bytes& seed : corpus) run(seed);
  for (long i = 0; i < mutations; ++i) {
    Bytes input = corpus[random.below(corpus.size())];
    const std::size_t rounds = 1 + random.below(4);
    for (std::size_t r = 0; r < rounds; ++r) mutate_once(input, corpus, max_bytes, random);
    run(input);
    if (discarded.tellp() > (1 << 20)) discarded.str(std::string());
  }
  std::cerr.rdbuf(err);
  std::cout.rdbuf(out);
  std::cout << "ran " << corpus.size() << " seeds and " << mutations << " mutations\n";
  return 0;
}
