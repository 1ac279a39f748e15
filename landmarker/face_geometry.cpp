#include "landmarker/face_geometry.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <Eigen/Dense>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace face_engine {
namespace {

// Field numbers of GeometryPipelineMetadata, WeightedLandmarkRef and Mesh3d.
constexpr uint32_t kMetadataCanonicalMesh = 1;
constexpr uint32_t kMetadataProcrustesBasis = 2;
constexpr uint32_t kMetadataInputSource = 3;
constexpr uint32_t kLandmarkRefId = 1;
constexpr uint32_t kLandmarkRefWeight = 2;
constexpr uint32_t kMeshVertexType = 1;
constexpr uint32_t kMeshPrimitiveType = 2;
constexpr uint32_t kMeshVertexBuffer = 3;
constexpr uint32_t kMeshIndexBuffer = 4;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Enum values the landmark pipeline supports.
constexpr uint64_t kVertexTypePositionTexture = 0;  // x, y, z, u, v
constexpr int kVertexStride = 5;
constexpr uint64_t kPrimitiveTriangle = 0;
constexpr uint64_t kInputSourceDefault = 0;
constexpr uint64_t kInputSourceFaceLandmarks = 1;

// Limits the solver treats as degenerate.
constexpr double kEpsilon = 1e-9;
// A face whose landmarks all lie this close to their mean (normalised units)
// is too small to give a pose.
constexpr float kMinLandmarkSpread = 1e-3f;

constexpr char kWhat[] = "geometry metadata: ";

struct RawMesh {
  uint64_t vertex_type = kVertexTypePositionTexture;
  uint64_t primitive_type = kPrimitiveTriangle;
  std::vector<float> vertices;
  std::vector<uint64_t> indices;
};

struct RawLandmarkRef {
  uint64_t id = 0;
  float weight = 0.0f;
};

struct RawMetadata {
  bool has_mesh = false;
  RawMesh mesh;
  std::vector<RawLandmarkRef> basis;
  uint64_t input_source = kInputSourceDefault;
};

// Reads protobuf wire format from a byte range, checking every length against
// what is left; errors name the byte offset within the whole file.
class WireReader {
 public:
  WireReader(std::string_view bytes, size_t base_offset) : bytes_(bytes), base_(base_offset) {}

  bool done() const { return pos_ == bytes_.size(); }
  size_t offset() const { return base_ + pos_; }

  absl::StatusOr<uint64_t> Varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == bytes_.size()) return Truncated("varint");
      const uint8_t byte = static_cast<uint8_t>(bytes_[pos_++]);
      if (shift == 63 && byte > 1) break;
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return absl::DataLossError(absl::StrCat(kWhat, "varint longer than 64 bits at byte ", offset()));
  }

  absl::StatusOr<float> Fixed32Float() {
    if (bytes_.size() - pos_ < 4) return Truncated("32-bit value");
    // The wire format is little-endian, as is every machine this runs on.
    float value;
    std::memcpy(&value, bytes_.data() + pos_, 4);
    pos_ += 4;
    return value;
  }

  // A length-delimited payload; `reader_offset` receives its file offset.
  absl::StatusOr<std::string_view> LengthDelimited(size_t* payload_offset) {
    const size_t start = offset();
    absl::StatusOr<uint64_t> length = Varint();
    if (!length.ok()) return length.status();
    if (*length > bytes_.size() - pos_) {
      return absl::DataLossError(absl::StrCat(kWhat, "field at byte ", start, " claims ", *length,
                                              " bytes, only ", bytes_.size() - pos_, " remain"));
    }
    *payload_offset = offset();
    std::string_view payload = bytes_.substr(pos_, *length);
    pos_ += *length;
    return payload;
  }

  absl::Status Skip(uint32_t wire_type) {
    switch (wire_type) {
      case kVarint:
        return Varint().status();
      case kFixed64:
        return Advance(8);
      case kFixed32:
        return Advance(4);
      case kLengthDelimited: {
        size_t ignored;
        return LengthDelimited(&ignored).status();
      }
      default:
        return absl::DataLossError(
            absl::StrCat(kWhat, "unsupported wire type ", wire_type, " at byte ", offset()));
    }
  }

 private:
  absl::Status Advance(size_t count) {
    if (bytes_.size() - pos_ < count) return Truncated("fixed-size value");
    pos_ += count;
    return absl::OkStatus();
  }

  absl::Status Truncated(const char* what) const {
    return absl::DataLossError(absl::StrCat(kWhat, "truncated ", what, " at byte ", offset()));
  }

  std::string_view bytes_;
  size_t base_;
  size_t pos_ = 0;
};

