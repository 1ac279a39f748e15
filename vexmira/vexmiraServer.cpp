#include "vexmiraServer.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <malloc.h>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "face_processor.h"
#include "gesture.h"
#include "gesture_detector.h"
#include "gestures_requester.h"
#include "landmarker/blendshapes.h"
#include "landmarker/face_landmarker.h"
#include "signal_map.h"
#include "translation_manager.h"
#include "unix_socket_server.h"

namespace {

// Every frame allocates a few frame-sized buffers (receive buffer, the RGB
// copy for the landmarker, the drawn reply). Above glibc's default threshold
// each one is a fresh mmap whose pages fault in and are unmapped again, which
// costs several milliseconds a frame on virtual machines. Keeping them in the
// heap lets the next frame reuse the same pages.
constexpr int kFrameBufferMmapThreshold = 32 << 20;
constexpr int kHeapTrimThreshold = 128 << 20;

void keep_frame_buffers_in_the_heap() {
  mallopt(M_MMAP_THRESHOLD, kFrameBufferMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
}

// A write to a closed pipe raises SIGPIPE, whose default action ends the
// process: a log reader that went away (a restarted collector, `| head`)
// would take the service with it. Ignored, the write fails with EPIPE and
// the stream's next writes are dropped; serving goes on.
void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void prepare_process() {
  ignore_broken_pipes();
  // Progress lines reach a log or a pipe as they happen, not when a buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  keep_frame_buffers_in_the_heap();
}

constexpr const char kUsageTail[] =
    " <model_path> <gestures_folder_path> <language> <socket_path> <num_gestures>\n";

struct Arguments {
  std::string model_path;
  std::string gestures_folder_path;
  std::string language;
  std::string socket_path;
  int num_gestures = 0;
};

// Empty, after its line on standard error, when the command line is not usable.
std::optional<Arguments> read_arguments(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "Usage: " << (argc > 0 ? argv[0] : "vexmiraServer") << kUsageTail;
    return std::nullopt;
  }
  Arguments arguments{argv[1], argv[2], argv[3], argv[4]};
  const std::optional<int> requested = parse_gesture_count(argv[5]);
  if (!requested) {
    std::cerr << "Invalid number of gestures: " << argv[5]
              << " (expected a whole number from 0 to 2147483647)\n";
    return std::nullopt;
  }
  arguments.num_gestures = *requested;
  return arguments;
}

bool reply_state_is_empty(const nlohmann::json& reply_state) {
  return reply_state.is_null() || reply_state.empty();
}

std::string serialise_reply_state(const nlohmann::json& reply_state) {
  return reply_state.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Objects lose their keys and stay objects; null stays null.
void empty_reply_state(nlohmann::json& reply_state) {
  if (reply_state.is_object()) reply_state.clear();
}

// Every entry of the folder whose name ends in exactly ".json". Throws
// std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::string> list_gesture_candidates(const std::string& folder) {
  std::vector<std::string> candidates;
  std::filesystem::directory_iterator it(folder);
  const std::filesystem::directory_iterator end;
  while (it != end) {
    const std::filesystem::path& path = it->path();
    if (path.filename().extension() == ".json") candidates.push_back(path.string());
    std::error_code error;
    it.increment(error);
    if (error) throw std::filesystem::filesystem_error("cannot read the folder's entries", folder, error);
  }
  return candidates;
}

std::vector<std::string> shuffled_and_cut(std::vector<std::string> candidates, int count) {
  std::random_device device;
  std::mt19937 generator(device());
  std::shuffle(candidates.begin(), candidates.end(), generator);
  candidates.resize(static_cast<std::size_t>(count));
  return candidates;
}

// The gesture files to load, in the order of their requests; empty, after its
// lines on standard error, when the folder cannot give `count` of them.
std::optional<std::vector<std::string>> choose_gesture_files(const std::string& folder, int count) {
  std::vector<std::string> candidates;
  try {
    candidates = list_gesture_candidates(folder);
  } catch (const std::filesystem::filesystem_error& error) {
    std::cerr << "Error accessing the gestures folder: " << error.what() << "\n";
    return std::nullopt;
  }
  if (candidates.empty()) {
    std::cerr << "No gesture JSON files found in the specified folder. Exiting application.\n"
              << "The gestures folder " << folder
              << " holds no entry whose name ends in \".json\"\n";
    return std::nullopt;
  }
  if (static_cast<std::size_t>(count) > candidates.size()) {
    std::cerr << "Requested number of gestures exceeds available gestures. Exiting application.\n"
              << count << " gestures were requested; the gestures folder " << folder << " holds "
              << candidates.size() << " gesture file" << (candidates.size() == 1 ? "" : "s")
              << "\n";
    return std::nullopt;
  }
  return shuffled_and_cut(std::move(candidates), count);
}

// Loads each file; a file that loads but whose gesture could never be
// completed is reported and skipped like one that does not load.
std::vector<GestureDetector::AddResult> load_gestures(GestureDetector& detector,
                                                      const std::vector<std::string>& files) {
  std::vector<GestureDetector::AddResult> loaded;
  for (const std::string& file : files) {
    GestureDetector::AddResult result = detector.add_gesture_from_file(file);
    if (result.success) {
      const std::string flaw = why_gesture_cannot_complete(*detector.get_gestures().back());
      if (flaw.empty()) {
        std::cout << "Loaded gesture: " << result.label << " (ID: " << result.gesture_id << ")\n";
        loaded.push_back(std::move(result));
        continue;
      }
      std::cerr << "Gesture cannot be completed: " << flaw << ": " << file << "\n";
    }
    std::cerr << "Failed to load gesture from file: " << file << "\n";
  }
  return loaded;
}

std::unique_ptr<FaceProcessor> make_face_processor(const std::string& model_path) {
  try {
    return std::make_unique<FaceProcessor>(model_path);
  } catch (const std::runtime_error& error) {
    std::cerr << error.what() << "\n";
    std::error_code ignored;
    if (!std::filesystem::exists(model_path, ignored)) {
      std::cerr << "No model file at " << model_path
                << ": tools/setup.sh builds the face model bundle, models/face_landmarker.task\n";
    }
    return nullptr;
  }
}

// Keys of the undelivered state that the reply state does not hold again.
void restore_undelivered_state(nlohmann::json& reply_state, const nlohmann::json& undelivered) {
  for (const auto& [key, value] : undelivered.items()) {
    if (!reply_state.contains(key)) reply_state[key] = value;
  }
}

// Builds the socket server on the handler, starts it and serves; returns
// only when start-up fails or the server can no longer accept.
int serve(const std::string& socket_path, GesturesRequester& requester,
          FaceProcessor& face_processor, nlohmann::json& reply_state, std::mutex& lock) {
  UnixSocketServer server(socket_path,
                          make_frame_handler(requester, face_processor, reply_state, lock));
  server.set_undelivered_state_handler(make_undelivered_state_handler(reply_state, lock));
  server.set_largest_frame_side(
      static_cast<std::uint32_t>(mediapipe::tasks::vision::face_landmarker::kMaxImageSide));
  if (!server.start()) {
    std::cerr << "Failed to start UnixSocketServer.\n";
    return 1;
  }
  std::cout << "UnixSocketServer started at path: " << socket_path
            << ". Waiting for connection from Python client...\n";
  server.run();
  // run() returns only when the listening socket can no longer accept: the
  // service is dead, and whatever supervises it must learn so.
  std::cerr << "UnixSocketServer stopped accepting connections. Exiting application.\n";
  return 1;
}

// From the loaded gestures on: the translations, the requester and the face
// processor wired to the reply state and the service lock, then serving.
int wire_and_serve(const Arguments& arguments, GestureDetector& detector,
                   const std::vector<GestureDetector::AddResult>& load_results,
                   nlohmann::json& reply_state, std::mutex& lock) {
  const std::string locales_folder = arguments.gestures_folder_path + "/locales";
  TranslationManager translation_manager(arguments.language, locales_folder);

  GesturesRequester requester(static_cast<int>(load_results.size()), &detector,
                              &translation_manager, GesturesRequester::DebugLevel::Info);
  requester.set_gestures_list(load_results);
  requester.set_ask_to_take_picture_callback(make_ask_to_take_picture_callback(reply_state));
  requester.set_report_alive_callback(make_report_alive_callback(reply_state));

  const std::unique_ptr<FaceProcessor> face_processor = make_face_processor(arguments.model_path);
  if (!face_processor) return 1;
  face_processor->SetDoProcessImage(true);
  face_processor->SetCallback(make_face_signals_callback(detector, lock));

  return serve(arguments.socket_path, requester, *face_processor, reply_state, lock);
}

}  // namespace

