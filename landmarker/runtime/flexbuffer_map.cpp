#include "landmarker/runtime/flexbuffer_map.h"

#include <cstring>
#include <limits>

#include "absl/strings/str_cat.h"
#include "landmarker/runtime/status_macros.h"

namespace face_engine {
namespace {

// FlexBuffers value types, as the format numbers them.
enum : uint8_t {
  kTypeInt = 1, kTypeUInt = 2, kTypeFloat = 3, kTypeIndirectInt = 6, kTypeIndirectUInt = 7,
  kTypeIndirectFloat = 8, kTypeMap = 9, kTypeVector = 10, kTypeVectorInt = 11,
  kTypeVectorUInt = 12, kTypeBool = 26,
};

uint8_t TypeOf(uint8_t packed_type) { return packed_type >> 2; }
// The byte width of what a value points to (or of an element of a vector).
uint8_t ChildWidth(uint8_t packed_type) { return uint8_t{1} << (packed_type & 3); }

absl::Status Broken(absl::string_view why) {
  return absl::DataLossError(absl::StrCat("the custom options ", why));
}

bool IsWidth(uint64_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

}  // namespace

absl::StatusOr<FlexbufferMap> FlexbufferMap::Parse(absl::string_view bytes) {
  FlexbufferMap map;
  map.bytes_ = std::string(bytes);
  // The buffer ends with the root: its slot, its packed type, its slot width.
  if (bytes.size() < 3) return Broken("are too short to hold a root");
  const uint8_t root_width = static_cast<uint8_t>(bytes.back());
  if (!IsWidth(root_width) || root_width + 2u > bytes.size()) {
    return Broken("end with an invalid root width");
  }
  Value root{bytes.size() - 2 - root_width, root_width,
             static_cast<uint8_t>(bytes[bytes.size() - 2])};
  FE_RETURN_IF_ERROR(map.ReadMap(root));
  return map;
}

absl::Status FlexbufferMap::ReadMap(const Value& root) {
  if (TypeOf(root.packed_type) != kTypeMap) return Broken("are not a map");
  FE_ASSIGN_OR_RETURN(values, Target(root));
  const uint8_t width = ChildWidth(root.packed_type);
  // Before the values: the offset to the keys vector, its element width, the length.
  if (values < 3u * width) return Broken("hold a map that starts before the buffer");
  FE_ASSIGN_OR_RETURN(length, ReadUnsigned(values - width, width));
  FE_ASSIGN_OR_RETURN(key_width, ReadUnsigned(values - 2 * width, width));
  if (!IsWidth(key_width)) return Broken("hold a map with an invalid key width");
  if (length > bytes_.size() || values + length * (width + 1) > bytes_.size()) {
    return Broken("hold a map longer than the buffer");
  }
  FE_ASSIGN_OR_RETURN(keys, Target(Value{values - 3 * width, width, 0}));
  if (keys < key_width || keys + length * key_width > bytes_.size()) {
    return Broken("hold a key vector outside the buffer");
  }
  FE_ASSIGN_OR_RETURN(key_count, ReadUnsigned(keys - key_width, static_cast<uint8_t>(key_width)));
  if (key_count != length) return Broken("hold a map whose keys and values differ in number");
  for (uint64_t i = 0; i < length; ++i) {
    FE_ASSIGN_OR_RETURN(key_at, Target(Value{keys + i * key_width,
                                             static_cast<uint8_t>(key_width), 0}));
    FE_ASSIGN_OR_RETURN(key, ReadKey(key_at));
    const uint8_t packed_type = static_cast<uint8_t>(bytes_[values + length * width + i]);
    values_[key] = Value{values + i * width, width, packed_type};
  }
  return absl::OkStatus();
}

absl::StatusOr<FlexbufferMap::Value> FlexbufferMap::Find(const std::string& key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return Broken(absl::StrCat("lack \"", key, "\""));
  return found->second;
}

absl::StatusOr<uint64_t> FlexbufferMap::Target(const Value& value) const {
  FE_ASSIGN_OR_RETURN(offset, ReadUnsigned(value.slot, value.slot_width));
  if (offset > value.slot) return Broken("point before their start");
  return value.slot - offset;
}

absl::StatusOr<uint64_t> FlexbufferMap::ReadUnsigned(uint64_t pos, uint8_t width) const {
  if (pos > bytes_.size() || width > bytes_.size() - pos) {
    return Broken(absl::StrCat("end before byte ", pos + width));
  }
  uint64_t value = 0;
  for (uint8_t k = 0; k < width; ++k) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[pos + k])) << (8 * k);
  }
  return value;
}

