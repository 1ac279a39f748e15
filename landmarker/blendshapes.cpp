#include "landmarker/blendshapes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <string>

#include <Eigen/Geometry>
#include <Eigen/QR>
#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace face_engine {
namespace {

constexpr std::array<const char*, kBlendshapeCount> kNames = {
    "_neutral",         "browDownLeft",        "browDownRight",     "browInnerUp",
    "browOuterUpLeft",  "browOuterUpRight",    "cheekPuff",         "cheekSquintLeft",
    "cheekSquintRight", "eyeBlinkLeft",        "eyeBlinkRight",     "eyeLookDownLeft",
    "eyeLookDownRight", "eyeLookInLeft",       "eyeLookInRight",    "eyeLookOutLeft",
    "eyeLookOutRight",  "eyeLookUpLeft",       "eyeLookUpRight",    "eyeSquintLeft",
    "eyeSquintRight",   "eyeWideLeft",         "eyeWideRight",      "jawForward",
    "jawLeft",          "jawOpen",             "jawRight",          "mouthClose",
    "mouthDimpleLeft",  "mouthDimpleRight",    "mouthFrownLeft",    "mouthFrownRight",
    "mouthFunnel",      "mouthLeft",           "mouthLowerDownLeft", "mouthLowerDownRight",
    "mouthPressLeft",   "mouthPressRight",     "mouthPucker",       "mouthRight",
    "mouthRollLower",   "mouthRollUpper",      "mouthShrugLower",   "mouthShrugUpper",
    "mouthSmileLeft",   "mouthSmileRight",     "mouthStretchLeft",  "mouthStretchRight",
    "mouthUpperUpLeft", "mouthUpperUpRight",   "noseSneerLeft",     "noseSneerRight"};

// Indices into kNames. Pairs are (Left, Right): Left is the subject's left.
enum Shape : int {
  kNeutral = 0,
  kBrowDown = 1,
  kBrowInnerUp = 3,
  kBrowOuterUp = 4,
  kCheekSquint = 7,
  kEyeBlink = 9,
  kEyeLookDown = 11,
  kEyeLookIn = 13,
  kEyeLookOut = 15,
  kEyeLookUp = 17,
  kEyeSquint = 19,
  kEyeWide = 21,
  kJawLeft = 24,
  kJawOpen = 25,
  kJawRight = 26,
  kMouthClose = 27,
  kMouthFrown = 30,
  kMouthFunnel = 32,
  kMouthLeft = 33,
  kMouthLowerDown = 34,
  kMouthPucker = 38,
  kMouthRight = 39,
  kMouthSmile = 44,
  kMouthStretch = 46,
  kMouthUpperUp = 48,
  kNoseSneer = 50,
};
constexpr int kLeftOffset = 0;
constexpr int kRightOffset = 1;

constexpr std::array<int, 16> kPairedShapes = {
    kBrowDown,   kBrowOuterUp, kCheekSquint,   kEyeBlink,   kEyeLookDown,  kEyeLookIn,
    kEyeLookOut, kEyeLookUp,   kEyeSquint,     kEyeWide,    kMouthFrown,   kMouthLowerDown,
    kMouthSmile, kMouthStretch, kMouthUpperUp, kNoseSneer};
constexpr std::array<int, 9> kSingleShapes = {kBrowInnerUp, kJawLeft,    kJawOpen,
                                              kJawRight,    kMouthClose, kMouthFunnel,
                                              kMouthLeft,   kMouthPucker, kMouthRight};

constexpr std::array<bool, kBlendshapeCount> EstimatedTable() {
  std::array<bool, kBlendshapeCount> table{};
  for (int shape : kPairedShapes) table[shape + kLeftOffset] = table[shape + kRightOffset] = true;
  for (int shape : kSingleShapes) table[shape] = true;
  return table;
}
constexpr std::array<bool, kBlendshapeCount> kEstimated = EstimatedTable();

// Mesh points of one side of the face; the two sides mirror each other.
struct Side {
  int eye_outer, eye_inner;
  std::array<int, 3> upper_lid, lower_lid;  // paired top to bottom
  std::array<int, 16> eye_contour;          // the lids, corner to corner
  int iris_centre;                          // among the refined mesh's 478 points
  std::array<int, 4> brow_inner, brow_outer;
  std::array<int, 2> brow_middle;
  int mouth_corner, other_mouth_corner;
  std::array<int, 4> upper_lip;
  std::array<std::pair<int, int>, 2> lip_gap;  // inner upper and lower lip, facing
  std::array<int, 3> nose_wing, cheek;
  float outward;  // sign of x pointing away from the midline
};
// The subject's right has negative x in the canonical model.
constexpr Side kRightSide = {
    33, 133, {160, 159, 158}, {144, 145, 153},
    {33, 7, 163, 144, 145, 153, 154, 155, 133, 246, 161, 160, 159, 158, 157, 173}, 468,
    {107, 66, 55, 65}, {70, 46, 63, 53}, {105, 52}, 61, 291, {37, 39, 82, 81},
    {{{81, 178}, {82, 87}}}, {98, 64, 102}, {118, 50, 101}, -1.0f};
constexpr Side kLeftSide = {
    263, 362, {387, 386, 385}, {373, 374, 380},
    {263, 249, 390, 373, 374, 380, 381, 382, 362, 466, 388, 387, 386, 385, 384, 398}, 473,
    {336, 296, 285, 295}, {300, 276, 293, 283}, {334, 282}, 291, 61, {267, 269, 312, 311},
    {{{311, 402}, {312, 317}}}, {327, 294, 331}, {347, 280, 330}, 1.0f};
// The refined mesh's points: the 468 of the mesh, then the two irises.
constexpr int kWithIrisesLandmarkCount = 478;

// Points of the upper face that no expression moves and whose place varies
// little between people: nose bridge and tip, eye corners, the sides near the
// ears. The pose is fitted on points that include the jaw line, so an open
// mouth tilts it a little; aligning again on these alone takes that out.
constexpr std::array<int, 14> kRigid = {4,   5,   6,   168, 195, 197, 33,
                                        133, 263, 362, 127, 356, 234, 454};
constexpr std::array<int, 3> kChin = {152, 175, 199};
constexpr std::array<int, 6> kLipCentre = {0, 13, 14, 17, 61, 291};
constexpr int kInnerUpperLip = 13;
constexpr int kInnerLowerLip = 14;
constexpr int kNoseTip = 4;
constexpr int kNoseBase = 2;
// How far (cm) the chin of a resting face may sit from the canonical one.
constexpr float kChinProportionSpread = 1.0f;
// Lids that touch or cross count as this opening (ratio to the neutral eye).
constexpr float kClosedEyeRatio = 0.02f;

// A mouth corner's rise is its height over the middle of the mouth (between
// the inner lips): a smile curves the mouth up at the corners, and a jaw that
// drops takes the corners down with it about half as far as the lower lip,
// so the rise stays put while the mouth opens. A smile lifts both corners, so
// each side's smile takes this share of its own corner's rise and the rest
// from the other corner: a lopsided mouth in speech lifts one corner alone. A
// broad smile also widens the mouth; each corner counts a share of its half
// of the widening, small since how wide a mouth is at rest varies between
// people. Set on real faces (README).
constexpr float kOwnCornerShare = 0.75f;
constexpr float kWideningShare = 0.2f;
// Direction in the (outward, up) plane of a mouth corner that a stretch
// pulls it: out and down.
constexpr float kStretchOut = 0.6f, kStretchDown = 0.8f;

// Measures a face in canonical space against the neutral canonical face.
class Measurer {
 public:
  Measurer(const Eigen::Vector3f* face, const Eigen::Vector3f* neutral)
      : face_(face), neutral_(neutral) {}

