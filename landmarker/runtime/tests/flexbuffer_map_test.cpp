#include "landmarker/runtime/flexbuffer_map.h"

#include <gtest/gtest.h>

#include <string>

#include "landmarker/runtime/custom_operators.h"

namespace face_engine {
namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t k = 0; k + 1 < hex.size(); k += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  }
  return bytes;
}

// The custom options of two operators of MediaPipe's attention mesh, as the
// model file holds them: TransformTensorBilinear's output size, and the
// lips' Landmarks2TransformMatrix (80 subset indices, 2 bytes each).
const std::string kBilinearOptions = FromHex(
    "6f75747075745f686569676874006f75747075745f776964746800021c0f02010210100404042401");
const std::string kLipsMatrixOptions = FromHex(
    "6c6566745f726f746174696f6e5f696478006f75747075745f686569676874006f75747075745f776964746800"
    "72696768745f726f746174696f6e5f696478007363616c655f78007363616c655f79007375627365745f696478"
    "730050003d0092005b00b500540011003a019501410177012301b90028002700250000000b010d010e0199014e"
    "005f005800b20057000e003d0192013e0144013401bf005000510052000d003801370136019f014c004d005a00"
    "b400550010003b019401400133013201b8004a00490048000b002e012f01300198013e0060005900b30056000f"
    "003c0193013f0145012401b7002a00290026000c000c010f01100197017461726765745f726f746174696f6e5f"
    "72616469616e7300080018010801fc00f100e000da00d40028001000000002000000080000003d000000100000"
    "0010000000230100000000c03f0000c03fee00000000000000060606060e0e2d0e282601");

TEST(FlexbufferMap, ReadsMediaPipesOptions) {
  absl::StatusOr<FlexbufferMap> map = FlexbufferMap::Parse(kBilinearOptions);
  ASSERT_TRUE(map.ok()) << map.status();
  EXPECT_EQ(*map->Int("output_height"), 16);
  EXPECT_EQ(*map->Int("output_width"), 16);
  EXPECT_EQ(*map->Float("output_width"), 16.0);
  EXPECT_FALSE(map->Has("scale_x"));

  absl::StatusOr<TransformMatrixOptions> lips = ParseTransformMatrixOptions(kLipsMatrixOptions);
  ASSERT_TRUE(lips.ok()) << lips.status();
  ASSERT_EQ(lips->subset.size(), 80u);
  EXPECT_EQ(lips->subset.front(), 61);
  EXPECT_EQ(lips->subset.back(), 407);
  EXPECT_EQ(lips->left_rotation_index, 61);
  EXPECT_EQ(lips->right_rotation_index, 291);
  EXPECT_EQ(lips->output_width, 16);
  EXPECT_EQ(lips->output_height, 16);
  EXPECT_EQ(lips->scale_x, 1.5f);
  EXPECT_EQ(lips->scale_y, 1.5f);
  EXPECT_EQ(lips->target_rotation_radians, 0.0f);
}

