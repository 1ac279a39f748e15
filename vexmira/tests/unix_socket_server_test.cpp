/*
 * Tests UnixSocketServer and the frame_protocol helpers it uses. A client message starts with a
 * function ID byte: ID 1 opens a frame message of three big-endian 32-bit fields (frame size,
 * rows, columns) followed by frame-size bytes, whose first rows × columns × 3 bytes form a BGR
 * image, and every other byte is taken as a message of its own and skipped. processClient reads
 * one message from a connected descriptor, hands the image to the frame handler and writes back an
 * optional state message (ID 2, length, text) then a frame message, returning false when the
 * connection should end. ProcessClientTest drives processClient directly over a socket pair, while
 * StartTest and RunTest exercise start(), run() and the destructor on real socket files in a
 * temporary folder.
 */
#include "unix_socket_server.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using frame_protocol::FrameHeader;
using frame_protocol::FrameLayout;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Helpers

// A faulty server must fail a test, not hang it: every blocking socket call in
// these tests gives up after this long. Correct runs never wait for it.
constexpr int kNoHangSeconds = 10;

// Both receive and send time out after kNoHangSeconds, so a blocked call returns an error instead
// of waiting for ever; the return values are not checked.
void set_no_hang_timeouts(int fd) {
  const timeval timeout{kNoHangSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// Four bytes of `value` in the wire's order, through the same encoder the server uses.
Bytes be32(std::uint32_t value) {
  Bytes bytes(4);
  frame_protocol::encode_u32(value, bytes.data());
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Distinct values, so that a shifted or misplaced byte shows.
Bytes pattern(std::size_t count, std::uint8_t seed = 0) {
  Bytes bytes(count);
  // With step 7, which is odd, any 256 consecutive bytes differ; i = 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

// The header takes an explicit frame size, which may differ from the block's length, to build
// messages that claim more or less than they carry.
Bytes frame_message(std::uint32_t frame_size, std::uint32_t rows, std::uint32_t cols,
                    const Bytes& block) {
  const auto header = frame_protocol::encode_frame_header(FrameHeader{frame_size, rows, cols});
  return concat({Bytes(header.begin(), header.end()), block});
}

// The usual case: the frame size equals the pixel bytes' count.
Bytes frame_message(std::uint32_t rows, std::uint32_t cols, const Bytes& pixels) {
  return frame_message(static_cast<std::uint32_t>(pixels.size()), rows, cols, pixels);
}

void send_bytes(int fd, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE; an
    // ASSERT in this void helper returns only from the helper, not from the calling test.
    const ssize_t sent = send(fd, data, count, MSG_NOSIGNAL);
    ASSERT_GT(sent, 0) << std::strerror(errno);
    data += sent;
    count -= static_cast<std::size_t>(sent);
  }
}

void send_bytes(int fd, const Bytes& bytes) { send_bytes(fd, bytes.data(), bytes.size()); }

// Stops at end of stream, error or timeout and returns what arrived, so a short result shows a
// missing answer instead of a hang.
Bytes receive_exactly(int fd, std::size_t count) {
  Bytes bytes(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = recv(fd, bytes.data() + done, count - done, 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// Whatever has arrived, without waiting.
Bytes receive_available(int fd) {
  Bytes bytes;
  std::uint8_t chunk[4096];
  for (;;) {
    // MSG_DONTWAIT makes an empty queue return -1 at once, which ends the loop; tests call this
    // after processClient has returned, so its answer is already queued.
    const ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

std::size_t unread_bytes(int fd) {
  int count = 0;
  // FIONREAD gives the bytes queued for reading on fd, here used to see how far the server has
  // read.
  EXPECT_EQ(ioctl(fd, FIONREAD, &count), 0);
  return static_cast<std::size_t>(count);
}

Bytes mat_bytes(const cv::Mat& image) {
  // A non-continuous view such as a colRange is first copied into one block, so the bytes come in
  // row order without the parent's gaps.
  const cv::Mat continuous = image.isContinuous() ? image : image.clone();
  return Bytes(continuous.data, continuous.data + continuous.total() * continuous.elemSize());
}

cv::Mat bgr_image(int rows, int cols, const Bytes& pixels) {
  // The Mat wraps the vector's bytes without copying; clone() gives it its own buffer, so the
  // vector may go away afterwards.
  return cv::Mat(rows, cols, CV_8UC3, const_cast<std::uint8_t*>(pixels.data())).clone();
}

// ---------------------------------------------------------------------------
// Header decoding and checks

TEST(FrameProtocol, DecodesBigEndianFields) {
  // Three big-endian fields in order: size, rows, columns. The columns field with its top bit set
  // comes out as is, since decoding does no checks.
  const Bytes fields = {0x00, 0x0e, 0x10, 0x00, 0x00, 0x00, 0x01, 0xe0, 0x80, 0x00, 0x02, 0x80};
  const FrameHeader header = frame_protocol::decode_frame_fields(fields.data());
  EXPECT_EQ(header.frame_size, 0x000e1000u);
  EXPECT_EQ(header.rows, 480u);
  EXPECT_EQ(header.cols, 0x80000280u);
}

struct HeaderCase {
  const char* name;
  FrameHeader header;
  bool accepted;
  int rows;
  int cols;
  std::uint64_t image_bytes;
  std::uint64_t surplus_bytes;
  const char* refusal;
  // kAnySide is the default limit; the last four cases set 16.
  std::uint32_t largest_side = frame_protocol::kAnySide;
};

TEST(FrameProtocol, ChecksLengthsBeforeAnyPixelIsRead) {
  constexpr std::uint32_t kMax = UINT32_MAX;
  // Accepted headers give image_bytes = rows × cols × 3 and surplus_bytes = frame_size −
  // image_bytes, e.g. {20, 2, 3} gives 18 and 2. Products are taken in 64 bits: 65536 × 65536 × 3
  // = 12884901888 exceeds any frame size. A dimension above INT_MAX is refused unless the other is
  // 0, which empties the frame and reports the huge side as 0. Rows of more than 2147483647 bytes
  // are refused: 715827882 × 3 = 2147483646 passes, 1431655765 × 3 = 4294967295 does not. The side
  // limit skips empty frames.
  const HeaderCase cases[] = {
      {"exact", {18, 2, 3}, true, 2, 3, 18, 0, ""},
      {"larger block", {20, 2, 3}, true, 2, 3, 18, 2, ""},
      {"largest block", {kMax, 1, 1}, true, 1, 1, 3, kMax - 3ull, ""},
      {"smaller block", {17, 2, 3}, false, 0, 0, 0, 0,
       "Refusing a frame of 2 x 3 pixels: frame size 17 is smaller than 18"},
      // 65536 x 65536 wraps to 0 in 32-bit arithmetic.
      {"product past 32 bits", {kMax, 65536, 65536}, false, 0, 0, 0, 0,
       "Refusing a frame of 65536 x 65536 pixels: frame size 4294967295 is smaller than "
       "12884901888"},
      {"largest int dimensions", {kMax, 2147483647, 2147483647}, false, 0, 0, 0, 0,
       "Refusing a frame of 2147483647 x 2147483647 pixels: frame size 4294967295 is smaller "
       "than 13835058042397261827"},
      {"rows above int", {kMax, 2147483648u, 1}, false, 0, 0, 0, 0,
       "Refusing a frame of 2147483648 x 1 pixels: a dimension above 2147483647 cannot be an "
       "image"},
      {"columns above int", {kMax, 1, kMax}, false, 0, 0, 0, 0,
       "Refusing a frame of 1 x 4294967295 pixels: a dimension above 2147483647 cannot be an "
       "image"},
      {"no rows", {0, 0, 640}, true, 0, 640, 0, 0, ""},
      {"no columns, with a block", {7, 480, 0}, true, 480, 0, 0, 7, ""},
      {"no rows, columns above int", {0, 0, 3000000000u}, true, 0, 0, 0, 0, ""},
      {"no columns, rows above int", {5, kMax, 0}, true, 0, 0, 0, 5, ""},
      // 2^31 - 1 bytes, the longest row that image code can step over.
      {"longest row", {kMax, 1, 715827882}, true, 1, 715827882, 2147483646, kMax - 2147483646ull,
       ""},
      {"row past int", {kMax, 1, 1431655765}, false, 0, 0, 0, 0,
       "Refusing a frame of 1 x 1431655765 pixels: a row of 4294967295 bytes is more than "
       "2147483647"},
      {"sides at the limit", {3 * 16 * 16, 16, 16}, true, 16, 16, 768, 0, "", 16},
      {"columns above the limit", {3 * 17, 1, 17}, false, 0, 0, 0, 0,
       "Refusing a frame of 1 x 17 pixels: the service takes at most 16 on a side", 16},
      {"rows above the limit", {kMax, 17, 1}, false, 0, 0, 0, 0,
       "Refusing a frame of 17 x 1 pixels: the service takes at most 16 on a side", 16},
      {"empty frame beyond the limit", {9, 0, 100000}, true, 0, 100000, 0, 9, "", 16},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameLayout layout = frame_protocol::check_frame_header(c.header, c.largest_side);
    EXPECT_EQ(layout.accepted, c.accepted);
    EXPECT_EQ(layout.refusal, c.refusal);
    // A refused layout's sizes are not compared.
    if (!c.accepted) continue;
    EXPECT_EQ(layout.rows, c.rows);
    EXPECT_EQ(layout.cols, c.cols);
    EXPECT_EQ(layout.image_bytes, c.image_bytes);
    EXPECT_EQ(layout.surplus_bytes, c.surplus_bytes);
  }
}

// ---------------------------------------------------------------------------
// One client's messages, over a socket pair

struct Received {
  int rows;
  int cols;
  int type;
  bool continuous;
  Bytes pixels;
};

// The client end of a socket pair plays the client and the server end goes to processClient;
// start() is never called on this server.
class ProcessClientTest : public testing::Test {
 protected:
  using Answer = std::pair<cv::Mat, std::string>;

  void SetUp() override {
    // fds[0] and fds[1] are the two ends of one connected stream.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_fd = fds[0];
    server_fd = fds[1];
    set_no_hang_timeouts(client_fd);
    set_no_hang_timeouts(server_fd);
  }
  void TearDown() override {
    close_client();
    close(server_fd);
  }
  void close_client() {
    if (client_fd != -1) close(client_fd);
    client_fd = -1;
  }
  // A fresh connection, as the next client would have.
  void reconnect() {
    // Closing and reopening both ends gives each case a stream with nothing left over from the
    // last one.
    TearDown();
    SetUp();
  }

  // The next message, with what it printed on standard error.
  bool process(std::string* errors = nullptr) {
    CaptureStderr();
    // One call handles one message, so tests call process() once per message they expect the
    // server to take.
    const bool go_on = server.processClient(server_fd);
    const std::string printed = GetCapturedStderr();
    if (errors != nullptr) *errors = printed;
    return go_on;
  }
  // One frame whose reply, far larger than the socket's buffer, carries
  // `state`; the client reads the first bytes of it and leaves mid-way.
  bool process_with_client_leaving_mid_reply(const std::string& state,
                                             std::string* errors = nullptr) {
    // 1000 × 1000 × 3 = 3,000,000 bytes, far beyond what the pair buffers, so the server is still
    // writing when the reader closes.
    const cv::Mat big(1000, 1000, CV_8UC3, cv::Scalar(1, 2, 3));
    reply = [big, state](const cv::Mat&) { return Answer(big, state); };
    send_bytes(client_fd, frame_message(1, 1, pattern(3)));
    // The reader must run beside process(): the server's write blocks until someone reads, and
    // fails only once the client end is closed.
    std::thread reader([&] {
      receive_exactly(client_fd, 1000);
      close_client();
    });
    const bool go_on = process(errors);
    reader.join();
    return go_on;
  }

  // Records shape, type, continuity and bytes of each frame the server passes on, then answers
  // through the replaceable reply.
  Answer handle(const cv::Mat& frame) {
    received.push_back({frame.rows, frame.cols, frame.type(), frame.isContinuous(), mat_bytes(frame)});
    return reply(frame);
  }

  // By default the frame itself comes back, as for a frame that cannot be drawn on.
  std::function<Answer(const cv::Mat&)> reply = [](const cv::Mat& frame) {
    return Answer(frame, std::string());
  };
  std::vector<Received> received;
  // Declared after reply and received, so both are constructed first; the handler reaches them
  // through this.
  UnixSocketServer server{"unused.sock", [this](const cv::Mat& frame) { return handle(frame); }};
  int client_fd = -1;
  int server_fd = -1;
};

TEST_F(ProcessClientTest, ClientThatClosesEndsTheConnection) {
  // With the client end closed, reading the function ID hits end of stream and processClient
  // returns false.
  close_client();
  std::string errors;
  EXPECT_FALSE(process(&errors));
  EXPECT_EQ(errors, "Failed to read function ID\n");
}

TEST_F(ProcessClientTest, EveryByteOtherThanOneIsSkippedAloneWithoutAnswer) {
  Bytes others;
  for (int byte = 0; byte < 256; ++byte)
    if (byte != 1) others.push_back(static_cast<std::uint8_t>(byte));
  // All 255 other byte values go first, then one frame, in a single write.
  send_bytes(client_fd, concat({others, frame_message(1, 1, pattern(3))}));

  for (std::uint8_t byte : others) {
    SCOPED_TRACE(int{byte});
    std::string errors;
    ASSERT_TRUE(process(&errors));
    EXPECT_EQ(errors, "");
  }
  // Skipped bytes get no answer and reach no handler.
  EXPECT_TRUE(receive_available(client_fd).empty());
  EXPECT_TRUE(received.empty());

  // The stream is still in step: the frame behind the skipped bytes is answered.
  EXPECT_TRUE(process());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(receive_available(client_fd), frame_message(1, 1, pattern(3)));
}

TEST_F(ProcessClientTest, StateMessageFromClientIsTakenByteByByte) {
  const std::string state = R"({"reportAlive":true})";
  // encode_state_message gives ID 2, a four-byte length and the text, 5 + size bytes. The server
  // does not take a client's state message as one: each byte, 2, 0, 0, 0, 20 and every text
  // character, is skipped alone, since none is 1.
  send_bytes(client_fd, text_bytes(frame_protocol::encode_state_message(state)));
  for (std::size_t i = 0; i < 5 + state.size(); ++i) ASSERT_TRUE(process());
  EXPECT_TRUE(receive_available(client_fd).empty());
  EXPECT_TRUE(received.empty());

  // A text of length 1: its length field holds a byte 1, which opens a frame message.
  send_bytes(client_fd, concat({{2, 0, 0, 0, 1}, text_bytes("x")}));
  close_client();
  // Bytes 2, 0, 0, 0 are skipped; the 1 then starts a frame message whose frame size gets only "x"
  // before end of stream.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(process());
  std::string errors;
  EXPECT_FALSE(process(&errors));
  EXPECT_EQ(errors, "Failed to read frame size\n");
}

TEST_F(ProcessClientTest, AnswersWithStateMessageThenFrameMessage) {
  const Bytes pixels = pattern(6, 40);
  const Bytes reply_pixels = {10, 20, 30, 40, 50, 60};
  // The reply differs from the frame sent, so the answer shows it comes from the handler.
  reply = [&](const cv::Mat&) { return Answer(bgr_image(1, 2, reply_pixels), R"({"reportAlive":true})"); };
  send_bytes(client_fd, frame_message(1, 2, pixels));

  EXPECT_TRUE(process());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].rows, 1);
  EXPECT_EQ(received[0].cols, 2);
  EXPECT_EQ(received[0].type, CV_8UC3);
  EXPECT_TRUE(received[0].continuous);
  EXPECT_EQ(received[0].pixels, pixels);

  // The state message comes first, ID 2, length 20 big-endian, the text; then ID 1, frame size 6 =
  // 1 × 2 × 3, rows 1, cols 2 and the pixels.
  const Bytes expected = concat({{2, 0, 0, 0, 20}, text_bytes(R"({"reportAlive":true})"),
                                 {1, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2}, reply_pixels});
  EXPECT_EQ(receive_available(client_fd), expected);
}

TEST_F(ProcessClientTest, EmptyTextGivesFrameMessageAlone) {
  const Bytes pixels = pattern(2 * 3 * 3);
  send_bytes(client_fd, frame_message(2, 3, pixels));
  EXPECT_TRUE(process());
  // An empty state text sends no state message at all.
  EXPECT_EQ(receive_available(client_fd),
            concat({{1, 0, 0, 0, 18, 0, 0, 0, 2, 0, 0, 0, 3}, pixels}));
}

TEST_F(ProcessClientTest, NonContinuousReplyIsSentAsOneBlock) {
  const cv::Mat wide = bgr_image(2, 4, pattern(2 * 4 * 3));
  // colRange(1, 3) of the 2 × 4 image is a 2 × 2 view of 6-byte rows lying 12 bytes apart, so it
  // is not continuous; its answer carries frame size 12.
  reply = [&](const cv::Mat&) { return Answer(wide.colRange(1, 3), std::string()); };
  send_bytes(client_fd, frame_message(1, 1, pattern(3)));
  EXPECT_TRUE(process());
  EXPECT_EQ(receive_available(client_fd),
            concat({{1, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 2}, mat_bytes(wide.colRange(1, 3))}));
}

TEST_F(ProcessClientTest, ReplyThatIsNotAFrameEndsTheConnection) {
  // A one-channel image cannot go out as a frame message: the connection ends and nothing, not
  // even the state "{}", is written.
  reply = [](const cv::Mat&) { return Answer(cv::Mat(2, 2, CV_8UC1, cv::Scalar(9)), "{}"); };
  send_bytes(client_fd, frame_message(1, 1, pattern(3)));
  std::string errors;
  EXPECT_FALSE(process(&errors));
  EXPECT_EQ(errors, "Frame handler returned an image that is not 8-bit three-channel\n");
  EXPECT_TRUE(receive_available(client_fd).empty());
}

// Each piece is sent only once the server has read everything before it, so
// every read returns a short piece, also inside the header fields.
TEST_F(ProcessClientTest, FrameSplitIntoManyPiecesIsReadWhole) {
  const Bytes pixels = pattern(4 * 5 * 3, 3);
  const Bytes second = frame_message(1, 1, {7, 8, 9});
  const Bytes stream = concat({frame_message(4, 5, pixels), second});
  // The first message spans bytes 0 to 72: ID at 0, frame size 1–4, rows 5–8, columns 9–12, pixels
  // 13–72. The cuts fall inside and between these fields, 73 ends the message and 75 and 80 cut
  // the second's header.
  const std::vector<std::size_t> cuts = {1, 2, 3, 4, 5, 7, 9, 10, 12, 13, 14, 30, 72, 73, 75, 80};

  std::thread writer([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kNoHangSeconds);
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
      send_bytes(client_fd, stream.data() + from, to - from);
      from = to;
      // Waiting until the server's end holds no unread bytes makes each recv return only the piece
      // just sent.
      while (unread_bytes(server_fd) > 0) {
        if (std::chrono::steady_clock::now() > give_up) {
          shutdown(client_fd, SHUT_WR);  // the server has stopped reading
          return;
        }
        std::this_thread::yield();
      }
    }
  });
  // Both messages are processed on this thread while the writer feeds them.
  const bool first_ok = process();
  const bool second_ok = process();
  writer.join();

  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].pixels, pixels);
  EXPECT_EQ(received[1].pixels, (Bytes{7, 8, 9}));
  EXPECT_EQ(receive_available(client_fd), concat({frame_message(4, 5, pixels), second}));
}

TEST_F(ProcessClientTest, LargerFrameSizeIsReadWholeAndTheImageIsItsStart) {
  // Larger than the discard buffer and than the socket's buffer.
  const std::size_t surplus = 1 << 20;
  const Bytes block = pattern(2 * 2 * 3 + surplus, 5);
  const Bytes image_pixels(block.begin(), block.begin() + 12);
  // The first frame size covers the whole block, 12 image bytes plus 1 MiB; the second frame shows
  // the surplus was consumed exactly.
  const Bytes stream = concat({frame_message(static_cast<std::uint32_t>(block.size()), 2, 2, block),
                               frame_message(1, 1, {1, 2, 3})});
  // The stream exceeds the socket's buffer, so sending must run beside the reads or it would
  // block.
  std::thread writer([&] { send_bytes(client_fd, stream); });
  const bool first_ok = process();
  const bool second_ok = process();
  writer.join();

  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].pixels, image_pixels);
  EXPECT_EQ(received[1].pixels, (Bytes{1, 2, 3}));
  EXPECT_EQ(receive_available(client_fd),
            concat({frame_message(2, 2, image_pixels), frame_message(1, 1, {1, 2, 3})}));
}

