#include "gestures_requester.h"

#include "data_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr char kNoGestureText[] = "No gesture";
constexpr double kFixedEntryTimeMs = 5000;

// Text drawing settings shared by the instruction and the extra text.
constexpr int kFontFace = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kFontScale = 1.0;
constexpr int kTextThickness = 2;
constexpr int kOutlineThickness = 5;
constexpr int kWrapMargin = 10;
constexpr int kLinePitch = 40;
// A decimal per cent, not 100/12: on 480 rows the first baseline is row 39.
constexpr double kInstructionPercent = 8.3333;
constexpr double kExtraTextPercent = 80.0;
const cv::Scalar kInstructionColor(255, 255, 255, 0);
const cv::Scalar kExtraTextColor(0, 255, 255, 0);
const cv::Scalar kOutlineColor(0, 0, 0, 0);

// The icon's fixed place: top-left corner and size.
constexpr int kIconColumn = 550;
constexpr int kIconRow = 400;
constexpr int kIconSize = 64;
// The widest and highest icon that is decoded; it is drawn at 64 x 64.
constexpr std::int64_t kMaxIconSide = 1024;

const cv::Scalar kSquareColor(0, 255, 0);
constexpr int kSquareThickness = 2;
constexpr int kPixelBlock = 10;
// How far outside the frame a square corner may stand before it is pulled in.
constexpr int kOffFrameMargin = 16;

GesturesRequester::GestureRequest fixed_entry(const char* gesture_id, const char* label) {
  GesturesRequester::GestureRequest entry;
  entry.gesture_id = gesture_id;
  entry.label = label;
  entry.max_time_ms = kFixedEntryTimeMs;
  return entry;
}

// Factor that maps the full range of a depth onto 0..255.
double eight_bit_scale(int depth) {
  switch (depth) {
    case CV_16U:
    case CV_16S:
      return 255.0 / 65535.0;
    case CV_32S:
      return 255.0 / std::numeric_limits<std::int32_t>::max();
    case CV_16F:
    case CV_32F:
    case CV_64F:
      return 255.0;  // floating-point images hold 0..1
    default:
      return 1.0;
  }
}

