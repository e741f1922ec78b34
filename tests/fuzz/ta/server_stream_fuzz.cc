// The byte stream the fingerprint TA server loops read (request frames:
// 16-byte descriptor, 32-bit length, that many message bytes), served by the
// loop of kx_pf_fp_main with the first TA behind it, then by the second TA's
// loop with that TA (its link unit, beside the first) behind it.  The input
// is the whole stream, so it may end anywhere.
//
// Whatever the input, for each loop: no fault; one well-formed reply frame
// per complete request frame, its length at most the message buffer; the
// loop ends with 0 exactly when the stream ended at a frame boundary; and a
// valid request on a new stream is then still answered normally.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "kx_pf_fp.h"
#include "kx_pf_fp_exports.h"
#include "ta_fuzz.h"
#include "teehost/tfpta.h"
#include "vx_bytes.h"
#include "vx_tables.h"

namespace {

constexpr size_t kHead = 20;

// A memory file holding `bytes`, read from its start.
int memory_file(const uint8_t* bytes, size_t n) {
  const int fd = memfd_create("fp-fuzz-stream", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd, bytes + done, n - done);
    FUZZ_CHECK(w > 0);
    done += size_t(w);
  }
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

std::vector<uint8_t> contents(int fd) {
  const off_t end = lseek(fd, 0, SEEK_END);
  FUZZ_CHECK(end >= 0);
  std::vector<uint8_t> out(static_cast<size_t>(end));
  FUZZ_CHECK(pread(fd, out.data(), out.size(), 0) == ssize_t(out.size()));
  return out;
}

// Serves `stream` with the first TA (or the second) and returns the loop's
// result and the reply stream.
int serve(const uint8_t* stream, size_t n, std::vector<uint8_t>* replies, bool second = false) {
  const int in = memory_file(stream, n);
  const int out = memory_file(nullptr, 0);
  const int r = second ? teehost::tfpta_serve_stream(in, out, tessmark_fpta_entry())
                       : teehost::serve_stream(in, out);
  *replies = contents(out);
  close(in);
  close(out);
  return r;
}

// Complete request frames at the start of the stream, and whether the
// stream ends right after the last of them.
struct Framing {
  std::vector<uint32_t> lengths;  // message bytes of each complete frame
  bool clean_end = false;
};
Framing frames_of(const uint8_t* p, size_t n) {
  Framing f;
  size_t at = 0;
  for (;;) {
    if (at == n) {
      f.clean_end = true;
      return f;
    }
    if (n - at < kHead) return f;
    const uint32_t len = vx_rd_le32(p + at + 16);
    if (n - at - kHead < len) return f;
    f.lengths.push_back(len);
    at += kHead + len;
  }
}

// One reply frame per complete request: the descriptor, a length within
// the message buffer, that many bytes.  A request longer than the buffer is
// skipped: its descriptor comes back as it came, with no bytes.
void check_replies(const uint8_t* data, const Framing& f, const std::vector<uint8_t>& replies) {
  size_t at = 0, req = 0;
  for (uint32_t len : f.lengths) {
    FUZZ_CHECK(replies.size() - at >= kHead);
    const uint32_t reply_len = vx_rd_le32(replies.data() + at + 16);
    FUZZ_CHECK(reply_len <= KX_PF_FP_MSG_BUF_SIZE);
    if (len > KX_PF_FP_MSG_BUF_SIZE) {
      FUZZ_CHECK(reply_len == 0);
      FUZZ_CHECK(std::memcmp(replies.data() + at, data + req, 16) == 0);
    }
    FUZZ_CHECK(replies.size() - at - kHead >= reply_len);
    at += kHead + reply_len;
    req += kHead + len;
  }
  FUZZ_CHECK(at == replies.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ta_fuzz::reset_all();
  kx_pf_fp_init();
  test_chip::reset();
  test_chip::bind(ta_fuzz::kChipId);

  std::vector<uint8_t> replies;
  const int r = serve(data, size, &replies);
  const Framing f = frames_of(data, size);
  FUZZ_CHECK(r == (f.clean_end ? 0 : -1));
  check_replies(data, f, replies);

  // A new stream with one valid request: a whole message of a command no
  // handler serves gets its refusal, as from a fresh TA.
  uint8_t frame[kHead + 24] = {};
  vx_wr_le32(frame + 16, 24);
  vx_wr_le32(frame + kHead, VX_CMD_TA_POST_ENROLL);
  vx_wr_le32s(frame + kHead + 4, 8);
  vx_wr_le32s(frame + kHead + 8, 8);
  FUZZ_CHECK(serve(frame, sizeof frame, &replies) == 0);
  FUZZ_CHECK(replies.size() == kHead + 16);
  FUZZ_CHECK(vx_rd_le32(replies.data() + 12) == 16 && vx_rd_le32(replies.data() + 16) == 16);
  FUZZ_CHECK(vx_rd_le32(replies.data() + kHead) == (VX_CMD_TA_POST_ENROLL | VX_MSG_REPLY_BIT));
  FUZZ_CHECK(vx_rd_le32s(replies.data() + kHead + 12) == VX_ERROR_PROTOCOL);

  // The second TA's loop on the same stream, then a request of a class that
  // TA does not serve, which comes back untouched.
  FUZZ_CHECK(serve(data, size, &replies, true) == (f.clean_end ? 0 : -1));
  check_replies(data, f, replies);
  uint8_t unserved[kHead + 4] = {9, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0,
                                 't', 'f', 'p', '2'};
  FUZZ_CHECK(serve(unserved, sizeof unserved, &replies, true) == 0);
  FUZZ_CHECK(replies.size() == sizeof unserved);
  FUZZ_CHECK(std::memcmp(replies.data(), unserved, sizeof unserved) == 0);
  return 0;
}