  // How far a point moved from its neutral place, relative to the head (cm).
  Eigen::Vector3f Shift(int i) const { return face_[i] - neutral_[i]; }

  template <size_t N>
  Eigen::Vector3f MeanShift(const std::array<int, N>& points) const {
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (int i : points) sum += Shift(i);
    return sum / static_cast<float>(N);
  }

  float Distance(int a, int b) const { return (face_[a] - face_[b]).norm(); }
  float NeutralDistance(int a, int b) const { return (neutral_[a] - neutral_[b]).norm(); }

  // How far a mouth corner sits above the middle of the mouth, against the
  // neutral face (cm).
  float CornerRise(int corner) const {
    const float centre = 0.5f * (Shift(kInnerUpperLip).y() + Shift(kInnerLowerLip).y());
    return Shift(corner).y() - centre;
  }

  // How far the lids are apart, as the logarithm of the lid gap over eye
  // width against the neutral eye's: 0 at the neutral opening, negative as
  // the eye closes. In logarithms a face's own rest opening divides out when
  // its rest level is subtracted.
  float LogEyeOpening(const Side& side) const {
    const float ratio = Openness(face_, side) / Openness(neutral_, side);
    return std::log(std::max(ratio, kClosedEyeRatio));
  }

 private:
  // The gap along the face's vertical: lids that close in depth as well as
  // in height (the mesh's closed lids keep some depth between them) still
  // read closed.
  static float Openness(const Eigen::Vector3f* points, const Side& side) {
    float gap = 0.0f;
    for (size_t k = 0; k < side.upper_lid.size(); ++k) {
      gap += points[side.upper_lid[k]].y() - points[side.lower_lid[k]].y();
    }
    const float width = (points[side.eye_outer] - points[side.eye_inner]).norm();
    return gap / (side.upper_lid.size() * width);
  }