std::optional<int> parse_gesture_count(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
    value = value * 10 + (text[pos] - '0');
    if (value > kMax + 1) return std::nullopt;  // stop before the accumulator can overflow
  }
  if (negative) value = -value;
  if (value < 0 || value > kMax) return std::nullopt;
  return static_cast<int>(value);
}

std::string why_gesture_cannot_complete(const Gesture& gesture) {
  if (gesture.get_sequence().empty()) return "it has no steps";
  const std::optional<std::string> key = gesture.get_signal_key();
  if (!key) return "it names no signal_key";
  const auto& names = face_engine::BlendshapeEstimator::Names();
  if (std::find(names.begin(), names.end(), *key) == names.end()) {
    return "its signal_key \"" + *key + "\" is not one of the face landmarker's " +
           std::to_string(names.size()) + " blendshape names";
  }
  return {};
}

AskToTakePictureCallback make_ask_to_take_picture_callback(nlohmann::json& reply_state) {
  return [&reply_state]() {
    std::cout << "[Callback] Ask to take picture triggered.\n";
    reply_state["takeAPicture"] = true;
  };
}

ReportAliveCallback make_report_alive_callback(nlohmann::json& reply_state) {
  return [&reply_state](bool alive) {
    std::cout << "[Callback] GesturesRequester is " << (alive ? "alive" : "not alive") << ".\n";
    reply_state["reportAlive"] = alive;
  };
}

