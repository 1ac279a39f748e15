// Leads the person through one challenge: a starting pause, the requested
// gestures one after the other, then "you are alive" (or "not alive" once a
// gesture's time limit passes). Takes the detector's load results, starts each
// requested gesture in the detector by its label and follows its completions
// through the trigger callback; reports the verdict and the take-picture
// moments through two callbacks. Per frame it settles the time limits and
// draws the translated instruction and the request's icon on a copy of the
// frame. Takes no lock: callers serialise the frame road and the result road.
// Time is counted on the steady clock, so a step of the wall clock neither ends
// a request nor stretches it. Failures: a missing or unreadable icon means no
// icon; one that is too large, or whose header gives no size, means no icon
// and a line naming it; frames of any size are answered; only the face-square
// overlays throw (std::out_of_range) when their signal map lacks a square key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "gesture_detector.h"
#include "signal_map.h"
#include "translation_manager.h"

class GesturesRequester {
 public:
  enum class DebugLevel : std::int32_t { Quiet = 0, Info = 1, Verbose = 2 };

  // One entry of the challenge list.
  struct GestureRequest {
    std::string gesture_id;
    std::string label;
    double max_time_ms = 0;
    bool is_gesture = false;
    bool take_picture_at_the_end = false;
    std::string icon_path;
    cv::Mat icon;  // 8-bit BGR or BGRA, or empty
  };

  // Milliseconds of a clock that never runs back; the requester's only source
  // of time.
  using Clock = std::function<std::uint64_t()>;

  // Installs the trigger callback in the detector. Neither pointer is owned;
  // both must outlive the requester.
  GesturesRequester(int number_of_gestures, GestureDetector* detector,
                    TranslationManager* translation_manager, DebugLevel debug_level);
  ~GesturesRequester();
  // The detector's trigger callback holds this object's address.
  GesturesRequester(const GesturesRequester&) = delete;
  GesturesRequester& operator=(const GesturesRequester&) = delete;

  // Sequencing.
  void set_gestures_list(const std::vector<GestureDetector::AddResult>& gestures);
  void set_report_alive_callback(std::function<void(bool)> callback);
  void set_ask_to_take_picture_callback(std::function<void()> callback);
  void set_overwrite_text(const std::string& text, bool flag);
  // Settles the time limits; the current entry's text and icon (shared pixels).
  std::pair<std::string, cv::Mat> process_requests();
  void gesture_detected_callback(const std::string& label);
  // now_ms 0 reads the clock.
  void move_to_next_gesture(std::uint64_t now_ms);
  void reset_not_alive();
  void generate_gestures_to_test_list(int number_of_gestures);
  void start_gestures_sequence();
  void cleanup();

  // Drawing. process_image returns a drawn deep copy of the frame; mode 1
  // outlines the face square, mode 2 pixelates outside it.
  cv::Mat process_image(cv::Mat frame, int mode, const SignalMap& signals,
                        const std::string& extra_text);
  static void add_text_to_image(cv::Mat& image, const std::string& text, double percent_of_height,
                                cv::Scalar text_color, cv::Scalar outline_color);
  static std::vector<std::string> split_text(const std::string& text, int max_width,
                                             int font_face, double font_scale, int thickness,
                                             int margin);
  static void add_icon_to_image(cv::Mat& image, const cv::Mat& icon, int x, int y, int width,
                                int height);
  static void draw_square(cv::Mat& image, const SignalMap& signals);
  static cv::Mat pixelate_outside_square(cv::Mat image, const SignalMap& signals);

  // The steady clock in whole milliseconds (the default clock).
  static std::uint64_t steady_clock_millis();
  // Replaces the clock; tests drive the challenge's timing through it.
  void set_clock(Clock clock);

  const std::vector<GestureRequest>& get_requests() const { return requests; }
  std::size_t get_request_index() const { return request_index; }
  const GestureRequest* get_current_request() const { return current_request; }

 private:
  std::uint64_t read_clock() const;

  int number_of_gestures;
  [[maybe_unused]] DebugLevel debug_level;  // kept as given; nothing depends on it
  GestureDetector* detector;
  TranslationManager* translation_manager;
  std::string overwrite_text;
  std::vector<GestureRequest> requests;
  std::vector<GestureDetector::AddResult> gestures_list;
  std::size_t request_index = 0;
  std::uint64_t request_start_ms = 0;
  bool start_pending = false;
  GestureRequest* current_request = nullptr;
  std::function<void(bool)> report_alive_callback;
  std::function<void()> ask_to_take_picture_callback;
  Clock clock;
};