struct Tag {
  uint32_t field;
  uint32_t wire_type;
};

absl::StatusOr<Tag> ReadTag(WireReader& reader) {
  const size_t start = reader.offset();
  absl::StatusOr<uint64_t> key = reader.Varint();
  if (!key.ok()) return key.status();
  const uint64_t field = *key >> 3;
  if (field == 0 || field > (1u << 29) - 1) {
    return absl::DataLossError(absl::StrCat(kWhat, "invalid field number at byte ", start));
  }
  return Tag{static_cast<uint32_t>(field), static_cast<uint32_t>(*key & 7)};
}

absl::Status WrongWireType(const char* message, const Tag& tag, size_t offset) {
  return absl::DataLossError(absl::StrCat(kWhat, message, " field ", tag.field, " has wire type ",
                                          tag.wire_type, " at byte ", offset));
}

// Repeated scalars, unpacked (one value per tag of wire type `single`) or
// packed into one length-delimited run; a run of fixed-width values (`width`
// bytes each, 0 for varints) must hold a whole number of them.
template <typename T>
absl::Status ReadRepeated(WireReader& reader, const Tag& tag, uint32_t single, size_t width,
                          absl::StatusOr<T> (WireReader::*read_one)(), std::vector<T>& out) {
  auto append_one = [&](WireReader& from) {
    absl::StatusOr<T> value = (from.*read_one)();
    if (value.ok()) out.push_back(*value);
    return value.status();
  };
  if (tag.wire_type == single) return append_one(reader);
  if (tag.wire_type != kLengthDelimited) return WrongWireType("Mesh3d", tag, reader.offset());
  size_t payload_offset = 0;
  absl::StatusOr<std::string_view> payload = reader.LengthDelimited(&payload_offset);
  if (!payload.ok()) return payload.status();
  if (width != 0 && payload->size() % width != 0) {
    return absl::DataLossError(absl::StrCat(kWhat, "packed values at byte ", payload_offset,
                                            " have a length of ", payload->size(),
                                            ", not a multiple of ", width));
  }
  WireReader packed(*payload, payload_offset);
  while (!packed.done()) {
    if (absl::Status status = append_one(packed); !status.ok()) return status;
  }
  return absl::OkStatus();
}

absl::Status ReadScalarVarint(WireReader& reader, const Tag& tag, const char* message,
                              uint64_t& out) {
  if (tag.wire_type != kVarint) return WrongWireType(message, tag, reader.offset());
  absl::StatusOr<uint64_t> value = reader.Varint();
  if (!value.ok()) return value.status();
  out = *value;
  return absl::OkStatus();
}

