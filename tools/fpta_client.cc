/*
 * Exchanges framed messages with a server program over a pipe pair or a socket. A frame is five
 * little-endian 32-bit words, the last being the payload size, and then the payload. Connection
 * owns the descriptors and any child it started, while Client builds messages and passes them
 * through exchange(), which sends one frame and blocks for one reply. A broken stream shows as
 * false or nullopt, whereas a refusal by the server arrives as a nonzero result in a Reply.
 * Nothing here locks, so requests on one connection must not overlap.
 */
#include "fpta_client.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace fpclient {
namespace {

// Building the value from bytes works at any alignment and host byte order.
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int32_t rd32s(const uint8_t* p) { return int32_t(rd32(p)); }
void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The fourth word, at offset 12, stays zero in requests; replies carry their result there.
std::vector<uint8_t> header(uint32_t cmd, int32_t dlen, int32_t chunk) {
  std::vector<uint8_t> h(16, 0);
  wr32(h.data(), cmd);
  wr32(h.data() + 4, uint32_t(dlen));
  wr32(h.data() + 8, uint32_t(chunk));
  return h;
}

// A stream may deliver a frame in pieces, hence the loop. End of stream before n bytes counts as
// failure.
bool read_full(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool write_full(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. The pipes made
    // by spawn() are not sockets, so send fails with ENOTSOCK and write takes over.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

Reply parse_reply(const std::vector<uint8_t>& b) {
  Reply r;
  // A short message yields a default Reply whose result of 0 reads as success, so callers check
  // for 16 bytes beforehand.
  if (b.size() < 16) return r;
  r.cmd = rd32(b.data());
  r.dlen = rd32s(b.data() + 4);
  r.chunk_len = rd32s(b.data() + 8);
  r.result = rd32s(b.data() + 12);
  r.data.assign(b.begin() + 16, b.end());
  return r;
}

}  // namespace

std::unique_ptr<Connection> Connection::spawn(const std::string& program) {
  int to_child[2], from_child[2];
  // Close-on-exec drops the child's original pipe ends, while the dup2 copies on 0 and 1 survive.
  // Otherwise the child would hold the write end of its own input and never see it end.
  if (pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // _exit skips the parent's exit handlers and buffered output copied by fork. A program that
    // cannot be started thus shows up in a failing exchange, not as a null from spawn().
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return std::unique_ptr<Connection>(new Connection(from_child[0], to_child[1], pid));
}

std::unique_ptr<Connection> Connection::connect(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, so a length equal to the array is refused too.
  if (socket_path.size() >= sizeof addr.sun_path) return nullptr;
  memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return nullptr;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return nullptr;
  }
  // A second descriptor for the same socket lets close() treat the read and write sides alike
  // without closing one number twice.
  int w = dup(s);
  return std::unique_ptr<Connection>(new Connection(s, w, -1));
}

std::unique_ptr<Connection> Connection::adopt(int read_fd, int write_fd) {
  return std::unique_ptr<Connection>(new Connection(read_fd, write_fd, -1));
}

Connection::~Connection() { close(); }

// Both ends must be closed before the wait, because a child reading its input may exit only when
// that input ends. The value is the raw waitpid status, so exit code 3 comes back as 768. A
// repeated call does nothing and returns 0.
int Connection::close() {
  if (wfd_ >= 0) ::close(wfd_);
  if (rfd_ >= 0) ::close(rfd_);
  wfd_ = rfd_ = -1;
  int status = 0;
  if (child_ > 0) {
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }
  return status;
}

bool Connection::exchange(const Descriptor& d, const std::vector<uint8_t>& msg, Frame* reply) {
  if (wfd_ < 0 || rfd_ < 0) return false;
  uint8_t head[20];
  wr32(head, d.head1);
  wr32(head + 4, d.head2);
  wr32(head + 8, d.head3);
  wr32(head + 12, d.len);
  wr32(head + 16, uint32_t(msg.size()));
  if (!write_full(wfd_, head, sizeof head) || !write_full(wfd_, msg.data(), msg.size()))
    return false;
  uint8_t in[20];
  if (!read_full(rfd_, in, sizeof in)) return false;
  reply->desc = {rd32(in), rd32(in + 4), rd32(in + 8), rd32(in + 12)};
  const uint32_t n = rd32(in + 16);
  // The size comes from the peer and is bounded before allocating. The payload stays unread here,
  // so the stream is no longer at a frame boundary and the connection should be dropped.
  if (n > 0x8000) return false;
  reply->bytes.resize(n);
  return n == 0 || read_full(rfd_, reply->bytes.data(), n);
}

std::vector<LogLine> parse_log_ring(const uint8_t* p, size_t n) {
  std::vector<LogLine> out;
  size_t i = 0;
  // A record is '!', a 4-byte level, a 32-byte tag and zero-terminated text, so 38 bytes is the
  // least; the text "abc" makes it 41.
  while (i + 38 <= n && p[i] == '!') {
    LogLine l;
    l.level = rd32(p + i + 1);
    const char* tag = reinterpret_cast<const char*>(p + i + 5);
    // A tag filling all 32 bytes has no terminating zero.
    l.tag.assign(tag, strnlen(tag, 32));
    const char* text = reinterpret_cast<const char*>(p + i + 37);
    const size_t len = strnlen(text, n - i - 37);
    if (i + 37 + len >= n) break;  // a record without its end
    l.text.assign(text, len);
    out.push_back(std::move(l));
    i += 38 + len;
  }
  return out;
}

std::string format_log_line(const LogLine& l) {
  const char mark = l.level <= 1 ? 'D' : l.level == 2 ? 'I' : 'E';
  return std::string("[") + mark + "] [" + l.tag + "]: " + l.text;
}

std::optional<Reply> Client::transfer(const std::vector<uint8_t>& msg) {
  Frame f;
  if (!conn_.exchange(Descriptor{}, msg, &f)) return std::nullopt;
  if (f.bytes.size() < 16) return std::nullopt;
  return parse_reply(f.bytes);
}

std::optional<Reply> Client::command(uint32_t cmd, const std::vector<uint8_t>& data,
                                     int32_t room) {
  std::vector<uint8_t> msg = header(cmd, room, 0);
  msg.insert(msg.end(), data.begin(), data.end());
  return transfer(msg);
}

std::optional<Reply> Client::segmented(uint32_t cmd, const std::vector<uint8_t>& data,
                                       int32_t room, int32_t segment) {
  // The upper bound keeps a segment plus its 16-byte header within the 0x8000 bytes that
  // exchange() accepts in a reply.
  segment = std::clamp(segment, 16, kMaxChunk);
  auto reset = transfer(header(kCmdReset, 0, 0));
  if (!reset) return std::nullopt;
  if (reset->result != 0) return reset;
  // The inner message has a header of its own and is cut up header and all; the reply is put
  // together the same way.
  std::vector<uint8_t> whole = header(cmd, room, 0);
  whole.insert(whole.end(), data.begin(), data.end());

  std::optional<Reply> r;
  size_t off = 0;
  do {
    const size_t n = std::min(whole.size() - off, size_t(segment));
    // dlen counts the bytes still to come after this segment. A 116-byte message in segments of 50
    // sends 50, 50 and 16 bytes with dlen 66, 16 and 0.
    std::vector<uint8_t> msg = header(kCmdSend, int32_t(whole.size() - off - n), int32_t(n));
    msg.insert(msg.end(), whole.begin() + long(off), whole.begin() + long(off + n));
    off += n;
    r = transfer(msg);
    if (!r || r->result != 0) return r;
  } while (off < whole.size());

  // The last segment's answer carries the first piece of the reply message.
  std::vector<uint8_t> reply(r->data.begin(), r->data.begin() + std::min<long>(r->chunk_len, long(r->data.size())));
  int32_t left = r->dlen;
  // Each answer's dlen says how much is still waiting, and the loop ends when it reaches zero.
  while (left > 0) {
    auto piece = transfer(header(kCmdReceive, 0, segment));
    if (!piece || piece->result != 0) return piece;
    reply.insert(reply.end(), piece->data.begin(), piece->data.end());
    left = piece->dlen;
  }
  if (reply.size() < 16) return std::nullopt;
  Reply out = parse_reply(reply);
  return out;
}

std::optional<Frame> Client::pay(uint32_t head1, uint32_t head2, uint32_t len) {
  Frame f;
  Descriptor d{head1, head2, 0, len};
  // The answers are written into the message buffer; the request carries a
  // zeroed buffer of the size of the largest answer.
  if (!conn_.exchange(d, std::vector<uint8_t>(128, 0), &f)) return std::nullopt;
  return f;
}

std::optional<std::vector<LogLine>> Client::logcat(int32_t room) {
  auto r = command(kCmdLogcat, {}, room);
  if (!r) return std::nullopt;
  // A refusal gives an empty list; nullopt is kept for a failed exchange.
  if (r->result != 0) return std::vector<LogLine>{};
  // A negative dlen is raised to 0 before the cast, which would otherwise make it huge.
  const size_t n = std::min(r->data.size(), size_t(std::max(r->dlen, 0)));
  return parse_log_ring(r->data.data(), n);
}

}  // namespace fpclient
