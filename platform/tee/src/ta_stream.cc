// The framing every fingerprint TA server loop speaks on a byte stream.
//
// A request frame is the 16-byte descriptor, a 32-bit length and that many
// message bytes; a reply frame is the descriptor as the TA left it, a 32-bit
// length and the first `len` bytes of the message buffer (`len` clamped to
// the buffer).  Integers are little-endian.  The stream is standard input and
// output, or a Unix socket whose clients are served one after another.  The
// TA behind the frames is a callback, so that this code names neither TA's
// exports.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "kx_pf_fp.h"
#include "kx_sys.h"
#include "teehost/tee_host.h"

namespace teehost {
namespace {

constexpr size_t kDescSize = 16;
constexpr size_t kHeadSize = kDescSize + 4;

uint32_t rd_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void wr_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Reads exactly n bytes: 1 done, 0 end of stream before the first byte,
// -1 broken stream.
int read_full(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return got == 0 ? 0 : -1;
    got += size_t(r);
  }
  return 1;
}

bool write_full(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

int claim_stdout_stream() {
  static int stream_fd = -1;
  if (stream_fd < 0) {
    stream_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (stream_fd < 0) return 1;
    // Whatever else the program writes to standard output now goes to
    // standard error, so it can never break a frame.
    dup2(2, 1);
  }
  return stream_fd;
}

int serve_frames(int in_fd, int out_fd, const TaInvoke& invoke) {
  std::vector<uint8_t> msg(KX_PF_FP_MSG_BUF_SIZE);
  std::vector<uint8_t> discard(4096);
  uint8_t head[kHeadSize];
  for (;;) {
    int r = read_full(in_fd, head, kHeadSize);
    if (r == 0) return 0;
    if (r < 0) return -1;
    tarnwick_param_t param;
    param.head1 = rd_le32(head);
    param.head2 = rd_le32(head + 4);
    param.head3 = rd_le32(head + 8);
    param.len = rd_le32(head + 12);
    uint32_t n = rd_le32(head + 16);
    uint32_t reply_len = 0;
    if (n > msg.size()) {
      // A request that does not fit the message buffer is skipped unserved:
      // its reply is the descriptor as it came and no bytes.
      uint32_t left = n;
      while (left > 0) {
        size_t step = left < discard.size() ? left : discard.size();
        if (read_full(in_fd, discard.data(), step) != 1) return -1;
        left -= uint32_t(step);
      }
    } else {
      if (n && read_full(in_fd, msg.data(), n) != 1) return -1;
      memset(msg.data() + n, 0, msg.size() - n);
      invoke(&param, msg.data(), n);
      reply_len = param.len < msg.size() ? param.len : uint32_t(msg.size());
    }
    uint8_t out[kHeadSize];
    wr_le32(out, param.head1);
    wr_le32(out + 4, param.head2);
    wr_le32(out + 8, param.head3);
    wr_le32(out + 12, param.len);
    wr_le32(out + 16, reply_len);
    if (!write_full(out_fd, out, kHeadSize) || !write_full(out_fd, msg.data(), reply_len))
      return -1;
  }
}

int serve_frames_on_socket(const std::string& path, const TaInvoke& invoke) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    kx_sys_log("fp server: socket path too long: %s\n", path.c_str());
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A stale socket of an earlier run is replaced; anything else is kept.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Only the owner may connect.
  mode_t old = umask(077);
  int b = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (b != 0 || listen(s, 4) != 0) {
    kx_sys_log("fp server: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    ::close(s);
    return -1;
  }
  for (;;) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      ::close(s);
      return -1;
    }
    serve_frames(c, c, invoke);
    ::close(c);
  }
}

}  // namespace teehost