absl::StatusOr<int64_t> FlexbufferMap::ReadSigned(uint64_t pos, uint8_t width) const {
  FE_ASSIGN_OR_RETURN(bits, ReadUnsigned(pos, width));
  if (width < 8 && (bits >> (8 * width - 1)) != 0) bits |= ~uint64_t{0} << (8 * width);
  int64_t value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

absl::StatusOr<double> FlexbufferMap::ReadFloat(uint64_t pos, uint8_t width) const {
  FE_ASSIGN_OR_RETURN(bits, ReadUnsigned(pos, width));
  if (width == 4) {
    const uint32_t narrow = static_cast<uint32_t>(bits);
    float value;
    std::memcpy(&value, &narrow, sizeof(value));
    return value;
  }
  if (width == 8) {
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }
  return Broken(absl::StrCat("hold a float ", int{width}, " bytes wide"));
}

absl::StatusOr<std::string> FlexbufferMap::ReadKey(uint64_t pos) const {
  // find gives npos for a start at or past the end as well.
  const size_t end = bytes_.find('\0', pos);
  if (end == std::string::npos) return Broken("hold a key that runs past the end");
  return bytes_.substr(pos, end - pos);
}

absl::StatusOr<int64_t> FlexbufferMap::ScalarInt(uint64_t pos, uint8_t width,
                                                 uint8_t type) const {
  if (type == kTypeInt) return ReadSigned(pos, width);
  if (type != kTypeUInt && type != kTypeBool) return Broken("hold a non-integer element");
  FE_ASSIGN_OR_RETURN(value, ReadUnsigned(pos, width));
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Broken("hold an integer too large to use");
  }
  return static_cast<int64_t>(value);
}

absl::StatusOr<int64_t> FlexbufferMap::Int(const std::string& key) const {
  FE_ASSIGN_OR_RETURN(value, Find(key));
  const uint8_t type = TypeOf(value.packed_type);
  if (type == kTypeInt || type == kTypeUInt || type == kTypeBool) {
    return ScalarInt(value.slot, value.slot_width, type);
  }
  if (type == kTypeIndirectInt || type == kTypeIndirectUInt) {
    FE_ASSIGN_OR_RETURN(at, Target(value));
    return ScalarInt(at, ChildWidth(value.packed_type),
                     type == kTypeIndirectInt ? kTypeInt : kTypeUInt);
  }
  return Broken(absl::StrCat("hold \"", key, "\" as type ", int{type}, ", not an integer"));
}

absl::StatusOr<double> FlexbufferMap::Float(const std::string& key) const {
  FE_ASSIGN_OR_RETURN(value, Find(key));
  const uint8_t type = TypeOf(value.packed_type);
  if (type == kTypeFloat) return ReadFloat(value.slot, value.slot_width);
  if (type == kTypeIndirectFloat) {
    FE_ASSIGN_OR_RETURN(at, Target(value));
    return ReadFloat(at, ChildWidth(value.packed_type));
  }
  FE_ASSIGN_OR_RETURN(integer, Int(key));
  return static_cast<double>(integer);
}

absl::StatusOr<std::vector<int64_t>> FlexbufferMap::Ints(const std::string& key) const {
  FE_ASSIGN_OR_RETURN(value, Find(key));
  const uint8_t type = TypeOf(value.packed_type);
  if (type != kTypeVectorInt && type != kTypeVectorUInt && type != kTypeVector) {
    return Broken(absl::StrCat("hold \"", key, "\" as type ", int{type}, ", not a vector"));
  }
  FE_ASSIGN_OR_RETURN(start, Target(value));
  const uint8_t width = ChildWidth(value.packed_type);
  if (start < width) return Broken("hold a vector that starts before the buffer");
  FE_ASSIGN_OR_RETURN(length, ReadUnsigned(start - width, width));
  // Untyped vectors keep one type byte per element after the elements.
  const uint64_t type_bytes = type == kTypeVector ? length : 0;
  if (length > bytes_.size() || start + length * width + type_bytes > bytes_.size()) {
    return Broken(absl::StrCat("hold \"", key, "\" longer than the buffer"));
  }
  std::vector<int64_t> ints;
  ints.reserve(length);
  for (uint64_t i = 0; i < length; ++i) {
    uint8_t element_type = type == kTypeVectorInt ? kTypeInt : kTypeUInt;
    if (type == kTypeVector) {
      element_type = TypeOf(static_cast<uint8_t>(bytes_[start + length * width + i]));
    }
    FE_ASSIGN_OR_RETURN(element, ScalarInt(start + i * width, width, element_type));
    ints.push_back(element);
  }
  return ints;
}

}  // namespace face_engine
