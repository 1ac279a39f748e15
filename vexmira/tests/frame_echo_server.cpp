// A stand-in for the service that speaks its socket protocol and nothing else:
// every frame comes back unchanged, so a client measured against it sees the
// floor that no frame handler can beat. With --state-every N, every Nth answer
// also carries the state text {"takeAPicture":true}, to exercise clients.
//   frame_echo_server <socket_path> [--state-every N]
#include <cstdlib>
#include <iostream>
#include <string>

#include "unix_socket_server.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--state-every")) {
    std::cerr << "Usage: " << argv[0] << " <socket_path> [--state-every N]\n";
    return 1;
  }
  const long state_every = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
  long frames = 0;
  UnixSocketServer server(argv[1], [&](const cv::Mat& frame) {
    ++frames;
    const bool with_state = state_every > 0 && frames % state_every == 0;
    return std::make_pair(frame, std::string(with_state ? R"({"takeAPicture":true})" : ""));
  });
  if (!server.start()) return 1;
  std::cout << "Echo server listening at " << argv[1] << std::endl;
  server.run();
  return 0;
}