  const Eigen::Vector3f* face_;
  const Eigen::Vector3f* neutral_;
};

// Similarity transform that lays the face's rigid points onto the neutral ones.
Eigen::Matrix4f AlignOnRigidPoints(const Eigen::Vector3f* face, const Eigen::Vector3f* neutral) {
  Eigen::Matrix<double, 3, kRigid.size()> from, to;
  for (size_t k = 0; k < kRigid.size(); ++k) {
    from.col(k) = face[kRigid[k]].cast<double>();
    to.col(k) = neutral[kRigid[k]].cast<double>();
  }
  return Eigen::umeyama(from, to, true).cast<float>();
}

// Displacements are taken against nearby points where a person's proportions
// would otherwise show as movement (the chin's place varies by a centimetre
// between faces; the lip gap and the corners' height over the upper lip do not).
void MeasureSide(const Measurer& m, const Side& side, int offset,
                 BlendshapeEstimator::Measurements& out) {
  const float log_opening = m.LogEyeOpening(side);
  out[kEyeBlink + offset] = -log_opening;
  out[kEyeWide + offset] = log_opening;
  out[kEyeSquint + offset] = m.MeanShift(side.lower_lid).y();

  const float brow_outer = m.MeanShift(side.brow_outer).y();
  const float brow_whole = (m.MeanShift(side.brow_inner).y() + brow_outer +
                            m.MeanShift(side.brow_middle).y()) / 3.0f;
  out[kBrowOuterUp + offset] = brow_outer;
  out[kBrowDown + offset] = -brow_whole;
  out[kCheekSquint + offset] = m.MeanShift(side.cheek).y();
  out[kNoseSneer + offset] = m.MeanShift(side.nose_wing).y() - m.Shift(kNoseTip).y();

  const float rise = m.CornerRise(side.mouth_corner);
  const float both_rise =
      kOwnCornerShare * rise + (1.0f - kOwnCornerShare) * m.CornerRise(side.other_mouth_corner);
  const float mouth_widening = 0.5f * (m.Distance(kRightSide.mouth_corner, kLeftSide.mouth_corner) -
                                       m.NeutralDistance(kRightSide.mouth_corner,
                                                         kLeftSide.mouth_corner));
  const float widening = m.Shift(side.mouth_corner).x() * side.outward;
  out[kMouthSmile + offset] = both_rise + kWideningShare * mouth_widening;
  out[kMouthStretch + offset] = kStretchOut * widening - kStretchDown * rise;
  out[kMouthFrown + offset] = -rise;

  const float upper_lift = m.MeanShift(side.upper_lip).y() - m.Shift(kNoseBase).y();
  float gap_gain = 0.0f;
  for (const auto& [upper, lower] : side.lip_gap) {
    gap_gain += (m.Distance(upper, lower) - m.NeutralDistance(upper, lower)) / side.lip_gap.size();
  }
  out[kMouthUpperUp + offset] = upper_lift;
  // What the upper lip's lift does not explain of this side's opening.
  out[kMouthLowerDown + offset] = gap_gain - std::max(upper_lift, 0.0f);
}

void MeasureCentre(const Measurer& m, BlendshapeEstimator::Measurements& out) {
  out[kBrowInnerUp] =
      (m.MeanShift(kRightSide.brow_inner).y() + m.MeanShift(kLeftSide.brow_inner).y()) / 2.0f;

  const Eigen::Vector3f chin = m.MeanShift(kChin);
  const float chin_drop = -chin.y();
  const float gap_gain = m.Distance(kInnerUpperLip, kInnerLowerLip) -
                         m.NeutralDistance(kInnerUpperLip, kInnerLowerLip);
  const float opening = std::max(gap_gain, 0.0f);
  // The lips part as the jaw opens; the chin alone speaks only past the
  // spread that face proportions give it.
  out[kJawOpen] = std::max(gap_gain, chin_drop - kChinProportionSpread);
  // Lips that stay together while the jaw drops.
  out[kMouthClose] = chin_drop - opening;
  out[kJawLeft] = chin.x();
  out[kJawRight] = -chin.x();

  const float lips_sideways = m.MeanShift(kLipCentre).x();
  out[kMouthLeft] = lips_sideways;
  out[kMouthRight] = -lips_sideways;

  // Pucker: narrow and closed; funnel: narrow and open. Both as fractions of
  // the neutral mouth width.
  const int left_corner = kLeftSide.mouth_corner, right_corner = kRightSide.mouth_corner;
  const float neutral_width = m.NeutralDistance(left_corner, right_corner);
  const float narrowing = 1.0f - m.Distance(left_corner, right_corner) / neutral_width;
  out[kMouthPucker] = narrowing - opening / neutral_width;
  out[kMouthFunnel] = std::min(narrowing, gap_gain / neutral_width);
}

// Where the iris centre sits in the eye, in the face's own frame and in eye
// widths from the corners' midpoint (+x the subject's left, +y up). The
// iris has no canonical place, so the affine map that lays the eye
// contour's landmarks (x, y and depth) best onto their canonical places
// carries it over: over an eye's small extent the camera's projection is
// close to affine, and the depth term keeps the lids' curve from bending the
// map as the head pitches. The refined mesh gives the iris the mean depth of
// its eye's contour.
Eigen::Vector2f IrisOffset(const Eigen::Vector3f* face,
                           const std::vector<Eigen::Vector3f>& landmarks, const Side& side) {
  constexpr int kContour = std::tuple_size_v<decltype(side.eye_contour)>;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (int i : side.eye_contour) mean += landmarks[i].cast<double>();
  mean /= kContour;
  // Centred landmark coordinates keep the fit well conditioned.
  Eigen::Matrix<double, kContour, 4> image;
  Eigen::Matrix<double, kContour, 2> canonical;
  for (int k = 0; k < kContour; ++k) {
    const int i = side.eye_contour[k];
    image.row(k) << (landmarks[i].cast<double>() - mean).transpose(), 1.0;
    canonical.row(k) = face[i].head<2>().cast<double>().transpose();
  }
  const Eigen::Matrix<double, 4, 2> affine = image.colPivHouseholderQr().solve(canonical);
  Eigen::RowVector4d iris;
  iris << (landmarks[side.iris_centre].cast<double>() - mean).transpose(), 1.0;
  const Eigen::Vector2f placed = (iris * affine).transpose().cast<float>();
  const Eigen::Vector2f outer = face[side.eye_outer].head<2>();
  const Eigen::Vector2f inner = face[side.eye_inner].head<2>();
  return (placed - 0.5f * (outer + inner)) / (outer - inner).norm();
}

// Both eyes look the same way, so each gaze shape is measured on the mean of
// the two irises' offsets: the eyes' own offsets at a straight look (a
// person's irises may sit towards the ears or the nose by a tenth of the eye's
// width) are mirror images of each other and cancel in the mean, which a
// glance to the side does not.
void MeasureGaze(const Eigen::Vector3f* face, const std::vector<Eigen::Vector3f>& landmarks,
                 BlendshapeEstimator::Measurements& out) {
  if (landmarks.size() < static_cast<size_t>(kWithIrisesLandmarkCount)) {
    // Without the irises gaze is not measured; a NaN scores 0.
    for (int shape : {kEyeLookIn, kEyeLookOut, kEyeLookUp, kEyeLookDown}) {
      out[shape + kLeftOffset] = out[shape + kRightOffset] =
          std::numeric_limits<float>::quiet_NaN();
    }
    return;
  }
  const Eigen::Vector2f gaze =
      0.5f * (IrisOffset(face, landmarks, kLeftSide) + IrisOffset(face, landmarks, kRightSide));
  for (const auto& [side, offset] : {std::pair{&kLeftSide, kLeftOffset},
                                     std::pair{&kRightSide, kRightOffset}}) {
    const float outward = gaze.x() * side->outward;
    out[kEyeLookOut + offset] = outward;
    out[kEyeLookIn + offset] = -outward;
    out[kEyeLookUp + offset] = gaze.y();
    out[kEyeLookDown + offset] = -gaze.y();
  }
}

float ApplyRamp(float measurement, float neutral, float full) {
  const float t = (measurement - neutral) / (full - neutral);
  if (!(t > 0.0f)) return 0.0f;  // also catches NaN
  return std::min(t, 1.0f);
}

int IndexOfName(const std::string& name) {
  for (int i = 0; i < kBlendshapeCount; ++i) {
    if (name == kNames[i]) return i;
  }
  return -1;
}

absl::Status Invalid(const std::string& message) {
  return absl::InvalidArgumentError(absl::StrCat("blendshape calibration: ", message));
}

// `label` names the ramp in messages: "jawOpen", or "jawOpen" "rest".
absl::StatusOr<float> ReadFiniteNumber(const nlohmann::json& entry, const char* key,
                                       const std::string& label) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) {
    return Invalid(absl::StrCat(label, " needs a number \"", key, "\""));
  }
  const double value = it->get<double>();
  if (!std::isfinite(value) || std::fabs(value) > 1e6) {
    return Invalid(absl::StrCat(label, " has an out-of-range \"", key, "\""));
  }
  return static_cast<float>(value);
}