std::string take_state_text(nlohmann::json& reply_state) {
  std::string state_text;
  if (!reply_state_is_empty(reply_state)) state_text = serialise_reply_state(reply_state);
  empty_reply_state(reply_state);
  return state_text;
}

FaceSignalsCallback make_face_signals_callback(GestureDetector& detector, std::mutex& lock) {
  return [&detector, &lock](const std::map<std::string, float>& blendshapes,
                            const std::map<std::string, float>& /*extras*/) {
    std::lock_guard<std::mutex> guard(lock);
    SignalMap signals;
    signals.reserve(blendshapes.size());
    for (const auto& [name, score] : blendshapes) signals.emplace(name, static_cast<double>(score));
    detector.process_signals(signals);
  };
}

FrameHandler make_frame_handler(GesturesRequester& requester, FaceProcessor& face_processor,
                                nlohmann::json& reply_state, std::mutex& lock) {
  return [&requester, &face_processor, &reply_state, &lock](const cv::Mat& frame) {
    try {
      face_processor.ProcessImage(frame);
    } catch (const std::exception& error) {
      std::cerr << "Frame not submitted to the face landmarker: " << error.what() << "\n";
    }

    std::lock_guard<std::mutex> guard(lock);
    cv::Mat reply;
    try {
      reply = requester.process_image(frame, 0, SignalMap{}, "");
    } catch (const std::exception& error) {
      // The challenge has been settled or not; either way the client gets its
      // frame back (the receive buffer outlives the reply, so no copy is
      // needed), and the state below goes out exactly once.
      std::cerr << "Frame answered without annotation: " << error.what() << "\n";
      reply = frame;
    }
    return std::make_pair(reply, take_state_text(reply_state));
  };
}

UndeliveredStateHandler make_undelivered_state_handler(nlohmann::json& reply_state,
                                                       std::mutex& lock) {
  return [&reply_state, &lock](const std::string& state_text) {
    const nlohmann::json undelivered =
        nlohmann::json::parse(state_text, nullptr, /*allow_exceptions=*/false);
    if (!undelivered.is_object()) {
      std::cerr << "Undelivered state is no JSON object and is dropped: " << state_text << "\n";
      return;
    }
    std::lock_guard<std::mutex> guard(lock);
    restore_undelivered_state(reply_state, undelivered);
  };
}

int run_vexmira_server(int argc, char** argv) {
  prepare_process();
  const std::optional<Arguments> arguments = read_arguments(argc, argv);
  if (!arguments) return 1;

  std::cout << "Starting Vexmira Server...\n";

  nlohmann::json reply_state;
  std::mutex service_lock;

  const std::optional<std::vector<std::string>> chosen =
      choose_gesture_files(arguments->gestures_folder_path, arguments->num_gestures);
  if (!chosen) return 1;

  GestureDetector detector;
  const std::vector<GestureDetector::AddResult> load_results = load_gestures(detector, *chosen);
  if (load_results.empty()) {
    std::cerr << "No gestures loaded. Exiting application.\n";
    if (arguments->num_gestures == 0) {
      std::cerr << "num_gestures is 0: ask for at least 1 gesture\n";
    }
    return 1;
  }

  return wire_and_serve(*arguments, detector, load_results, reply_state, service_lock);
}

int run_with_last_resort_handler(const std::function<int()>& program) {
  try {
    return program();
  } catch (const std::exception& error) {
    std::cerr << "Unexpected error, exiting application: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "Unexpected error of unknown type, exiting application\n";
  }
  return 1;
}

// Built without main() for the entry's unit tests.
#ifndef VEXMIRA_ENTRY_WITHOUT_MAIN
int main(int argc, char** argv) {
  return run_with_last_resort_handler([argc, argv] { return run_vexmira_server(argc, argv); });
}
#endif
