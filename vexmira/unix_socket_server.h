// The frame service's listener: a Unix-domain stream socket at a given path,
// serving one client at a time on the calling thread. Each frame message from
// the client (an image of raw BGR pixels) goes to the frame handler; its answer
// goes back as a state message (when the handler returned a text) and a frame
// message with the reply image. Start-up failures make start() return false
// with a line on standard error; a message that cannot be read, refused,
// handled or answered, and a client that stalls, end only that client's
// connection.
#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

// The wire format, apart from the socket I/O. Every message opens with a
// one-byte function ID; integers are unsigned 32-bit big-endian.
//   FrameMessage (both ways): 1, frame size, rows, columns, frame size pixel bytes
//   StateMessage (service to client): 2, text length, text
namespace frame_protocol {

constexpr std::uint8_t kFrameMessageId = 1;
constexpr std::uint8_t kStateMessageId = 2;
constexpr std::size_t kFieldBytes = 4;
// Frame size, rows and columns, the fields after the function ID.
constexpr std::size_t kFrameFieldsBytes = 3 * kFieldBytes;
constexpr std::size_t kFrameHeaderBytes = 1 + kFrameFieldsBytes;
constexpr std::size_t kBytesPerPixel = 3;
// No limit on a side beyond what cv::Mat can hold.
constexpr std::uint32_t kAnySide = INT_MAX;

struct FrameHeader {
  std::uint32_t frame_size = 0;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
};

// What the reader does with the pixel block of a checked header: keep
// image_bytes as the image, read and drop surplus_bytes; or, when not
// accepted, end the connection with `refusal` before reading any pixel.
struct FrameLayout {
  bool accepted = false;
  std::string refusal;
  // The image's shape; 0 x 0 for an empty frame whose other dimension does
  // not fit an int.
  int rows = 0;
  int cols = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t surplus_bytes = 0;
};

std::uint32_t decode_u32(const std::uint8_t* bytes);
void encode_u32(std::uint32_t value, std::uint8_t* bytes);

// `fields` holds the kFrameFieldsBytes bytes that follow the function ID.
FrameHeader decode_frame_fields(const std::uint8_t* fields);
// Refuses a block smaller than the image and, for a frame that is not empty,
// a side above `largest_side` and a row of more than INT_MAX bytes.
FrameLayout check_frame_header(const FrameHeader& header, std::uint32_t largest_side = kAnySide);

std::array<std::uint8_t, kFrameHeaderBytes> encode_frame_header(const FrameHeader& header);
// The whole state message; the text must be shorter than 4 GiB.
std::string encode_state_message(const std::string& text);

}  // namespace frame_protocol

class UnixSocketServer {
 public:
  // Takes the received frame, returns the reply image (continuous 8-bit BGR,
  // or empty) and the state text (empty when there is no state to send). The
  // frame wraps the receive buffer, which lives until the reply is written, so
  // the handler may return the frame itself. An exception it throws ends the
  // connection.
  using FrameHandler = std::function<std::pair<cv::Mat, std::string>(const cv::Mat&)>;
  // Takes the state text of an answer that could not be written whole (the
  // client went away or stalled before it, or the reply could not be sent),
  // so that the state can go out with a later answer instead of being lost.
  using UndeliveredStateHandler = std::function<void(const std::string&)>;
  // A client is stalled when, for this long, less than kProgressUnitBytes (or
  // the rest of what is awaited, when less) has moved in either direction.
  static constexpr std::chrono::milliseconds kDefaultIdleLimit{5000};
  static constexpr std::size_t kProgressUnitBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};

  UnixSocketServer(const std::string& socket_path, FrameHandler handler);
  ~UnixSocketServer();
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  // Creates the socket, removes a socket file left at the path by an earlier
  // run, binds and listens. Refuses a path that the address cannot hold and a
  // path where anything other than a socket stands.
  bool start();
  // Serves clients one after the other; returns at once when start() has not
  // succeeded, and when the listening socket can no longer accept. While
  // accept fails for want of descriptors or memory, it pauses between tries
  // and reports the failure once.
  void run();
  // Reads one message from the client and answers a frame message. True to
  // go on with this client, false to end its connection.
  bool processClient(int client_fd);
  // Without one, the state of an answer that could not be written is dropped.
  void set_undelivered_state_handler(UndeliveredStateHandler handler);
  // Frames with a side above this are refused before any pixel is read.
  void set_largest_frame_side(std::uint32_t side);
  void set_idle_limit(std::chrono::milliseconds limit);
  // Replaces the pause between failed accepts (kAcceptRetryPause); a seam for
  // tests.
  void set_accept_retry_pause(std::function<void()> pause);

 private:
  struct ReceivedFrame;

  bool remove_stale_socket() const;
  void close_server_socket();
  void serve_client(int client_fd);
  bool read_function_id(int client_fd, std::uint8_t& function_id) const;
  bool read_frame(int client_fd, ReceivedFrame& frame) const;
  bool answer_frame(int client_fd, const ReceivedFrame& frame);
  bool write_reply(int client_fd, const cv::Mat& reply, const std::string& text) const;

  std::string socket_path;
  FrameHandler handler;
  int server_fd;
  UndeliveredStateHandler undelivered_state_handler;
  std::uint32_t largest_frame_side = frame_protocol::kAnySide;
  std::chrono::milliseconds idle_limit = kDefaultIdleLimit;
  std::function<void()> accept_retry_pause;
};