absl::StatusOr<BlendshapeEstimator::Ramp> ReadRamp(const nlohmann::json& entry,
                                                  const std::string& label) {
  if (!entry.is_object()) return Invalid(absl::StrCat(label, " must be an object"));
  absl::StatusOr<float> neutral = ReadFiniteNumber(entry, "neutral", label);
  if (!neutral.ok()) return neutral.status();
  absl::StatusOr<float> full = ReadFiniteNumber(entry, "full", label);
  if (!full.ok()) return full.status();
  if (*neutral == *full) {
    return Invalid(absl::StrCat(label, " has equal \"neutral\" and \"full\""));
  }
  return BlendshapeEstimator::Ramp{*neutral, *full};
}

}  // namespace

const std::array<const char*, kBlendshapeCount>& BlendshapeEstimator::Names() { return kNames; }

bool BlendshapeEstimator::IsEstimated(int index) {
  return index >= 0 && index < kBlendshapeCount && kEstimated[index];
}

absl::StatusOr<BlendshapeEstimator> BlendshapeEstimator::Create(std::string_view calibration_json,
                                                               const FaceGeometry& geometry) {
  const nlohmann::json root = nlohmann::json::parse(calibration_json.begin(),
                                                    calibration_json.end(), nullptr, false);
  if (root.is_discarded()) return Invalid("not valid JSON");
  if (!root.is_object()) return Invalid("the top level must be an object");
  const auto version = root.find("version");
  if (version == root.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return Invalid("\"version\" must be 1");
  }
  const auto shapes = root.find("shapes");
  if (shapes == root.end() || !shapes->is_object()) {
    return Invalid("\"shapes\" must be an object");
  }

  BlendshapeEstimator estimator;
  std::array<bool, kBlendshapeCount> seen{};
  for (const auto& [name, entry] : shapes->items()) {
    const int index = IndexOfName(name);
    if (index < 0) return Invalid(absl::StrCat("unknown shape \"", name, "\""));
    if (!kEstimated[index]) return Invalid(absl::StrCat("\"", name, "\" is not estimated"));
    const std::string label = absl::StrCat("\"", name, "\"");
    absl::StatusOr<Ramp> absolute = ReadRamp(entry, label);
    if (!absolute.ok()) return absolute.status();
    estimator.calibration_[index].absolute = *absolute;
    if (const auto rest = entry.find("rest"); rest != entry.end()) {
      absl::StatusOr<Ramp> from_rest = ReadRamp(*rest, absl::StrCat(label, " \"rest\""));
      if (!from_rest.ok()) return from_rest.status();
      estimator.calibration_[index].from_rest = *from_rest;
    }
    seen[index] = true;
  }
  for (int i = 0; i < kBlendshapeCount; ++i) {
    if (kEstimated[i] && !seen[i]) return Invalid(absl::StrCat("\"", kNames[i], "\" is missing"));
  }
  estimator.neutral_face_ = geometry.canonical_vertices();
  return estimator;
}