// A map laid out by hand with 8-byte slots: key "a" holds the 16-bit
// integer -300 (sign extension), key "b" the double 2.5.
TEST(FlexbufferMap, ReadsWideSlotsNegativeIntegersAndDoubles) {
  std::string bytes("a\0b\0", 4);
  bytes += std::string("\x02\x05\x04", 3);                // keys: length 2, offsets to "a", "b"
  bytes += std::string(1, '\0');                          // pad to 8
  auto slot = [](uint64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  bytes += slot(8 - 5) + slot(1) + slot(2);               // keys offset, key width, length
  bytes += slot(static_cast<uint64_t>(int64_t{-300}));    // values at 32
  const double b = 2.5;
  bytes += std::string(reinterpret_cast<const char*>(&b), 8);
  bytes += std::string("\x05\x0f", 2);                    // INT (16-bit), FLOAT (64-bit)
  bytes += std::string("\x12\x27\x01", 3);                // root: offset 18 to 32, MAP, width 1
  absl::StatusOr<FlexbufferMap> map = FlexbufferMap::Parse(bytes);
  ASSERT_TRUE(map.ok()) << map.status();
  EXPECT_EQ(*map->Int("a"), -300);
  EXPECT_EQ(*map->Float("a"), -300.0);
  EXPECT_EQ(*map->Float("b"), 2.5);
  EXPECT_FALSE(map->Int("b").ok());
}

TEST(FlexbufferMap, NamesWhatIsMissingOrMistyped) {
  absl::StatusOr<FlexbufferMap> map = FlexbufferMap::Parse(kBilinearOptions);
  ASSERT_TRUE(map.ok());
  struct Case {
    const char* name;
    absl::Status status;
    const char* message;
  };
  const Case cases[] = {
      {"absent key", map->Int("scale_x").status(), "the custom options lack \"scale_x\""},
      {"scalar read as a vector", map->Ints("output_width").status(),
       "the custom options hold \"output_width\" as type 1, not a vector"},
      {"not a map", FlexbufferMap::Parse(std::string("\x05\x04\x01", 3)).status(),
       "the custom options are not a map"},
      {"empty", FlexbufferMap::Parse("").status(), "the custom options are too short to hold a root"},
      {"bad root width", FlexbufferMap::Parse(std::string("\x00\x24\x03", 3)).status(),
       "the custom options end with an invalid root width"},
      {"options without a subset", ParseTransformMatrixOptions(kBilinearOptions).status(),
       "the custom options lack \"subset_idxs\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code(), absl::StatusCode::kDataLoss) << c.name;
    EXPECT_EQ(c.status.message(), c.message) << c.name;
  }
}

// Each bounds check inside the map and its vectors, handed the first value it
// must refuse. Cutting prefixes never reaches them, since a buffer is read
// from its end. Layouts, byte by byte (one-byte slots unless said):
//   map   "a\0b\0" | key count 2, offsets 5 and 4 to the keys | keys offset 2,
//         key width 1, length 2 | values 5, 7 at byte 10 | types INT, INT |
//         root: offset 4 to the values, MAP, width 1 (17 bytes)
//   wide  "a\0b\0", pad | 8-byte key count 2 and offsets 16, 22 to the keys at
//         byte 16 | keys offset 16, key width 8, length 2 | values 5, 7 at byte
//         35 | types | root (42 bytes)
//   deep  as the map of ReadsWideSlotsNegativeIntegersAndDoubles, 8-byte slots
//   untyped "v\0" | 16-bit length 4 | key count 1, offset 5 to "v" | keys offset
//         1, key width 1, length 1 | offset 5 to a vector of 16-bit elements at
//         byte 4 | type VECTOR | pad | root (15 bytes)
//   typed "v\0", pad | 8-byte length 2^61 | key count 1, offset 17 | keys offset
//         1, key width 1, length 1 | offset 5 to 8-byte integers at byte 16 |
//         type VECTOR_INT | root (26 bytes)
struct BoundaryCase {
  const char* name;
  std::string bytes;
  const char* message;
};

constexpr char kMap[] = "6100620002050402010205070404042401";
constexpr char kWideKeys[] =
    "6100620000000000" "0200000000000000" "1000000000000000" "1600000000000000"
    "100802" "0507" "0404" "042401";
constexpr char kDeepMap[] =
    "61006200020504" "00" "0300000000000000" "0100000000000000" "0200000000000000"
    "d4feffffffffffff" "0000000000000440" "050f" "122701";
constexpr char kUntypedVector[] = "7600" "0400" "0105" "010101" "05" "29" "00" "032401";
constexpr char kTypedVector[] =
    "7600000000000000" "0000000000000020" "0111" "010101" "05" "2f" "022401";

// The layout with the bytes from `at` on replaced by those given in hex.
std::string Patched(const char* layout, size_t at, const std::string& replacement) {
  std::string patched(layout);
  patched.replace(2 * at, replacement.size(), replacement);
  return FromHex(patched);
}

TEST(FlexbufferMap, RefusesEachBoundaryOfTheMap) {
  const BoundaryCase cases[] = {
      {"root wider than the buffer", FromHex("002402"),
       "the custom options end with an invalid root width"},
      {"root pointing past its own start", Patched(kMap, 14, "0f"),
       "the custom options point before their start"},
      {"map prefix before the first byte", Patched(kMap, 14, "0c"),
       "the custom options hold a map that starts before the buffer"},
      {"key width of 3", Patched(kMap, 8, "03"),
       "the custom options hold a map with an invalid key width"},
      {"map type bytes one past the end", Patched(kMap, 9, "04"),
       "the custom options hold a map longer than the buffer"},
      {"map length whose byte count wraps", Patched(kDeepMap, 24, "721cc7711cc7711c"),
       "the custom options hold a map longer than the buffer"},
      {"key vector before the first byte", Patched(kWideKeys, 32, "19"),
       "the custom options hold a key vector outside the buffer"},
      {"key vector one past the end", Patched(kWideKeys, 32, "05"),
       "the custom options hold a key vector outside the buffer"},
      {"key without a terminator", Patched(kMap, 5, "01"),
       "the custom options hold a key that runs past the end"},
  };
  for (const char* layout : {kMap, kWideKeys}) {
    absl::StatusOr<FlexbufferMap> map = FlexbufferMap::Parse(FromHex(layout));
    ASSERT_TRUE(map.ok()) << layout << ": " << map.status();
    EXPECT_EQ(*map->Int("a"), 5);
    EXPECT_EQ(*map->Int("b"), 7);
  }
  for (const BoundaryCase& c : cases) {
    absl::StatusOr<FlexbufferMap> map = FlexbufferMap::Parse(c.bytes);
    ASSERT_FALSE(map.ok()) << c.name;
    EXPECT_EQ(map.status().code(), absl::StatusCode::kDataLoss) << c.name;
    EXPECT_EQ(std::string(map.status().message()), c.message) << c.name;
  }
}

TEST(FlexbufferMap, RefusesEachBoundaryOfAVector) {
  const BoundaryCase cases[] = {
      {"vector before the first byte", Patched(kUntypedVector, 9, "08"),
       "the custom options hold a vector that starts before the buffer"},
      {"vector type bytes one past the end", FromHex(kUntypedVector),
       "the custom options hold \"v\" longer than the buffer"},
      {"vector length whose byte count wraps", FromHex(kTypedVector),
       "the custom options hold \"v\" longer than the buffer"},
  };
  for (const BoundaryCase& c : cases) {
    absl::StatusOr<FlexbufferMap> map = FlexbufferMap::Parse(c.bytes);
    ASSERT_TRUE(map.ok()) << c.name << ": " << map.status();
    absl::StatusOr<std::vector<int64_t>> ints = map->Ints("v");
    ASSERT_FALSE(ints.ok()) << c.name;
    EXPECT_EQ(ints.status().code(), absl::StatusCode::kDataLoss) << c.name;
    EXPECT_EQ(std::string(ints.status().message()), c.message) << c.name;
  }
}

// Every prefix is refused; every single-bit flip reads or is refused with a
// status, never reading outside the bytes (the sanitizer build checks that).
TEST(FlexbufferMap, TruncatedAndFlippedOptionsFailCleanly) {
  for (size_t length = 0; length < kBilinearOptions.size(); ++length) {
    EXPECT_FALSE(ParseBilinearOutputSize(kBilinearOptions.substr(0, length)).ok())
        << "prefix of " << length << " bytes";
  }
  for (size_t length = 0; length < kLipsMatrixOptions.size(); ++length) {
    EXPECT_FALSE(ParseTransformMatrixOptions(kLipsMatrixOptions.substr(0, length)).ok())
        << "prefix of " << length << " bytes";
  }
  int read = 0, refused = 0;
  for (size_t pos = 0; pos < kLipsMatrixOptions.size(); ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bytes = kLipsMatrixOptions;
      bytes[pos] = static_cast<char>(bytes[pos] ^ (1 << bit));
      absl::StatusOr<TransformMatrixOptions> options = ParseTransformMatrixOptions(bytes);
      if (options.ok()) {
        ++read;
        EXPECT_FALSE(options->subset.empty());
      } else {
        ++refused;
        EXPECT_EQ(options.status().code(), absl::StatusCode::kDataLoss);
      }
    }
  }
  EXPECT_GT(refused, 0);
  RecordProperty("flips_read", read);
  RecordProperty("flips_refused", refused);
}

}  // namespace
}  // namespace face_engine
