#include "unix_socket_server.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace frame_protocol {

std::uint32_t decode_u32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

void encode_u32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

FrameHeader decode_frame_fields(const std::uint8_t* fields) {
  FrameHeader header;
  header.frame_size = decode_u32(fields);
  header.rows = decode_u32(fields + kFieldBytes);
  header.cols = decode_u32(fields + 2 * kFieldBytes);
  return header;
}

namespace {

std::string shape_text(const FrameHeader& header) {
  return std::to_string(header.rows) + " x " + std::to_string(header.cols);
}

bool fits_int(std::uint32_t value) { return value <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

FrameLayout check_frame_header(const FrameHeader& header, std::uint32_t largest_side) {
  FrameLayout layout;
  const bool empty = header.rows == 0 || header.cols == 0;
  // cv::Mat holds int dimensions. Checked first, it also keeps the product
  // below in range: two factors under 2^31 and 3 stay under 2^64.
  if (!empty && (!fits_int(header.rows) || !fits_int(header.cols))) {
    layout.refusal = "Refusing a frame of " + shape_text(header) +
                     " pixels: a dimension above 2147483647 cannot be an image";
    return layout;
  }
  const std::uint64_t image_bytes =
      std::uint64_t{header.rows} * std::uint64_t{header.cols} * kBytesPerPixel;
  if (header.frame_size < image_bytes) {
    layout.refusal = "Refusing a frame of " + shape_text(header) + " pixels: frame size " +
                     std::to_string(header.frame_size) + " is smaller than " +
                     std::to_string(image_bytes);
    return layout;
  }
  if (!empty && (header.rows > largest_side || header.cols > largest_side)) {
    layout.refusal = "Refusing a frame of " + shape_text(header) +
                     " pixels: the service takes at most " + std::to_string(largest_side) +
                     " on a side";
    return layout;
  }
  // Image code steps from row to row with an int.
  const std::uint64_t row_bytes = std::uint64_t{header.cols} * kBytesPerPixel;
  if (!empty && row_bytes > static_cast<std::uint64_t>(INT_MAX)) {
    layout.refusal = "Refusing a frame of " + shape_text(header) + " pixels: a row of " +
                     std::to_string(row_bytes) + " bytes is more than 2147483647";
    return layout;
  }
  layout.accepted = true;
  // An empty frame keeps its shape when cv::Mat can hold it.
  const bool shape_fits = fits_int(header.rows) && fits_int(header.cols);
  layout.rows = shape_fits ? static_cast<int>(header.rows) : 0;
  layout.cols = shape_fits ? static_cast<int>(header.cols) : 0;
  layout.image_bytes = image_bytes;
  layout.surplus_bytes = header.frame_size - image_bytes;
  return layout;
}

std::array<std::uint8_t, kFrameHeaderBytes> encode_frame_header(const FrameHeader& header) {
  std::array<std::uint8_t, kFrameHeaderBytes> bytes{};
  bytes[0] = kFrameMessageId;
  encode_u32(header.frame_size, &bytes[1]);
  encode_u32(header.rows, &bytes[1 + kFieldBytes]);
  encode_u32(header.cols, &bytes[1 + 2 * kFieldBytes]);
  return bytes;
}

std::string encode_state_message(const std::string& text) {
  std::string message(1 + kFieldBytes, '\0');
  message[0] = static_cast<char>(kStateMessageId);
  std::uint8_t length[kFieldBytes];
  encode_u32(static_cast<std::uint32_t>(text.size()), length);
  std::memcpy(&message[1], length, kFieldBytes);
  return message + text;
}

}  // namespace frame_protocol

namespace {

using namespace frame_protocol;
using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 5;
constexpr std::size_t kUnitBytes = UnixSocketServer::kProgressUnitBytes;

// How a transfer of one or more progress units ended.
enum class Transfer { kComplete, kEnded, kStalled };

// Waits until the descriptor is ready for `events` or the deadline passes.
// kEnded when poll itself fails.
Transfer wait_until_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Transfer::kStalled;
    pollfd watch{fd, events, 0};
    const int timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    const int ready = poll(&watch, 1, timeout_ms);
    if (ready > 0) return Transfer::kComplete;
    if (ready == 0) return Transfer::kStalled;
    if (errno != EINTR) return Transfer::kEnded;
  }
}