BlendshapeEstimator::Scores BlendshapeEstimator::Estimate(
    const FaceGeometry::Estimate& estimate, const std::vector<Eigen::Vector3f>& landmarks) const {
  const std::optional<Measurements> measured = Measure(estimate, landmarks);
  return measured ? Score(*measured) : UnmeasuredScores();
}

BlendshapeEstimator::Scores BlendshapeEstimator::UnmeasuredScores() {
  Scores neutral{};
  neutral[kNeutral] = 1.0f;
  return neutral;
}

bool BlendshapeEstimator::ToCanonicalSpace(const FaceGeometry::Estimate& estimate,
                                           Eigen::Vector3f* face) const {
  const Eigen::Matrix3f scaled_rotation = estimate.pose.topLeftCorner<3, 3>();
  const float scale = scaled_rotation.col(0).norm();
  if (estimate.metric_landmarks.size() < static_cast<size_t>(kMeshLandmarkCount) ||
      !(scale > 0.0f) || !estimate.pose.allFinite()) {
    return false;
  }
  // The pose is s * R | t, so its inverse is R^T / s applied after removing t.
  const Eigen::Matrix3f inverse = scaled_rotation.transpose() / (scale * scale);
  const Eigen::Vector3f translation = estimate.pose.topRightCorner<3, 1>();
  for (int i = 0; i < kMeshLandmarkCount; ++i) {
    face[i] = inverse * (estimate.metric_landmarks[i] - translation);
  }
  const Eigen::Matrix4f alignment = AlignOnRigidPoints(face, neutral_face_.data());
  if (!alignment.allFinite()) return false;
  for (int i = 0; i < kMeshLandmarkCount; ++i) {
    face[i] = (alignment * face[i].homogeneous()).head<3>();
  }
  return true;
}