TEST_F(ProcessClientTest, RefusedHeaderEndsTheConnectionBeforeAnyPixelIsRead) {
  // Sides above 3 are refused. Traced: 2 × 2 × 3 = 12 exceeds 11; 3000000000 is refused as above
  // INT_MAX rather than by the side limit; 4 columns exceed 3; 1431655765 rows exceed 3.
  server.set_largest_frame_side(3);
  struct Case {
    FrameHeader header;
    const char* message;
  };
  const Case cases[] = {
      {{11, 2, 2}, "Refusing a frame of 2 x 2 pixels: frame size 11 is smaller than 12\n"},
      {{12, 3000000000u, 1},
       "Refusing a frame of 3000000000 x 1 pixels: a dimension above 2147483647 cannot be an "
       "image\n"},
      {{12, 1, 4}, "Refusing a frame of 1 x 4 pixels: the service takes at most 3 on a side\n"},
      {{UINT32_MAX, 1431655765, 1},
       "Refusing a frame of 1431655765 x 1 pixels: the service takes at most 3 on a side\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    reconnect();
    const Bytes pixels = pattern(12);
    send_bytes(client_fd,
               frame_message(c.header.frame_size, c.header.rows, c.header.cols, pixels));
    std::string errors;
    EXPECT_FALSE(process(&errors));
    EXPECT_EQ(errors, c.message);
    // The 12 pixel bytes are still queued, so the refusal came right after the header.
    EXPECT_EQ(unread_bytes(server_fd), pixels.size());
  }
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(receive_available(client_fd).empty());
}

TEST_F(ProcessClientTest, MessageCutShortEndsTheConnection) {
  struct Case {
    const char* name;
    Bytes sent;
    const char* message;
  };
  // A stream ending after the frame size or inside the columns ends the connection without a line;
  // "part of the surplus" sends 15 of 20 bytes, the 12 image bytes and 3 of the 8 surplus.
  const Case cases[] = {
      {"id only", {1}, "Failed to read frame size\n"},
      {"half a frame size", {1, 0, 0}, "Failed to read frame size\n"},
      {"frame size only", concat({{1}, be32(12)}), ""},
      {"half the columns", concat({{1}, be32(12), be32(2), {0, 0}}), ""},
      {"part of the pixels", frame_message(12, 2, 2, pattern(5)), "Client disconnected or read error\n"},
      {"part of the surplus", frame_message(20, 2, 2, pattern(15)),
       "Client disconnected or read error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    send_bytes(client_fd, c.sent);
    close_client();
    std::string errors;
    EXPECT_FALSE(process(&errors));
    EXPECT_EQ(errors, c.message);
  }
  EXPECT_TRUE(received.empty());
}

TEST_F(ProcessClientTest, EmptyFramesReachTheHandlerAsEmptyImages) {
  struct Case {
    std::uint32_t frame_size, rows, cols;
    int image_rows, image_cols;
  };
  // A zero side makes an empty image: 0 × 3000000000 is accepted and reaches the handler as 0 × 0,
  // and with frame size 9 the nine bytes are read and dropped.
  const Case cases[] = {
      {0, 0, 640, 0, 640}, {0, 480, 0, 480, 0}, {0, 0, 0, 0, 0},
      {9, 0, 640, 0, 640},  // the block is read and dropped
      {0, 0, 3000000000u, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    received.clear();
    send_bytes(client_fd, frame_message(c.frame_size, c.rows, c.cols, pattern(c.frame_size)));
    EXPECT_TRUE(process());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].rows, c.image_rows);
    EXPECT_EQ(received[0].cols, c.image_cols);
    EXPECT_EQ(received[0].type, CV_8UC3);
    EXPECT_TRUE(received[0].pixels.empty());
    // Nothing is left unread, so the next case starts in step.
    EXPECT_EQ(unread_bytes(server_fd), 0u);
    // The echoed empty image goes back with frame size 0.
    EXPECT_EQ(receive_available(client_fd),
              frame_message(0, static_cast<std::uint32_t>(c.image_rows),
                            static_cast<std::uint32_t>(c.image_cols), {}));
  }
}

TEST_F(ProcessClientTest, HandlerThatThrowsEndsOnlyThatConnection) {
  // A throwing handler ends this connection with its message printed; after reconnect the same
  // server answers normally.
  reply = [](const cv::Mat&) -> Answer { throw std::runtime_error("cannot draw here"); };
  send_bytes(client_fd, frame_message(1, 1, pattern(3)));
  std::string errors;
  EXPECT_FALSE(process(&errors));
  EXPECT_EQ(errors, "Frame handler failed: cannot draw here\n");
  EXPECT_TRUE(receive_available(client_fd).empty());

  reply = [](const cv::Mat& frame) { return Answer(frame, std::string()); };
  reconnect();
  send_bytes(client_fd, frame_message(1, 1, pattern(3)));
  EXPECT_TRUE(process());
  EXPECT_EQ(receive_available(client_fd), frame_message(1, 1, pattern(3)));
}

TEST_F(ProcessClientTest, PeerGoneMidReplyEndsOnlyItsConnection) {
  // Without MSG_NOSIGNAL the default disposition of SIGPIPE would end this test.
  struct sigaction current;
  // sigaction with a null new action only reads the current one; it must be SIG_DFL, so that a
  // raised SIGPIPE would end the process.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  std::string errors;
  EXPECT_FALSE(process_with_client_leaving_mid_reply(R"({"takeAPicture":true})", &errors));
  // The broken write ends the connection without any line on standard error.
  EXPECT_EQ(errors, "");
}

// The state of an answer that does not reach its client goes back through
// the undelivered-state handler; a verdict would otherwise be lost for good.
TEST_F(ProcessClientTest, StateOfAnAnswerThatCannotBeWrittenIsHandedBack) {
  std::vector<std::string> handed_back;
  server.set_undelivered_state_handler(
      [&](const std::string& text) { handed_back.push_back(text); });
  const std::string state = R"({"reportAlive":false})";

  // Written whole: nothing comes back.
  reply = [&](const cv::Mat& frame) { return Answer(frame, state); };
  send_bytes(client_fd, frame_message(1, 1, pattern(3)));
  EXPECT_TRUE(process());
  // Drains the answer so it does not sit ahead of later reads.
  receive_available(client_fd);
  EXPECT_TRUE(handed_back.empty());

  // The client sent its frame and went away before the answer.
  send_bytes(client_fd, frame_message(1, 1, pattern(3)));
  // Closing after the frame leaves the server to write its answer to a gone peer.
  close_client();
  EXPECT_FALSE(process());
  EXPECT_EQ(handed_back, std::vector<std::string>{state});

  // A reply image that cannot go out as a frame message.
  reconnect();
  // Even this refused reply hands its state back.
  reply = [&](const cv::Mat&) { return Answer(cv::Mat(2, 2, CV_8UC1), state); };
  send_bytes(client_fd, frame_message(1, 1, pattern(3)));
  std::string errors;
  EXPECT_FALSE(process(&errors));
  EXPECT_EQ(errors, "Frame handler returned an image that is not 8-bit three-channel\n");
  EXPECT_EQ(handed_back, (std::vector<std::string>{state, state}));

  // Nothing to hand back when the answer had no state.
  reconnect();
  reply = [](const cv::Mat& frame) { return Answer(frame, std::string()); };
  send_bytes(client_fd, frame_message(1, 1, pattern(3)));
  close_client();
  EXPECT_FALSE(process());
  // The count stays at 2.
  EXPECT_EQ(handed_back.size(), 2u);
}

TEST_F(ProcessClientTest, StateOfAnAnswerCutMidwayIsHandedBack) {
  std::vector<std::string> handed_back;
  server.set_undelivered_state_handler(
      [&](const std::string& text) { handed_back.push_back(text); });
  EXPECT_FALSE(process_with_client_leaving_mid_reply(R"({"takeAPicture":true})"));
  EXPECT_EQ(handed_back, std::vector<std::string>{R"({"takeAPicture":true})"});
}

// ---------------------------------------------------------------------------
// Clients that stall, and slow clients that do not

using std::chrono::milliseconds;

// Short enough for quick tests; each stall test waits for it once.
constexpr milliseconds kShortIdleLimit{200};

// Waiting before a message and stalling inside one print different lines; the skipped byte 7 is a
// whole message, so the stall after it counts as waiting.
TEST_F(ProcessClientTest, ClientThatStallsEndsItsConnectionWithALine) {
  server.set_idle_limit(kShortIdleLimit);
  struct Case {
    const char* name;
    Bytes sent;
    const char* message;
  };
  const char* waiting = "Client sent no message for 200 ms: connection closed\n";
  const char* mid_frame =
      "Client stalled for 200 ms in the middle of a frame message: connection closed\n";
  const Case cases[] = {
      {"nothing", {}, waiting},
      {"a skipped byte", {7}, waiting},
      {"the function ID", {1}, mid_frame},
      {"part of the header", concat({{1}, be32(12), {0, 0}}), mid_frame},
      {"part of the pixels", frame_message(12, 2, 2, pattern(5)), mid_frame},
      {"part of the surplus", frame_message(20, 2, 2, pattern(15)), mid_frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    send_bytes(client_fd, c.sent);
    // The byte 7 is taken by its own process() call before the one that stalls.
    if (c.sent == Bytes{7}) {
      ASSERT_TRUE(process());  // a message of its own
    }
    std::string errors;
    EXPECT_FALSE(process(&errors));
    EXPECT_EQ(errors, c.message);
  }
  EXPECT_TRUE(received.empty());
}

// A byte every 30 ms: something arrives all the time, but the 12 header bytes
// take longer than the limit.
TEST_F(ProcessClientTest, ClientThatTricklesBytesIsStalled) {
  server.set_idle_limit(kShortIdleLimit);
  const Bytes message = frame_message(2, 2, pattern(12));
  // 13 bytes at 30 ms each: 200 ms pass after about 7 of them, long before the header is whole.
  std::thread trickle([&] {
    for (std::uint8_t byte : message) {
      if (send(client_fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(milliseconds(30));
    }
  });
  std::string errors;
  const bool go_on = process(&errors);
  // Shutting the server end down makes the trickle's next send fail, so that thread ends.
  shutdown(server_fd, SHUT_RDWR);  // the trickle's next send fails
  trickle.join();
  EXPECT_FALSE(go_on);
  EXPECT_EQ(errors,
            "Client stalled for 200 ms in the middle of a frame message: connection closed\n");
  EXPECT_TRUE(received.empty());
}

// The limit is on progress, not on a whole message or connection: a frame
// that takes longer than the limit to arrive, in pieces that keep coming, and
// frames further apart than a tenth of the limit are served.
TEST_F(ProcessClientTest, SlowClientThatKeepsSendingIsServed) {
  const milliseconds limit(500);
  server.set_idle_limit(limit);
  // 16 KiB pieces every 25 ms; the pixels come to 491520 = 30 × 16384 bytes, so the large frame
  // takes about 750 ms, longer than the 500 ms limit.
  const std::size_t piece = 16 * 1024;
  const Bytes pixels = pattern(10 * 1024 * 3 * 16, 9);  // 30 pieces, 4 to a unit
  // 160 rows × 1024 columns × 3 = 491520, the pixel bytes above.
  const Bytes large = frame_message(10 * 16, 1024, pixels);
  const int small_frames = 3;
  std::thread client([&] {
    const milliseconds piece_gap(25);
    for (std::size_t from = 0; from < large.size(); from += piece) {
      send_bytes(client_fd, large.data() + from, std::min(piece, large.size() - from));
      std::this_thread::sleep_for(piece_gap);
    }
    // The client reads each answer whole before sending its next frame, so no answer write waits
    // on a full buffer.
    receive_exactly(client_fd, large.size());
    for (int i = 0; i < small_frames; ++i) {
      std::this_thread::sleep_for(milliseconds(150));
      send_bytes(client_fd, frame_message(1, 1, pattern(3)));
      receive_exactly(client_fd, frame_message(1, 1, pattern(3)).size());
    }
  });
  std::vector<bool> served;
  // One process() call per frame: the large one, then the three small ones.
  for (int i = 0; i < 1 + small_frames; ++i) served.push_back(process());
  client.join();
  EXPECT_EQ(served, std::vector<bool>(1 + small_frames, true));
  ASSERT_EQ(received.size(), 1u + small_frames);
  EXPECT_EQ(received[0].pixels, pixels);
}

TEST_F(ProcessClientTest, ClientThatNeverReadsIsStalledAndItsStateHandedBack) {
  server.set_idle_limit(kShortIdleLimit);
  std::vector<std::string> handed_back;
  server.set_undelivered_state_handler(
      [&](const std::string& text) { handed_back.push_back(text); });
  // Far more than the socket pair's buffers hold.
  const cv::Mat big(1000, 1000, CV_8UC3, cv::Scalar(1, 2, 3));
  // The client never reads, so the 3,000,000-byte answer stalls in the server's write past the
  // limit and its state goes to the handler.
  reply = [&](const cv::Mat&) { return Answer(big, R"({"reportAlive":false})"); };
  send_bytes(client_fd, frame_message(1, 1, pattern(3)));
  std::string errors;
  EXPECT_FALSE(process(&errors));
  EXPECT_EQ(errors, "Client stalled for 200 ms reading its answer: connection closed\n");
  EXPECT_EQ(handed_back, std::vector<std::string>{R"({"reportAlive":false})"});
}

TEST_F(ProcessClientTest, FrameTooLargeForMemoryEndsTheConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on a failed allocation instead of throwing "
                  "std::bad_alloc";
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory does not fit a tight address-space limit";
#endif
  // 37837 x 37837 x 3 = 4294915707 bytes, just under the largest frame size.
  send_bytes(client_fd, frame_message(UINT32_MAX, 37837, 37837, {}));
  close_client();  // should the allocation succeed after all, the read ends at once

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  long pages = 0;
  // The first field of /proc/self/statm is the process's total virtual size in pages.
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0);
  rlimit tight = saved;
  // The address-space limit becomes the current size plus 1 GiB, so the roughly 4 GiB frame buffer
  // cannot be had while small allocations still fit.
  tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                   (rlim_t{1} << 30);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  std::string errors;
  const bool go_on = process(&errors);
  // Restored right after the call, before any assertion could end the test with the limit still
  // lowered.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

  EXPECT_FALSE(go_on);
  // 37837 × 37837 × 3 = 4294915707, which the 4294967295-byte frame size covers, so the header
  // passes and only the allocation fails.
  EXPECT_EQ(errors, "Cannot allocate 4294915707 bytes for a frame of 37837 x 37837 pixels\n");
  EXPECT_TRUE(received.empty());
}

// ---------------------------------------------------------------------------
// start(), run() and the destructor, on a real socket in a temporary folder

class TempFolder {
 public:
  TempFolder() {
    // A short fixed prefix under /tmp keeps socket paths well below the address's length limit.
    char name[] = "/tmp/vexmira-socket-test.XXXXXX";
    const char* made = mkdtemp(name);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  // Removes the folder and whatever the tests left in it, sockets included.
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool is_socket(const std::string& path) {
  struct stat status;
  // lstat looks at the path itself, so a symbolic link to a socket does not count as a socket.
  return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

int connect_to(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  set_no_hang_timeouts(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and at most 107 bytes are copied, so sun_path stays null-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // A failed connect, as to a socket file with no listener, gives -1.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket file with no listener behind it, as a killed service leaves it.
void make_stale_socket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // bind creates the socket file; closing without listen or unlink leaves a file that refuses
  // connections.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  // Reads the whole file; a missing file gives "".
  return std::string(std::istreambuf_iterator<char>(in), {});
}

UnixSocketServer::FrameHandler echo_handler() {
  // Sends each frame straight back with no state text.
  return [](const cv::Mat& frame) { return std::make_pair(frame, std::string()); };
}

// start() with what it printed: {returned, stdout, stderr}.
struct StartOutcome {
  bool started;
  std::string out;
  std::string err;
};

StartOutcome start_capturing(UnixSocketServer& server) {
  CaptureStdout();
  CaptureStderr();
  const bool started = server.start();
  // Standard error is read before standard output; both go into the result.
  std::string err = GetCapturedStderr();
  return {started, GetCapturedStdout(), err};
}

class StartTest : public testing::Test {
 protected:
  TempFolder folder;
  // The socket path inside a fresh folder, so each test starts with nothing there.
  std::string path = folder.path() + "/vexmira.sock";
};

TEST_F(StartTest, ListensAndRemovesItsSocketFileWhenDestroyed) {
  {
    UnixSocketServer server(path, echo_handler());
    const StartOutcome outcome = start_capturing(server);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.out, "Server started, listening for connections...\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(is_socket(path));
    const int client = connect_to(path);
    EXPECT_NE(client, -1);
    close(client);
  }
  // Leaving the block destroys the server, which must delete its socket file.
  EXPECT_FALSE(exists(path));
}

TEST_F(StartTest, ReplacesSocketLeftByEarlierRun) {
  make_stale_socket(path);
  ASSERT_TRUE(is_socket(path));
  // Nothing listens behind the stale file.
  ASSERT_EQ(connect_to(path), -1);

  UnixSocketServer server(path, echo_handler());
  // start() replaces the stale socket file with a listening one.
  EXPECT_TRUE(start_capturing(server).started);
  const int client = connect_to(path);
  EXPECT_NE(client, -1);
  close(client);
}

TEST_F(StartTest, LeavesAnythingButASocketInPlace) {
  const std::string target = folder.path() + "/target";
  const std::string stale = folder.path() + "/stale.sock";
  std::ofstream(target) << "user data";
  make_stale_socket(stale);

  struct Case {
    const char* name;
    std::function<void()> make;
    const char* kind;
  };
  // Only a socket file at the path is replaced; a regular file, a folder and any symbolic link,
  // even one to a socket, make start() fail and stay as they were.
  const Case cases[] = {
      {"regular file", [&] { std::ofstream(path) << "user data"; }, "a regular file"},
      {"link to a file", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
       "a symbolic link"},
      {"link to a socket", [&] { ASSERT_EQ(symlink(stale.c_str(), path.c_str()), 0); },
       "a symbolic link"},
      {"dangling link", [&] { ASSERT_EQ(symlink("/nonexistent", path.c_str()), 0); },
       "a symbolic link"},
      {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the last case made at the path.
    std::system(("rm -rf '" + path + "'").c_str());
    c.make();
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    {
      UnixSocketServer server(path, echo_handler());
      const StartOutcome outcome = start_capturing(server);
      EXPECT_FALSE(outcome.started);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, std::string("Socket path is taken by ") + c.kind +
                                 ", which is left in place: " + path + "\n");
    }
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    // Same inode and mode: the entry was neither removed nor recreated.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  // Neither the link's target nor the socket it led to was touched.
  EXPECT_EQ(read_file(target), "user data");
  EXPECT_TRUE(is_socket(stale));
}

TEST_F(StartTest, MissingFolderFailsInBind) {
  UnixSocketServer server(folder.path() + "/missing/vexmira.sock", echo_handler());
  const StartOutcome outcome = start_capturing(server);
  EXPECT_FALSE(outcome.started);
  // The line is bind's own, with the system's text for ENOENT.
  EXPECT_EQ(outcome.err, "bind: No such file or directory\n");
}

// The longest path that the address holds, and the first one that it cannot.
std::string path_of_length(const std::string& folder, std::size_t length) {
  // For a folder such as /tmp/vexmira-socket-test.XXXXXX, 31 characters, the prefix is 32 and 's'
  // fills the rest up to `length`.
  const std::string prefix = folder + "/";
  return prefix + std::string(length - prefix.size(), 's');
}

// sun_path holds 108 bytes on Linux, one of them the terminating null, so 107 is the longest
// usable path.
TEST_F(StartTest, PathOf107BytesIsUsedWhole) {
  const std::string longest = path_of_length(folder.path(), 107);
  ASSERT_EQ(longest.size(), 107u);
  {
    UnixSocketServer server(longest, echo_handler());
    EXPECT_TRUE(start_capturing(server).started);
    EXPECT_TRUE(is_socket(longest));
    const int client = connect_to(longest);
    EXPECT_NE(client, -1);
    close(client);
  }
  EXPECT_FALSE(exists(longest));
}

TEST_F(StartTest, PathsTheAddressCannotHoldAreRefused) {
  const std::string too_long = path_of_length(folder.path(), 108);
  const std::string cut = too_long.substr(0, 107);
  // This file must stay untouched, showing start() did not act on a shortened path.
  std::ofstream(cut) << "user data";  // what a cut path would have removed
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {too_long, "Socket path is 108 bytes long; at most 107 fit a Unix socket address: " +
                     too_long + "\n"},
      {"", "Socket path is empty\n"},
  };
  for (const Case& c : cases) {
    UnixSocketServer server(c.path, echo_handler());
    const StartOutcome outcome = start_capturing(server);
    EXPECT_FALSE(outcome.started);
    EXPECT_EQ(outcome.err, c.message);
  }
  // Neither refused path left anything behind.
  EXPECT_FALSE(exists(too_long));
  EXPECT_EQ(read_file(cut), "user data");
}

TEST(RunTest, WithoutStartReturnsAtOnce) {
  UnixSocketServer server("unused.sock", echo_handler());
  CaptureStderr();
  server.run();
  // run() without a successful start() only reports and returns.
  EXPECT_EQ(GetCapturedStderr(), "Server socket not initialized\n");
}

// The listening descriptors bound to `path`, oldest first (the lowest free
// number goes to each new descriptor, and none is closed in between).
std::vector<int> find_listening_sockets(const std::string& path) {
  std::vector<int> found;
  // Descriptors 0 to 2 are the standard streams; each other one up to 1023 counts if it is a Unix
  // socket named by path and marked as listening.
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    int listening = 0;
    socklen_t option_length = sizeof(listening);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX && path == address.sun_path &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &option_length) == 0 && listening)
      found.push_back(fd);
  }
  return found;
}

bool has_pending_connection(int listening_fd) {
  pollfd waiting{listening_fd, POLLIN, 0};
  // A zero timeout polls once; POLLIN on a listening socket means a connection waits to be
  // accepted.
  return poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN);
}

TEST_F(StartTest, SecondServerOnTheSamePathTakesNewClients) {
  UnixSocketServer first(path, echo_handler());
  UnixSocketServer second(path, echo_handler());
  ASSERT_TRUE(start_capturing(first).started);
  ASSERT_TRUE(start_capturing(second).started);
  // Both servers keep listening sockets bound to the same name.
  const std::vector<int> listening = find_listening_sockets(path);
  ASSERT_EQ(listening.size(), 2u);

  // The path now leads to the socket the second start() made, so only its listener, the newer and
  // higher descriptor, sees the connection.
  const int client = connect_to(path);
  ASSERT_NE(client, -1);
  EXPECT_FALSE(has_pending_connection(listening[0]));
  EXPECT_TRUE(has_pending_connection(listening[1]));
  close(client);
}

// A listening socket shut down can accept no more, so run() returns.
void stop_serving(const std::string& path, std::thread& serving) {
  const std::vector<int> listening = find_listening_sockets(path);
  ASSERT_EQ(listening.size(), 1u);
  // The blocked accept fails, seen as "accept: Invalid argument", and run() returns.
  shutdown(listening[0], SHUT_RDWR);
  serving.join();
}

TEST(RunTest, ServesClientsOneAfterTheOther) {
  TempFolder folder;
  const std::string path = folder.path() + "/vexmira.sock";
  UnixSocketServer server(path, echo_handler());
  CaptureStdout();
  CaptureStderr();
  ASSERT_TRUE(server.start());
  // run() blocks while serving clients, so it runs on its own thread.
  std::thread serving([&] { server.run(); });

  // The second client waits in the listen queue while the first is served.
  const int first = connect_to(path);
  const int second = connect_to(path);
  ASSERT_NE(first, -1);
  ASSERT_NE(second, -1);
  const Bytes message = frame_message(2, 1, pattern(6));
  // The second client writes first, yet is answered only after the first closes, since run()
  // serves one connection at a time.
  send_bytes(second, message);
  send_bytes(first, message);
  const Bytes first_answer = receive_exactly(first, message.size());
  close(first);
  const Bytes second_answer = receive_exactly(second, message.size());
  close(second);

  stop_serving(path, serving);
  const std::string err = GetCapturedStderr();
  const std::string out = GetCapturedStdout();

  EXPECT_EQ(first_answer, message);
  EXPECT_EQ(second_answer, message);
  EXPECT_EQ(out,
            "Server started, listening for connections...\n"
            "Client connected...\nClient disconnected...\n"
            "Client connected...\nClient disconnected...\n");
  // Each client's close ends its connection at the ID read; the last line is accept failing after
  // stop_serving.
  EXPECT_EQ(err,
            "Failed to read function ID\nFailed to read function ID\n"
            "accept: Invalid argument\n");
}

// With every descriptor taken, accept fails with EMFILE until one is free.
// The server pauses between tries (here, the seam counts the pauses and frees
// the descriptors after a few) and reports the burst once. run() keeps this
// thread; the client's thread is running before the descriptors run out, since
// starting a thread (and the sanitizers' checks) may need one.
TEST(RunTest, AcceptFailingForWantOfDescriptorsPausesAndSaysSoOnce) {
  TempFolder folder;
  const std::string path = folder.path() + "/vexmira.sock";
  UnixSocketServer server(path, echo_handler());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr int kFailedTries = 5;
  int pauses = 0;
  std::promise<void> released;
  // Counts the pauses; the fifth restores the saved limit and releases the client.
  server.set_accept_retry_pause([&] {
    if (++pauses == kFailedTries) {
      setrlimit(RLIMIT_NOFILE, &saved);
      released.set_value();
    }
  });
  CaptureStdout();
  CaptureStderr();
  ASSERT_TRUE(server.start());

  // Once the descriptors are free again: one frame served, then the end of run().
  std::promise<void> client_running;
  bool freed = false;
  Bytes answer;
  const Bytes message = frame_message(1, 1, pattern(3));
  std::thread client([&] {
    client_running.set_value();
    const auto wait = std::chrono::seconds(kNoHangSeconds);
    freed = released.get_future().wait_for(wait) == std::future_status::ready;
    // Restoring the limit here lets run() accept and the test end even if the pauses never reach
    // five; freed then stays false.
    if (!freed) setrlimit(RLIMIT_NOFILE, &saved);  // so that the test can end
    const int fd = connect_to(path);
    send_bytes(fd, message);
    answer = receive_exactly(fd, message.size());
    close(fd);
    std::vector<int> listening = find_listening_sockets(path);
    // Shuts the listener down so that run() returns after this one client.
    if (listening.size() == 1) shutdown(listening[0], SHUT_RDWR);
  });
  client_running.get_future().wait();

  // dup returns the lowest free descriptor; with it closed again and the soft limit set to its
  // number, every new descriptor, accept's included, fails with EMFILE.
  const int lowest_free = dup(0);
  close(lowest_free);
  rlimit none_free = saved;
  none_free.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_free), 0);
  server.run();
  client.join();
  const std::string err = GetCapturedStderr();
  GetCapturedStdout();

  EXPECT_TRUE(freed);
  EXPECT_EQ(answer, message);
  // One failure line, one note about retrying, one success line counting the 5 failed tries, the
  // served client's end, and the final accept failure after the shutdown.
  EXPECT_EQ(err,
            "accept: Too many open files\n"
            "Trying accept again after short pauses; reported again when it succeeds\n"
            "accept succeeded after 5 failed tries\n"
            "Failed to read function ID\n"
            "accept: Invalid argument\n");
}

}  // namespace