// Moves `count` bytes through `move_from`, one call that does not wait and
// moves what it can from the given offset on (a recv or a send), and waits
// for `events` whenever nothing can move. Each unit of kUnitBytes (or the
// rest, when less) must move within `limit` of the end of the one before.
// `done` counts what moved.
template <typename Move>
Transfer move_units(int fd, short events, std::uint64_t count, std::chrono::milliseconds limit,
                    Move move_from, std::uint64_t& done) {
  done = 0;
  while (done < count) {
    const Clock::time_point deadline = Clock::now() + limit;
    const std::uint64_t unit_end = std::min(count, done + kUnitBytes);
    while (done < unit_end) {
      const ssize_t moved = move_from(done);
      if (moved > 0) {
        done += static_cast<std::uint64_t>(moved);
        continue;
      }
      if (moved == 0 && events == POLLIN) return Transfer::kEnded;  // end of stream
      if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Transfer::kEnded;
      }
      const Transfer ready = wait_until_ready(fd, events, deadline);
      if (ready != Transfer::kComplete) return ready;
    }
  }
  return Transfer::kComplete;
}

// A stream socket may deliver any field in pieces.
Transfer receive(int fd, std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds limit,
                 std::uint64_t& done) {
  const auto receive_from = [fd, buffer, count](std::uint64_t at) {
    return recv(fd, buffer + at, count - at, MSG_DONTWAIT);
  };
  return move_units(fd, POLLIN, count, limit, receive_from, done);
}

// Reads and drops `count` bytes, through one unit of memory.
Transfer discard(int fd, std::uint64_t count, std::chrono::milliseconds limit) {
  if (count == 0) return Transfer::kComplete;
  std::unique_ptr<std::uint8_t[]> sink(new std::uint8_t[kUnitBytes]);
  const auto receive_from = [fd, count, &sink](std::uint64_t at) {
    return recv(fd, sink.get(), std::min<std::uint64_t>(count - at, kUnitBytes), MSG_DONTWAIT);
  };
  std::uint64_t done = 0;
  return move_units(fd, POLLIN, count, limit, receive_from, done);
}