std::optional<std::vector<Eigen::Vector3f>> BlendshapeEstimator::CanonicalFace(
    const FaceGeometry::Estimate& estimate) const {
  std::vector<Eigen::Vector3f> face(kMeshLandmarkCount);
  if (!ToCanonicalSpace(estimate, face.data())) return std::nullopt;
  return face;
}

std::optional<BlendshapeEstimator::Measurements> BlendshapeEstimator::Measure(
    const FaceGeometry::Estimate& estimate, const std::vector<Eigen::Vector3f>& landmarks) const {
  // On the stack: the per-frame path allocates nothing.
  std::array<Eigen::Vector3f, kMeshLandmarkCount> face;
  if (!ToCanonicalSpace(estimate, face.data())) return std::nullopt;
  Measurements measured{};
  const Measurer measurer(face.data(), neutral_face_.data());
  MeasureSide(measurer, kLeftSide, kLeftOffset, measured);
  MeasureSide(measurer, kRightSide, kRightOffset, measured);
  MeasureCentre(measurer, measured);
  MeasureGaze(face.data(), landmarks, measured);
  return measured;
}

BlendshapeEstimator::Scores BlendshapeEstimator::Score(const Measurements& measured,
                                                      const Measurements* rest_levels) const {
  Scores scores{};
  float strongest = 0.0f;
  for (int i = 0; i < kBlendshapeCount; ++i) {
    if (!kEstimated[i]) continue;
    const ShapeCalibration& shape = calibration_[i];
    if (rest_levels != nullptr && shape.from_rest) {
      scores[i] = ApplyRamp(measured[i] - (*rest_levels)[i], shape.from_rest->neutral,
                            shape.from_rest->full);
    } else {
      scores[i] = ApplyRamp(measured[i], shape.absolute.neutral, shape.absolute.full);
    }
    strongest = std::max(strongest, scores[i]);
  }
  scores[kNeutral] = 1.0f - strongest;
  return scores;
}

}  // namespace face_engine