// The drawing copies 8-bit BGR or BGRA pixels; anything else that a file may
// hold (grey, grey with alpha, 16-bit, float) is brought into that form.
cv::Mat to_drawable_icon(const cv::Mat& icon) {
  if (icon.empty()) return icon;
  const int channels = icon.channels();
  if (icon.depth() == CV_8U && (channels == 3 || channels == 4)) return icon;

  cv::Mat eight_bit;
  if (icon.depth() == CV_8U) {
    eight_bit = icon;
  } else {
    icon.convertTo(eight_bit, CV_8U, eight_bit_scale(icon.depth()));
  }
  if (channels == 3 || channels == 4) return eight_bit;

  cv::Mat drawable;
  if (channels == 1) {
    cv::cvtColor(eight_bit, drawable, cv::COLOR_GRAY2BGR);
  } else if (channels == 2) {
    cv::Mat grey_alpha[2];
    cv::split(eight_bit, grey_alpha);
    const cv::Mat bgra[4] = {grey_alpha[0], grey_alpha[0], grey_alpha[0], grey_alpha[1]};
    cv::merge(bgra, 4, drawable);
  } else {
    drawable.create(eight_bit.size(), CV_8UC4);
    const int first_four[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::mixChannels(&eight_bit, 1, &drawable, 1, first_four, 4);
  }
  return drawable;
}

struct PixelSize {
  std::int64_t width;
  std::int64_t height;
};

std::uint32_t big_endian(const std::string& bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// PNG: the signature, then the IHDR chunk with width and height.
std::optional<PixelSize> png_size(const std::string& bytes) {
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature, 8) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  return PixelSize{big_endian(bytes, 16, 4), big_endian(bytes, 20, 4)};
}

// JPEG: the segments before the first frame header are skipped by their
// lengths; the frame header holds precision, height and width.
std::optional<PixelSize> jpeg_size(const std::string& bytes) {
  const auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (byte(at) != 0xFF) return std::nullopt;
    const unsigned marker = byte(at + 1);
    if (marker == 0xFF) {  // a fill byte before the marker
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the data
    const std::size_t length = big_endian(bytes, at + 2, 2);
    const bool frame_header =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header) {
      if (length < 7 || at + 9 > bytes.size()) return std::nullopt;
      const PixelSize size{big_endian(bytes, at + 7, 2), big_endian(bytes, at + 5, 2)};
      // A height of 0 is given only after the first scan: not a size to go by.
      if (size.height == 0) return std::nullopt;
      return size;
    }
    if (length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

// BMP: the file header, then an info header whose size tells its kind. A
// negative height stands for rows stored top down.
std::optional<PixelSize> bmp_size(const std::string& bytes) {
  if (bytes.size() < 26 || bytes.compare(0, 2, "BM") != 0) return std::nullopt;
  if (little_endian(bytes, 14, 4) == 12) {
    return PixelSize{little_endian(bytes, 18, 2), little_endian(bytes, 20, 2)};
  }
  const auto width = static_cast<std::int32_t>(little_endian(bytes, 18, 4));
  const auto height = static_cast<std::int32_t>(little_endian(bytes, 22, 4));
  return PixelSize{std::abs(std::int64_t{width}), std::abs(std::int64_t{height})};
}

std::optional<PixelSize> size_from_header(const std::string& bytes) {
  if (std::optional<PixelSize> size = png_size(bytes)) return size;
  if (std::optional<PixelSize> size = jpeg_size(bytes)) return size;
  return bmp_size(bytes);
}

// The encoded icon whose size its header gives, within bounds; empty, with a
// line naming the file, for one that could take more memory than an icon
// needs: a file of a few MB may decode to gigabytes.
std::optional<std::string> bounded_icon_file(const std::string& icon_path) {
  std::ifstream stream(icon_path, std::ios::binary);
  if (!stream.is_open()) return std::nullopt;
  std::optional<std::string> bytes = read_at_most(stream, kMaxDataFileBytes);
  if (!bytes) {
    std::cerr << "Icon " << icon_path << " holds more than " << kMaxDataFileBytes
              << " bytes: no icon\n";
    return std::nullopt;
  }
  const std::optional<PixelSize> size = size_from_header(*bytes);
  if (!size) {
    // Files that OpenCV cannot read either were never images: no word.
    if (cv::haveImageReader(icon_path)) {
      std::cerr << "Icon " << icon_path
                << " has no PNG, JPEG or BMP header that gives its size: no icon\n";
    }
    return std::nullopt;
  }
  if (size->width > kMaxIconSide || size->height > kMaxIconSide) {
    std::cerr << "Icon " << icon_path << " is " << size->width << " x " << size->height
              << " pixels, more than " << kMaxIconSide << " on a side: no icon\n";
    return std::nullopt;
  }
  return bytes;
}

// An icon file as drawable pixels; empty when there is no readable image.
cv::Mat read_icon(const std::string& icon_path) {
  if (icon_path.empty()) return cv::Mat();
  std::error_code error;
  // A path whose existence cannot be tested counts as missing; so does
  // anything but a regular file, since reading a FIFO waits for a writer.
  if (!std::filesystem::is_regular_file(icon_path, error) || error) return cv::Mat();
  try {
    const std::optional<std::string> bytes = bounded_icon_file(icon_path);
    if (!bytes) return cv::Mat();
    const cv::Mat encoded(1, static_cast<int>(bytes->size()), CV_8UC1,
                          const_cast<char*>(bytes->data()));
    return to_drawable_icon(cv::imdecode(encoded, cv::IMREAD_UNCHANGED));
  } catch (const std::exception&) {  // cv::Exception, or a read error of the file
    return cv::Mat();
  }
}

GesturesRequester::GestureRequest gesture_entry(const GestureDetector::AddResult& loaded) {
  GesturesRequester::GestureRequest entry;
  entry.gesture_id = loaded.gesture_id;
  entry.label = loaded.label;
  entry.max_time_ms = loaded.total_recommended_max_time;
  entry.is_gesture = true;
  entry.take_picture_at_the_end = loaded.take_picture_at_the_end;
  entry.icon_path = loaded.icon_path;
  entry.icon = read_icon(loaded.icon_path);
  return entry;
}

// Pieces between delimiters, empty ones included: the empty text is one
// empty piece, and a trailing delimiter ends with an empty piece.
std::vector<std::string> split_keeping_empty(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::string::size_type begin = 0;
  for (;;) {
    const std::string::size_type end = text.find(delimiter, begin);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(begin));
      return pieces;
    }
    pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

int text_width(const std::string& text, int font_face, double font_scale, int thickness) {
  return cv::getTextSize(text, font_face, font_scale, thickness, nullptr).width;
}

// Words of an over-wide piece, packed greedily into lines that fit.
void wrap_piece(const std::string& piece, int available_width, int font_face, double font_scale,
                int thickness, std::vector<std::string>& lines) {
  std::string current;
  for (const std::string& word : split_keeping_empty(piece, ' ')) {
    const std::string candidate = current.empty() ? word : current + " " + word;
    if (text_width(candidate, font_face, font_scale, thickness) > available_width) {
      if (!current.empty()) lines.push_back(current);
      current = word;
    } else {
      current = candidate;
    }
  }
  if (!current.empty()) lines.push_back(current);
}

// Truncates toward zero; NaN and products beyond 32 bits are clamped first,
// since casting them to int is undefined.
int to_pixel(double product) {
  if (std::isnan(product)) return 0;
  if (product >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (product <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(product);
}

struct SquareCorners {
  cv::Point top_left;
  cv::Point bottom_right;
};

// A corner far outside the frame draws the same as one just outside it, and
// OpenCV's filled rectangle takes seconds for corners near the 32-bit limits.
cv::Point near_frame(int x, int y, int columns, int rows) {
  return cv::Point(std::clamp(x, -kOffFrameMargin, columns + kOffFrameMargin),
                   std::clamp(y, -kOffFrameMargin, rows + kOffFrameMargin));
}

// All four keys are looked up before anything is drawn; a missing one throws
// std::out_of_range.
SquareCorners square_corners(const cv::Mat& image, const SignalMap& signals) {
  const double top = signals.at("topSquare");
  const double left = signals.at("leftSquare");
  const double right = signals.at("rightSquare");
  const double bottom = signals.at("bottomSquare");
  const int rows = image.rows;
  const int columns = image.cols;
  return {near_frame(to_pixel(columns * left), to_pixel(rows * top), columns, rows),
          near_frame(to_pixel(columns * right), to_pixel(rows * bottom), columns, rows)};
}

}  // namespace

GesturesRequester::GesturesRequester(int number_of_gestures, GestureDetector* detector,
                                     TranslationManager* translation_manager,
                                     DebugLevel debug_level)
    : number_of_gestures(number_of_gestures),
      debug_level(debug_level),
      detector(detector),
      translation_manager(translation_manager),
      clock(&GesturesRequester::steady_clock_millis) {
  detector->set_signal_trigger_callback(
      [this](const std::string& label) { gesture_detected_callback(label); });
}

GesturesRequester::~GesturesRequester() { cleanup(); }

void GesturesRequester::set_gestures_list(
    const std::vector<GestureDetector::AddResult>& gestures) {
  gestures_list = gestures;
  generate_gestures_to_test_list(number_of_gestures);
  start_gestures_sequence();
}

void GesturesRequester::set_report_alive_callback(std::function<void(bool)> callback) {
  report_alive_callback = std::move(callback);
}

void GesturesRequester::set_ask_to_take_picture_callback(std::function<void()> callback) {
  ask_to_take_picture_callback = std::move(callback);
}

void GesturesRequester::set_overwrite_text(const std::string& text, bool /*flag*/) {
  overwrite_text = text;
}

std::pair<std::string, cv::Mat> GesturesRequester::process_requests() {
  if (start_pending) {
    request_start_ms = read_clock();
    start_pending = false;
  }
  if (current_request != nullptr && request_index != 0) {
    const std::uint64_t now = read_clock();
    // A reading behind the entry's start (a clock that ran back, which the
    // steady clock never does) counts as no time passed, not as an enormous
    // unsigned difference that would end the entry at once; the start moves
    // to the reading, so the limit counts on from there.
    if (now < request_start_ms) request_start_ms = now;
    const std::uint64_t elapsed_ms = now - request_start_ms;
    if (static_cast<double>(elapsed_ms) >= current_request->max_time_ms) {
      if (current_request->is_gesture) {
        reset_not_alive();
      } else {
        move_to_next_gesture(now);
      }
    }
  }
  if (current_request == nullptr) return {kNoGestureText, cv::Mat()};
  return {translation_manager->translate("gestures." + current_request->gesture_id + ".label"),
          current_request->icon};
}

void GesturesRequester::gesture_detected_callback(const std::string& label) {
  std::cout << "Gesture Detected:" << label << std::endl;
  move_to_next_gesture(0);
}

void GesturesRequester::move_to_next_gesture(std::uint64_t now_ms) {
  // Nothing has begun, the verdict is not alive, or the list is gone.
  if (request_index == 0 || current_request == nullptr) return;
  // You-are-alive is the last entry and stays current for good.
  if (request_index + 1 >= requests.size()) return;
  if (now_ms == 0) now_ms = read_clock();

  if (current_request->take_picture_at_the_end && ask_to_take_picture_callback) {
    ask_to_take_picture_callback();
  }
  // Leaving the entry just before you-are-alive: the last gesture is done.
  if (request_index + 2 == requests.size() && report_alive_callback) {
    report_alive_callback(true);
  }
  ++request_index;
  current_request = &requests[request_index];
  request_start_ms = now_ms;
  if (current_request->is_gesture) detector->start_by_label(current_request->label);
}

void GesturesRequester::reset_not_alive() {
  request_index = 0;
  current_request = requests.empty() ? nullptr : &requests.front();
  if (report_alive_callback) report_alive_callback(false);
}

void GesturesRequester::generate_gestures_to_test_list(int number_of_gestures) {
  current_request = nullptr;  // it would point into the list being replaced
  requests.clear();
  requests.push_back(fixed_entry("notAlive", "Not Alive"));
  requests.push_back(fixed_entry("starting", "Starting"));

  // Selection sampling keeps the chosen results in load order. A negative
  // count would make std::sample run past the end, so it takes none.
  std::random_device device;
  std::mt19937 generator(device());
  std::vector<GestureDetector::AddResult> chosen;
  std::sample(gestures_list.begin(), gestures_list.end(), std::back_inserter(chosen),
              std::max(number_of_gestures, 0), generator);
  for (const GestureDetector::AddResult& loaded : chosen) {
    requests.push_back(gesture_entry(loaded));
  }

  requests.push_back(fixed_entry("youarealive", "You Are Alive"));
}

void GesturesRequester::start_gestures_sequence() {
  request_index = 1;
  current_request = requests.size() > 1 ? &requests[1] : nullptr;
  start_pending = true;
}

void GesturesRequester::cleanup() {
  requests.clear();
  gestures_list.clear();
  current_request = nullptr;
}

std::uint64_t GesturesRequester::steady_clock_millis() {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

void GesturesRequester::set_clock(Clock new_clock) {
  clock = new_clock ? std::move(new_clock) : Clock(&GesturesRequester::steady_clock_millis);
}

std::uint64_t GesturesRequester::read_clock() const { return clock(); }

cv::Mat GesturesRequester::process_image(cv::Mat frame, int mode, const SignalMap& signals,
                                         const std::string& extra_text) {
  cv::Mat working = frame.clone();
  if (!signals.empty()) {
    if (mode == 1) {
      draw_square(working, signals);
    } else if (mode == 2) {
      working = pixelate_outside_square(working, signals);
    }
  }

  std::pair<std::string, cv::Mat> request = process_requests();
  const std::string& text = overwrite_text.empty() ? request.first : overwrite_text;
  // An empty frame is answered as it came; the time limits are settled all the same.
  if (working.empty()) return working;

  add_text_to_image(working, text, kInstructionPercent, kInstructionColor, kOutlineColor);
  if (!request.second.empty()) {
    add_icon_to_image(working, request.second, kIconColumn, kIconRow, kIconSize, kIconSize);
  }
  if (!extra_text.empty()) {
    add_text_to_image(working, extra_text, kExtraTextPercent, kExtraTextColor, kOutlineColor);
  }
  return working;
}

void GesturesRequester::add_text_to_image(cv::Mat& image, const std::string& text,
                                          double percent_of_height, cv::Scalar text_color,
                                          cv::Scalar outline_color) {
  if (image.empty()) return;
  const std::vector<std::string> lines =
      split_text(text, image.cols, kFontFace, kFontScale, kTextThickness, kWrapMargin);
  const int first_baseline = static_cast<int>(image.rows * percent_of_height / 100.0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int width = text_width(lines[i], kFontFace, kFontScale, kTextThickness);
    // Negative for a line wider than the image: it is clipped on both sides.
    const cv::Point origin((image.cols - width) / 2,
                           first_baseline + kLinePitch * static_cast<int>(i));
    cv::putText(image, lines[i], origin, kFontFace, kFontScale, outline_color, kOutlineThickness,
                cv::LINE_AA, false);
    cv::putText(image, lines[i], origin, kFontFace, kFontScale, text_color, kTextThickness,
                cv::LINE_AA, false);
  }
}

std::vector<std::string> GesturesRequester::split_text(const std::string& text, int max_width,
                                                       int font_face, double font_scale,
                                                       int thickness, int margin) {
  const int available_width = max_width - 2 * margin;
  std::vector<std::string> lines;
  for (const std::string& piece : split_keeping_empty(text, '\n')) {
    if (text_width(piece, font_face, font_scale, thickness) <= available_width) {
      lines.push_back(piece);
    } else {
      wrap_piece(piece, available_width, font_face, font_scale, thickness, lines);
    }
  }
  return lines;
}

void GesturesRequester::add_icon_to_image(cv::Mat& image, const cv::Mat& icon, int x, int y,
                                          int width, int height) {
  if (icon.empty() || image.empty() || width <= 0 || height <= 0) return;
  // Only the part of the icon's place that lies inside the image is drawn.
  const cv::Rect place(x, y, width, height);
  const cv::Rect visible = place & cv::Rect(0, 0, image.cols, image.rows);
  if (visible.empty()) return;

  cv::Mat scaled;
  cv::resize(to_drawable_icon(icon), scaled, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  const cv::Mat visible_icon = scaled(visible - place.tl());
  cv::Mat region = image(visible);
  if (visible_icon.channels() == 4) {
    // Alpha is a mask, not a blend: any non-zero alpha copies the pixel in full.
    cv::Mat bgra[4];
    cv::split(visible_icon, bgra);
    cv::Mat bgr;
    cv::merge(bgra, 3, bgr);
    bgr.copyTo(region, bgra[3]);
  } else {
    visible_icon.copyTo(region);
  }
}

void GesturesRequester::draw_square(cv::Mat& image, const SignalMap& signals) {
  const SquareCorners corners = square_corners(image, signals);
  if (image.empty()) return;
  cv::rectangle(image, corners.top_left, corners.bottom_right, kSquareColor, kSquareThickness,
                cv::LINE_8, 0);
}

cv::Mat GesturesRequester::pixelate_outside_square(cv::Mat image, const SignalMap& signals) {
  const SquareCorners corners = square_corners(image, signals);
  // Too small to reduce by the block size in one direction: nothing to pixelate.
  if (image.rows < kPixelBlock || image.cols < kPixelBlock) return image.clone();

  cv::Mat inside = cv::Mat::zeros(image.size(), CV_8UC1);
  cv::rectangle(inside, corners.top_left, corners.bottom_right, cv::Scalar(255), cv::FILLED,
                cv::LINE_8, 0);
  cv::Mat reduced;
  cv::resize(image, reduced, cv::Size(image.cols / kPixelBlock, image.rows / kPixelBlock), 0, 0,
             cv::INTER_LINEAR);
  cv::Mat result;
  cv::resize(reduced, result, image.size(), 0, 0, cv::INTER_NEAREST);
  image.copyTo(result, inside);
  return result;
}
