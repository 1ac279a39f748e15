// The service's program entry: reads the command line, picks the gesture files
// at random, builds every long-lived component and wires them together with
// five callbacks around one reply state and one service lock, then serves
// clients on the Unix-domain socket for the life of the process. Every
// start-up failure ends the process with a one-line message (and, where the
// way out is not plain, a line naming it) and status 1.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

class FaceProcessor;
class Gesture;
class GestureDetector;
class GesturesRequester;

using AskToTakePictureCallback = std::function<void()>;
using ReportAliveCallback = std::function<void(bool)>;
using FaceSignalsCallback = std::function<void(const std::map<std::string, float>&,
                                               const std::map<std::string, float>&)>;
using FrameHandler = std::function<std::pair<cv::Mat, std::string>(const cv::Mat&)>;
using UndeliveredStateHandler = std::function<void(const std::string&)>;

// Reads the requested gesture count: leading blanks and one sign allowed,
// anything after the digits ignored. Empty when there is no digit, the value
// does not fit a 32-bit signed integer, or it is negative.
std::optional<int> parse_gesture_count(const std::string& text);

// Why a loaded gesture can never be completed, or empty when it can: only the
// face landmarker's blendshape scores reach the gestures, by name, so a
// gesture needs a step and a signal key that is one of those names.
std::string why_gesture_cannot_complete(const Gesture& gesture);

// The callbacks that write the reply state. They run with the service lock
// already held by their caller.
AskToTakePictureCallback make_ask_to_take_picture_callback(nlohmann::json& reply_state);
ReportAliveCallback make_report_alive_callback(nlohmann::json& reply_state);

// The compact JSON of the reply state, or empty when it holds no key; the
// state is emptied either way (an object stays an object). Called under the
// service lock.
std::string take_state_text(nlohmann::json& reply_state);

// Hands every map of blendshape scores to the detector, under the service lock.
FaceSignalsCallback make_face_signals_callback(GestureDetector& detector, std::mutex& lock);

// Submits the frame to the face processor, then, under the service lock,
// settles the challenge, draws the reply image and takes the state text out of
// the reply state. A frame that cannot be drawn is answered unannotated.
FrameHandler make_frame_handler(GesturesRequester& requester, FaceProcessor& face_processor,
                                nlohmann::json& reply_state, std::mutex& lock);

// Puts the state of an answer that did not reach its client back into the
// reply state, under the service lock, so that the next answer to whichever
// client comes next carries it. Keys written since the answer was composed
// are newer and keep their values.
UndeliveredStateHandler make_undelivered_state_handler(nlohmann::json& reply_state,
                                                       std::mutex& lock);

// The whole program: start-up, then serving. Returns the exit status: 1 for a
// failed start-up, and for a server that can no longer accept connections.
int run_vexmira_server(int argc, char** argv);

// Runs the program and returns its status; an exception that escapes it is
// reported in one line on standard error and gives status 1.
int run_with_last_resort_handler(const std::function<int()>& program);