absl::Status ParseMesh(WireReader reader, RawMesh& mesh) {
  while (!reader.done()) {
    absl::StatusOr<Tag> tag = ReadTag(reader);
    if (!tag.ok()) return tag.status();
    absl::Status status;
    switch (tag->field) {
      case kMeshVertexType:
        status = ReadScalarVarint(reader, *tag, "Mesh3d", mesh.vertex_type);
        break;
      case kMeshPrimitiveType:
        status = ReadScalarVarint(reader, *tag, "Mesh3d", mesh.primitive_type);
        break;
      case kMeshVertexBuffer:
        status = ReadRepeated(reader, *tag, kFixed32, 4, &WireReader::Fixed32Float,
                              mesh.vertices);
        break;
      case kMeshIndexBuffer:
        status = ReadRepeated(reader, *tag, kVarint, 0, &WireReader::Varint, mesh.indices);
        break;
      default:
        status = reader.Skip(tag->wire_type);
    }
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

absl::Status ParseLandmarkRef(WireReader reader, RawLandmarkRef& ref) {
  while (!reader.done()) {
    absl::StatusOr<Tag> tag = ReadTag(reader);
    if (!tag.ok()) return tag.status();
    absl::Status status;
    if (tag->field == kLandmarkRefId) {
      status = ReadScalarVarint(reader, *tag, "WeightedLandmarkRef", ref.id);
    } else if (tag->field == kLandmarkRefWeight) {
      if (tag->wire_type != kFixed32) {
        return WrongWireType("WeightedLandmarkRef", *tag, reader.offset());
      }
      absl::StatusOr<float> weight = reader.Fixed32Float();
      status = weight.status();
      if (weight.ok()) ref.weight = *weight;
    } else {
      status = reader.Skip(tag->wire_type);
    }
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

// Message fields met more than once merge, as protobuf parsers do.
absl::StatusOr<RawMetadata> ParseMetadata(std::string_view bytes) {
  RawMetadata metadata;
  WireReader reader(bytes, 0);
  while (!reader.done()) {
    absl::StatusOr<Tag> tag = ReadTag(reader);
    if (!tag.ok()) return tag.status();
    absl::Status status;
    if (tag->field == kMetadataCanonicalMesh || tag->field == kMetadataProcrustesBasis) {
      if (tag->wire_type != kLengthDelimited) {
        return WrongWireType("GeometryPipelineMetadata", *tag, reader.offset());
      }
      size_t payload_offset = 0;
      absl::StatusOr<std::string_view> payload = reader.LengthDelimited(&payload_offset);
      if (!payload.ok()) return payload.status();
      WireReader sub(*payload, payload_offset);
      if (tag->field == kMetadataCanonicalMesh) {
        metadata.has_mesh = true;
        status = ParseMesh(sub, metadata.mesh);
      } else {
        metadata.basis.emplace_back();
        status = ParseLandmarkRef(sub, metadata.basis.back());
      }
    } else if (tag->field == kMetadataInputSource) {
      status = ReadScalarVarint(reader, *tag, "GeometryPipelineMetadata", metadata.input_source);
    } else {
      status = reader.Skip(tag->wire_type);
    }
    if (!status.ok()) return status;
  }
  return metadata;
}

absl::Status Invalid(const std::string& message) {
  return absl::InvalidArgumentError(absl::StrCat(kWhat, message));
}

absl::Status ValidateMesh(const RawMetadata& metadata) {
  const RawMesh& mesh = metadata.mesh;
  if (!metadata.has_mesh) return Invalid("no canonical mesh");
  if (mesh.vertex_type != kVertexTypePositionTexture) {
    return Invalid(absl::StrCat("unsupported vertex type ", mesh.vertex_type));
  }
  if (mesh.primitive_type != kPrimitiveTriangle) {
    return Invalid(absl::StrCat("unsupported primitive type ", mesh.primitive_type));
  }
  if (mesh.vertices.size() % kVertexStride != 0) {
    return Invalid(absl::StrCat("vertex buffer holds ", mesh.vertices.size(),
                                " floats, not a multiple of ", kVertexStride));
  }
  const size_t vertex_count = mesh.vertices.size() / kVertexStride;
  if (vertex_count != kMeshLandmarkCount) {
    return Invalid(absl::StrCat("canonical mesh has ", vertex_count, " vertices, the landmarks ",
                                kMeshLandmarkCount));
  }
  for (float value : mesh.vertices) {
    if (!std::isfinite(value)) return Invalid("vertex buffer holds a non-finite value");
  }
  if (mesh.indices.size() % 3 != 0) {
    return Invalid(absl::StrCat("index buffer holds ", mesh.indices.size(),
                                " indices, not a multiple of 3"));
  }
  for (size_t i = 0; i < mesh.indices.size(); ++i) {
    if (mesh.indices[i] >= vertex_count) {
      return Invalid(absl::StrCat("index ", i, " is ", mesh.indices[i], ", past the ", vertex_count,
                                  " vertices"));
    }
  }
  return absl::OkStatus();
}

absl::Status ValidateBasis(const RawMetadata& metadata) {
  if (metadata.basis.empty()) return Invalid("empty Procrustes landmark basis");
  double total_weight = 0.0;
  for (size_t i = 0; i < metadata.basis.size(); ++i) {
    const RawLandmarkRef& ref = metadata.basis[i];
    if (ref.id >= kMeshLandmarkCount) {
      return Invalid(absl::StrCat("basis entry ", i, " names landmark ", ref.id, ", past the ",
                                  kMeshLandmarkCount, " landmarks"));
    }
    if (!(ref.weight >= 0.0f) || !std::isfinite(ref.weight)) {
      return Invalid(absl::StrCat("basis entry ", i, " has weight ", ref.weight,
                                  ", not a finite value >= 0"));
    }
    total_weight += ref.weight;
  }
  if (total_weight <= kEpsilon) return Invalid("Procrustes basis weights sum to 0");
  return absl::OkStatus();
}

absl::Status ValidateMetadata(const RawMetadata& metadata) {
  if (metadata.input_source != kInputSourceDefault &&
      metadata.input_source != kInputSourceFaceLandmarks) {
    return Invalid(absl::StrCat("input source ", metadata.input_source,
                                " is not the face landmark pipeline"));
  }
  absl::Status status = ValidateMesh(metadata);
  if (!status.ok()) return status;
  return ValidateBasis(metadata);
}

// Weighted orthogonal Procrustes with uniform scale (Akca 2003): the similarity
// transform that best maps `source` onto `target` in the weighted least-squares
// sense, without reflection.
absl::StatusOr<Eigen::Matrix4d> SolveWeightedProcrustes(const Eigen::Matrix3Xd& source,
                                                        const Eigen::Matrix3Xd& target,
                                                        const Eigen::VectorXd& weights) {
  const double total_weight = weights.sum();
  const Eigen::Vector3d centroid = source * weights / total_weight;
  const Eigen::Matrix3Xd centred = source.colwise() - centroid;
  const Eigen::Matrix3d design = target * weights.asDiagonal() * centred.transpose();
  if (!design.allFinite() || design.norm() <= kEpsilon) {
    return absl::FailedPreconditionError("pose estimate: degenerate landmark configuration");
  }
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(design, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  const Eigen::Matrix3d v = svd.matrixV();
  // A reflection would fit a mirrored face; flip the weakest axis instead.
  if (u.determinant() * v.determinant() < 0.0) u.col(2) *= -1.0;
  const Eigen::Matrix3d rotation = u * v.transpose();

  const Eigen::Matrix3Xd rotated = rotation * centred;
  const double numerator = (rotated.cwiseProduct(target).colwise().sum()).dot(weights);
  const double denominator = (centred.cwiseProduct(source).colwise().sum()).dot(weights);
  const double scale = numerator / denominator;
  if (!(scale > kEpsilon) || !std::isfinite(scale)) {
    return absl::FailedPreconditionError("pose estimate: scale of the face is not positive");
  }
  const Eigen::Vector3d translation =
      (target - scale * rotation * source) * weights / total_weight;

  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = scale * rotation;
  pose.topRightCorner<3, 1>() = translation;
  if (!pose.allFinite()) {
    return absl::FailedPreconditionError("pose estimate: the solve did not give finite numbers");
  }
  return pose;
}

double ScaleOf(const Eigen::Matrix4d& pose) { return pose.block<3, 1>(0, 0).norm(); }

// The near plane of the camera, in cm.
struct Frustum {
  double left, right, bottom, top;
};

Frustum FrustumFor(int frame_width, int frame_height) {
  constexpr double kPi = 3.14159265358979323846;
  const double height =
      2.0 * FaceGeometry::kNear * std::tan(FaceGeometry::kVerticalFovDegrees * kPi / 360.0);
  const double width = height * frame_width / frame_height;
  return {-width / 2, width / 2, -height / 2, height / 2};
}

}  // namespace

absl::StatusOr<FaceGeometry> FaceGeometry::Create(std::string_view metadata_binarypb) {
  absl::StatusOr<RawMetadata> metadata = ParseMetadata(metadata_binarypb);
  if (!metadata.ok()) return metadata.status();
  absl::Status valid = ValidateMetadata(*metadata);
  if (!valid.ok()) return valid;

  FaceGeometry geometry;
  const std::vector<float>& vertices = metadata->mesh.vertices;
  geometry.canonical_.reserve(kMeshLandmarkCount);
  for (size_t v = 0; v < vertices.size(); v += kVertexStride) {
    geometry.canonical_.emplace_back(vertices[v], vertices[v + 1], vertices[v + 2]);
  }
  geometry.triangles_.assign(metadata->mesh.indices.begin(), metadata->mesh.indices.end());
  // Only weighted points enter the solve; zero weights would add nothing.
  for (const RawLandmarkRef& ref : metadata->basis) {
    if (ref.weight > 0.0f) geometry.basis_.push_back({static_cast<int>(ref.id), ref.weight});
  }
  return geometry;
}

absl::StatusOr<FaceGeometry::Estimate> FaceGeometry::EstimateFromLandmarks(
    const std::vector<Eigen::Vector3f>& landmarks, int frame_width, int frame_height) const {
  if (landmarks.size() < static_cast<size_t>(kMeshLandmarkCount)) {
    return absl::InvalidArgumentError(absl::StrCat("pose estimate: need ", kMeshLandmarkCount,
                                                   " landmarks, got ", landmarks.size()));
  }
  if (frame_width <= 0 || frame_height <= 0) {
    return absl::InvalidArgumentError(absl::StrCat("pose estimate: frame size ", frame_width, " x ",
                                                   frame_height, " is empty"));
  }
  Eigen::Matrix3Xd screen(3, kMeshLandmarkCount);
  for (int i = 0; i < kMeshLandmarkCount; ++i) {
    if (!landmarks[i].allFinite()) {
      return absl::InvalidArgumentError(
          absl::StrCat("pose estimate: landmark ", i, " is not finite"));
    }
    screen.col(i) = landmarks[i].cast<double>();
  }
  const Eigen::Vector2d mean = screen.topRows<2>().rowwise().mean();
  const double spread = (screen.topRows<2>().colwise() - mean).colwise().norm().maxCoeff();
  if (spread <= kMinLandmarkSpread) {
    return absl::FailedPreconditionError("pose estimate: face too small for a pose");
  }

  // Normalised image coordinates onto the near plane; the origin is the top
  // left corner, so y flips. z is scaled like x, as the mesh measures it.
  const Frustum frustum = FrustumFor(frame_width, frame_height);
  const double plane_width = frustum.right - frustum.left;
  const double plane_height = frustum.top - frustum.bottom;
  for (int i = 0; i < kMeshLandmarkCount; ++i) {
    screen(0, i) = screen(0, i) * plane_width + frustum.left;
    screen(1, i) = (1.0 - screen(1, i)) * plane_height + frustum.bottom;
    screen(2, i) = screen(2, i) * plane_width;
  }
  const double depth_offset = screen.row(2).mean();

  Eigen::Matrix3Xd basis_source(3, basis_.size());
  Eigen::VectorXd weights(basis_.size());
  for (size_t b = 0; b < basis_.size(); ++b) {
    basis_source.col(b) = canonical_[basis_[b].landmark].cast<double>();
    weights(b) = basis_[b].weight;
  }
  auto solve_basis = [&](const Eigen::Matrix3Xd& points) {
    Eigen::Matrix3Xd target(3, basis_.size());
    for (size_t b = 0; b < basis_.size(); ++b) target.col(b) = points.col(basis_[b].landmark);
    return SolveWeightedProcrustes(basis_source, target, weights);
  };
  // Screen space is left-handed, metric space right-handed: z flips on the way.
  auto to_metric = [&](double scale) {
    Eigen::Matrix3Xd points = screen;
    for (int i = 0; i < kMeshLandmarkCount; ++i) {
      const double depth = (points(2, i) - depth_offset + kNear) / scale;
      points(0, i) *= depth / kNear;
      points(1, i) *= depth / kNear;
      points(2, i) = -depth;
    }
    return points;
  };

  // First guess of the scale from the flat projection, then a refinement from
  // the points unprojected with that guess.
  Eigen::Matrix3Xd flat = screen;
  flat.row(2) *= -1.0;
  absl::StatusOr<Eigen::Matrix4d> first = solve_basis(flat);
  if (!first.ok()) return first.status();
  const double first_scale = ScaleOf(*first);
  absl::StatusOr<Eigen::Matrix4d> second = solve_basis(to_metric(first_scale));
  if (!second.ok()) return second.status();
  const Eigen::Matrix3Xd metric = to_metric(first_scale * ScaleOf(*second));

  absl::StatusOr<Eigen::Matrix4d> pose = solve_basis(metric);
  if (!pose.ok()) return pose.status();

  Estimate estimate;
  estimate.pose = pose->cast<float>();
  estimate.metric_landmarks.reserve(kMeshLandmarkCount);
  for (int i = 0; i < kMeshLandmarkCount; ++i) {
    estimate.metric_landmarks.push_back(metric.col(i).cast<float>());
  }
  return estimate;
}

}  // namespace face_engine
