// Client of the fingerprint TA program, standing in for its normal-world
// client: request frames over a byte stream, whole and segmented fingerprint
// messages, payment queries and the log drain.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fpclient {

// Fingerprint message commands the client itself drives.
constexpr uint32_t kCmdLogcat = 0x1000;
constexpr uint32_t kCmdSend = 0x1001;
constexpr uint32_t kCmdReceive = 0x1002;
constexpr uint32_t kCmdReset = 0x1003;
constexpr uint32_t kCmdCreate = 0x1004;
constexpr uint32_t kCmdDestroy = 0x1005;
constexpr uint32_t kReplyBit = 0x80000000u;
// Payload one platform message carries behind its header.
constexpr int32_t kMaxChunk = 0x8000 - 16;

struct Descriptor {
  uint32_t head1 = 0, head2 = 0, head3 = 0, len = 0;
};

struct Frame {
  Descriptor desc;
  std::vector<uint8_t> bytes;
};

// A stream to the TA program's server loop.
class Connection {
 public:
  // Starts `program` with the stream on its standard input and output.
  static std::unique_ptr<Connection> spawn(const std::string& program);
  // Connects to the server loop listening on a Unix socket.
  static std::unique_ptr<Connection> connect(const std::string& socket_path);
  // Uses two descriptors the caller owns no longer.
  static std::unique_ptr<Connection> adopt(int read_fd, int write_fd);
  ~Connection();

  // One request frame out, one reply frame back.
  bool exchange(const Descriptor& desc, const std::vector<uint8_t>& msg, Frame* reply);
  // Ends the stream and, for a started program, waits for it; its exit status.
  int close();

 private:
  Connection(int r, int w, pid_t child) : rfd_(r), wfd_(w), child_(child) {}
  int rfd_, wfd_;
  pid_t child_;
};

// A fingerprint message reply.
struct Reply {
  uint32_t cmd = 0;
  int32_t dlen = 0, chunk_len = 0, result = 0;
  std::vector<uint8_t> data;
};

struct LogLine {
  uint32_t level = 0;
  std::string tag, text;
};
// The records of a drained log ring, up to its end marker.
std::vector<LogLine> parse_log_ring(const uint8_t* p, size_t n);
// "[I] [tag]: text", the TA's own console form.
std::string format_log_line(const LogLine& line);

class Client {
 public:
  explicit Client(Connection& c) : conn_(c) {}
  // A whole message: `room` is its dlen, the room for reply data.
  std::optional<Reply> command(uint32_t cmd, const std::vector<uint8_t>& data, int32_t room);
  // A message sent in segments of `segment` bytes after a reset; the reply
  // is fetched in pieces of the same size.  A refused segment ends the
  // exchange: its reply is returned with the transport's result.
  std::optional<Reply> segmented(uint32_t cmd, const std::vector<uint8_t>& data, int32_t room,
                                 int32_t segment);
  // A payment query; the reply's descriptor and its bytes.
  std::optional<Frame> pay(uint32_t head1, uint32_t head2, uint32_t len = 0);
  // Drains the TA log.
  std::optional<std::vector<LogLine>> logcat(int32_t room = kMaxChunk);

 private:
  std::optional<Reply> transfer(const std::vector<uint8_t>& msg);
  Connection& conn_;
};

}  // namespace fpclient
