// Frame round trip as a client sees it: sends a frame message, waits for the
// whole answer (any state messages, then the reply frame), and reports the
// median and 99th percentile over many frames, for each frame size.
//   frame_round_trip <socket_path> [--frames N] [--size WxH]...
// Defaults: 3000 frames each of 640x480 and 1280x720, after 50 unmeasured ones.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "unix_socket_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUpFrames = 50;

struct FrameSize {
  std::uint32_t cols;
  std::uint32_t rows;
};

struct Options {
  std::string socket_path;
  int frames = 3000;
  std::vector<FrameSize> sizes;
};

void send_all(int fd, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const ssize_t sent = send(fd, data, count, MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
    data += sent;
    count -= static_cast<std::size_t>(sent);
  }
}

void receive_all(int fd, std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    const ssize_t got = recv(fd, data, count, 0);
    if (got <= 0) throw std::runtime_error("the service closed the connection");
    data += got;
    count -= static_cast<std::size_t>(got);
  }
}

std::uint32_t receive_u32(int fd) {
  std::uint8_t bytes[frame_protocol::kFieldBytes];
  receive_all(fd, bytes, sizeof(bytes));
  return frame_protocol::decode_u32(bytes);
}

// Reads messages until the reply frame has arrived whole; returns how many
// state messages came before it.
int receive_answer(int fd, std::vector<std::uint8_t>& buffer) {
  int states = 0;
  for (;;) {
    std::uint8_t id = 0;
    receive_all(fd, &id, 1);
    const std::uint32_t length = receive_u32(fd);
    if (id == frame_protocol::kStateMessageId) {
      buffer.resize(std::max<std::size_t>(buffer.size(), length));
      receive_all(fd, buffer.data(), length);
      ++states;
      continue;
    }
    if (id != frame_protocol::kFrameMessageId)
      throw std::runtime_error("unknown message ID " + std::to_string(id));
    receive_u32(fd);  // rows
    receive_u32(fd);  // columns
    buffer.resize(std::max<std::size_t>(buffer.size(), length));
    receive_all(fd, buffer.data(), length);
    return states;
  }
}

int connect_to(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
  return fd;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

void measure(int fd, const FrameSize& size, int frames) {
  const std::size_t pixel_bytes = std::size_t{size.rows} * size.cols * 3;
  std::vector<std::uint8_t> message(frame_protocol::kFrameHeaderBytes + pixel_bytes);
  const auto header = frame_protocol::encode_frame_header(
      {static_cast<std::uint32_t>(pixel_bytes), size.rows, size.cols});
  std::copy(header.begin(), header.end(), message.begin());
  for (std::size_t i = 0; i < pixel_bytes; ++i)
    message[header.size() + i] = static_cast<std::uint8_t>(i * 31 + 7);

  std::vector<std::uint8_t> reply;
  std::vector<double> millis;
  int states = 0;
  for (int i = -kWarmUpFrames; i < frames; ++i) {
    message[header.size()] = static_cast<std::uint8_t>(i);  // no two frames alike
    const auto sent = Clock::now();
    send_all(fd, message.data(), message.size());
    states += receive_answer(fd, reply);
    const std::chrono::duration<double, std::milli> took = Clock::now() - sent;
    if (i >= 0) millis.push_back(took.count());
  }
  std::printf("%ux%u: %d frames, median %.3f ms, p99 %.3f ms, %d state messages\n", size.cols,
              size.rows, frames, percentile(millis, 0.5), percentile(millis, 0.99), states);
  std::fflush(stdout);
}

Options parse_options(int argc, char** argv) {
  if (argc < 2) throw std::invalid_argument("missing socket path");
  Options options;
  options.socket_path = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--frames") {
      options.frames = std::stoi(value);
      if (options.frames < 1) throw std::invalid_argument("--frames must be at least 1");
    } else if (flag == "--size") {
      unsigned cols = 0, rows = 0;
      if (std::sscanf(value.c_str(), "%ux%u", &cols, &rows) != 2 || cols == 0 || rows == 0)
        throw std::invalid_argument("--size takes WIDTHxHEIGHT, e.g. 640x480");
      options.sizes.push_back({cols, rows});
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  if (options.sizes.empty()) options.sizes = {{640, 480}, {1280, 720}};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\nUsage: " << argv[0]
              << " <socket_path> [--frames N] [--size WxH]...\n";
    return 2;
  }
  try {
    const int fd = connect_to(options.socket_path);
    for (const FrameSize& size : options.sizes) measure(fd, size, options.frames);
    close(fd);
  } catch (const std::exception& error) {
    std::cerr << "frame_round_trip: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