// MSG_NOSIGNAL: a peer that has gone away fails the call with EPIPE instead
// of raising SIGPIPE, which would end the process.
Transfer send_all(int fd, const std::uint8_t* data, std::size_t count,
                  std::chrono::milliseconds limit) {
  const auto send_from = [fd, data, count](std::uint64_t at) {
    return send(fd, data + at, count - at, MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  std::uint64_t done = 0;
  return move_units(fd, POLLOUT, count, limit, send_from, done);
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

const char* describe_file_type(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  return "a file that is not a socket";
}

// Errors after which accept() can never succeed on this descriptor.
bool listening_socket_is_gone(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP;
}

// Errors that last until descriptors or memory are freed: trying again at
// once would only spin.
bool accept_failure_lasts(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Empty when the reply can go out as a frame message, else why not.
std::string reply_problem(const cv::Mat& reply, const std::string& text) {
  if (reply.dims > 2) return "Frame handler returned an image of more than two dimensions";
  if (!reply.empty() && reply.type() != CV_8UC3)
    return "Frame handler returned an image that is not 8-bit three-channel";
  if (reply.total() * reply.elemSize() > UINT32_MAX)
    return "Frame handler returned an image too large for a frame message";
  if (text.size() > UINT32_MAX) return "Frame handler returned a state text too long to send";
  return {};
}

}  // namespace

UnixSocketServer::UnixSocketServer(const std::string& socket_path, FrameHandler handler)
    : socket_path(socket_path), handler(std::move(handler)), server_fd(-1) {}

UnixSocketServer::~UnixSocketServer() {
  if (server_fd != -1) {
    close(server_fd);
    unlink(socket_path.c_str());
  }
}

bool UnixSocketServer::start() {
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  if (socket_path.empty()) {
    std::cerr << "Socket path is empty\n";
    return false;
  }
  // A cut path would bind one file and unlink another.
  if (socket_path.size() >= sizeof(address.sun_path)) {
    std::cerr << "Socket path is " << socket_path.size() << " bytes long; at most "
              << sizeof(address.sun_path) - 1 << " fit a Unix socket address: " << socket_path
              << '\n';
    return false;
  }

  server_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (server_fd == -1) {
    perror("socket");
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

  if (!remove_stale_socket()) {
    close_server_socket();
    return false;
  }
  if (bind(server_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1) {
    perror("bind");
    close_server_socket();
    return false;
  }
  if (listen(server_fd, kListenBacklog) == -1) {
    perror("listen");
    close_server_socket();
    return false;
  }
  std::cout << "Server started, listening for connections...\n" << std::flush;
  return true;
}

// Only a socket is removed, so that a mistyped path never costs a user's file.
// lstat: a link is judged itself, never what it points to.
bool UnixSocketServer::remove_stale_socket() const {
  struct stat status;
  if (lstat(socket_path.c_str(), &status) == -1) {
    return true;  // nothing there, or a path that bind will report
  }
  if (!S_ISSOCK(status.st_mode)) {
    std::cerr << "Socket path is taken by " << describe_file_type(status.st_mode)
              << ", which is left in place: " << socket_path << '\n';
    return false;
  }
  unlink(socket_path.c_str());  // a socket that stays makes bind fail, and bind says why
  return true;
}

void UnixSocketServer::close_server_socket() {
  close(server_fd);
  server_fd = -1;
}

void UnixSocketServer::run() {
  if (server_fd == -1) {
    std::cerr << "Server socket not initialized\n";
    return;
  }
  // Failed tries in the current burst of lasting accept failures.
  long failed_tries = 0;
  for (;;) {
    const int client_fd = accept(server_fd, nullptr, nullptr);
    if (client_fd == -1) {
      const int error = errno;
      if (error == EINTR) continue;
      if (accept_failure_lasts(error)) {
        if (failed_tries++ == 0) {
          perror("accept");
          std::cerr << "Trying accept again after short pauses; reported again when it succeeds\n";
        }
        if (accept_retry_pause) {
          accept_retry_pause();
        } else {
          std::this_thread::sleep_for(kAcceptRetryPause);
        }
        continue;
      }
      perror("accept");
      if (listening_socket_is_gone(error)) return;
      continue;
    }
    if (failed_tries > 0) {
      std::cerr << "accept succeeded after " << failed_tries << " failed tries\n";
      failed_tries = 0;
    }
    serve_client(client_fd);
  }
}

void UnixSocketServer::serve_client(int client_fd) {
  std::cout << "Client connected...\n" << std::flush;
  while (processClient(client_fd)) {
  }
  std::cout << "Client disconnected...\n" << std::flush;
  close(client_fd);
}

// The pixel block of one frame message: the image's bytes, wrapped without a
// copy when the handler is called.
struct UnixSocketServer::ReceivedFrame {
  FrameLayout layout;
  std::unique_ptr<std::uint8_t[]> pixels;
};

bool UnixSocketServer::processClient(int client_fd) {
  std::uint8_t function_id = 0;
  if (!read_function_id(client_fd, function_id)) return false;
  if (function_id != kFrameMessageId) return true;  // skipped alone, unanswered
  ReceivedFrame frame;
  if (!read_frame(client_fd, frame)) return false;
  return answer_frame(client_fd, frame);
}

bool UnixSocketServer::read_function_id(int client_fd, std::uint8_t& function_id) const {
  std::uint64_t done = 0;
  const Transfer transfer = receive(client_fd, &function_id, 1, idle_limit, done);
  if (transfer == Transfer::kStalled) {
    std::cerr << "Client sent no message for " << duration_text(idle_limit)
              << ": connection closed\n";
    return false;
  }
  if (transfer != Transfer::kComplete) {
    std::cerr << "Failed to read function ID\n";
    return false;
  }
  return true;
}

// The header, checked, and then the pixel block. Nothing is allocated for a
// refused header.
bool UnixSocketServer::read_frame(int client_fd, ReceivedFrame& frame) const {
  const auto report_stall = [this] {
    std::cerr << "Client stalled for " << duration_text(idle_limit)
              << " in the middle of a frame message: connection closed\n";
  };
  std::uint8_t fields[kFrameFieldsBytes];
  std::uint64_t fields_read = 0;
  const Transfer header_transfer =
      receive(client_fd, fields, kFrameFieldsBytes, idle_limit, fields_read);
  if (header_transfer == Transfer::kStalled) {
    report_stall();
    return false;
  }
  if (fields_read < kFieldBytes) {
    std::cerr << "Failed to read frame size\n";
    return false;
  }
  if (fields_read < kFrameFieldsBytes) return false;  // rows or columns missing

  const FrameHeader header = decode_frame_fields(fields);
  frame.layout = check_frame_header(header, largest_frame_side);
  const FrameLayout& layout = frame.layout;
  if (!layout.accepted) {
    std::cerr << layout.refusal << '\n';
    return false;
  }
  if (layout.image_bytes > 0) {
    try {
      frame.pixels.reset(new std::uint8_t[layout.image_bytes]);
    } catch (const std::bad_alloc&) {
      std::cerr << "Cannot allocate " << layout.image_bytes << " bytes for a frame of "
                << header.rows << " x " << header.cols << " pixels\n";
      return false;
    }
  }
  std::uint64_t pixels_read = 0;
  Transfer block = receive(client_fd, frame.pixels.get(),
                           static_cast<std::size_t>(layout.image_bytes), idle_limit, pixels_read);
  if (block == Transfer::kComplete) block = discard(client_fd, layout.surplus_bytes, idle_limit);
  if (block == Transfer::kStalled) {
    report_stall();
    return false;
  }
  if (block != Transfer::kComplete) {
    std::cerr << "Client disconnected or read error\n";
    return false;
  }
  return true;
}

bool UnixSocketServer::answer_frame(int client_fd, const ReceivedFrame& frame) {
  const cv::Mat image(frame.layout.rows, frame.layout.cols, CV_8UC3, frame.pixels.get());
  std::pair<cv::Mat, std::string> answer;
  try {
    answer = handler(image);
  } catch (const std::exception& error) {
    std::cerr << "Frame handler failed: " << error.what() << '\n';
    return false;
  }
  const bool written = write_reply(client_fd, answer.first, answer.second);
  // Whether a cut answer's state reached the client cannot be known; handing
  // it back may send it twice, dropping it may lose a verdict for good.
  if (!written && !answer.second.empty() && undelivered_state_handler) {
    undelivered_state_handler(answer.second);
  }
  return written;
}

void UnixSocketServer::set_undelivered_state_handler(UndeliveredStateHandler new_handler) {
  undelivered_state_handler = std::move(new_handler);
}

void UnixSocketServer::set_largest_frame_side(std::uint32_t side) { largest_frame_side = side; }

void UnixSocketServer::set_idle_limit(std::chrono::milliseconds limit) { idle_limit = limit; }

void UnixSocketServer::set_accept_retry_pause(std::function<void()> pause) {
  accept_retry_pause = std::move(pause);
}

// A failed write leaves the stream out of step, so it ends the connection;
// the peer has usually gone, which needs no report.
bool UnixSocketServer::write_reply(int client_fd, const cv::Mat& reply,
                                   const std::string& text) const {
  const std::string problem = reply_problem(reply, text);
  if (!problem.empty()) {
    std::cerr << problem << '\n';
    return false;
  }
  // The pixel block goes out as one block of memory.
  const cv::Mat image = reply.isContinuous() ? reply : reply.clone();

  FrameHeader header;
  header.frame_size = static_cast<std::uint32_t>(image.total() * image.elemSize());
  header.rows = static_cast<std::uint32_t>(image.rows);
  header.cols = static_cast<std::uint32_t>(image.cols);
  std::string head = text.empty() ? std::string() : encode_state_message(text);
  const auto frame_header = encode_frame_header(header);
  head.append(frame_header.begin(), frame_header.end());

  Transfer sent = send_all(client_fd, reinterpret_cast<const std::uint8_t*>(head.data()),
                           head.size(), idle_limit);
  if (sent == Transfer::kComplete) {
    sent = send_all(client_fd, image.data, header.frame_size, idle_limit);
  }
  if (sent == Transfer::kStalled) {
    std::cerr << "Client stalled for " << duration_text(idle_limit)
              << " reading its answer: connection closed\n";
  }
  return sent == Transfer::kComplete;
}
