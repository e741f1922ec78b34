// The second TA's server loop with a recording TA behind its table of
// exports: the order of init, requests and reset, the byte count each
// request gets as data_length, and the frames that come back.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kx_pf_fp.h"
#include "kx_pf_fp_exports.h"
#include "teehost/tfpta.h"

namespace {

// ---- a TA that records what reaches it -----------------------------------------

struct Seen {
  std::string calls;  // 'i' init, 'c' a request, 'r' reset
  std::vector<uint32_t> lengths;
  std::vector<std::vector<uint8_t>> buffers;  // the whole message buffer per request
  bool answer = false;  // class 0: write "OK" and len 2
};
Seen g_seen;

int fake_init() {
  g_seen.calls += 'i';
  return 0;
}
int fake_reset() {
  g_seen.calls += 'r';
  return 0;
}
int fake_invoke(tarnwick_param_t* param, void* data, uint32_t data_length) {
  g_seen.calls += 'c';
  g_seen.lengths.push_back(data_length);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  g_seen.buffers.emplace_back(p, p + KX_PF_FP_MSG_BUF_SIZE);
  if (g_seen.answer && param->head1 == 0) {
    memcpy(data, "OK", 2);
    param->len = 2;
    param->head3 = 0x55;
  }
  return 0;
}
const kx_pf_fp_exports_t kFake = {fake_init, fake_reset, fake_invoke};

// ---- frames ------------------------------------------------------------------------

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> frame(uint32_t h1, uint32_t h2, uint32_t h3, uint32_t len,
                           const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f;
  for (uint32_t w : {h1, h2, h3, len, uint32_t(body.size())}) put32(f, w);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

int memory_file(const std::vector<uint8_t>& bytes) {
  const int fd = memfd_create("tfp-stream", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (!bytes.empty()) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

struct Served {
  int result = -99;
  std::vector<uint8_t> out;
};
Served serve(const std::vector<uint8_t>& stream, bool answer = false) {
  g_seen = Seen{};
  g_seen.answer = answer;
  const int in = memory_file(stream), out = memory_file({});
  Served s;
  s.result = teehost::tfpta_serve_stream(in, out, &kFake);
  const off_t end = lseek(out, 0, SEEK_END);
  s.out.resize(size_t(end));
  if (end > 0) {
    EXPECT_EQ(pread(out, s.out.data(), s.out.size(), 0), ssize_t(end));
  }
  close(in);
  close(out);
  return s;
}

// ---- tests -------------------------------------------------------------------------

TEST(TfpServerLoop, InitBeforeTheFirstRequestAndResetAtTheEndOfTheStream) {
  Served s = serve({});
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(g_seen.calls, "ir");
  EXPECT_TRUE(s.out.empty());

  std::vector<uint8_t> stream = frame(0, 0, 0, 0, std::vector<uint8_t>(2052, 1));
  std::vector<uint8_t> second = frame(1, 132, 0, 0, {});
  stream.insert(stream.end(), second.begin(), second.end());
  s = serve(stream);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(g_seen.calls, "iccr");
}

// data_length is the request's byte count; the buffer past it reads zero.
TEST(TfpServerLoop, EachRequestGetsItsByteCount) {
  for (uint32_t n : {0u, 1u, 2051u, 2052u, 4096u, uint32_t(KX_PF_FP_MSG_BUF_SIZE)}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> body(n);
    for (uint32_t i = 0; i < n; ++i) body[i] = uint8_t(i * 7 + 1);
    Served s = serve(frame(0, 0, 0, 0, body));
    ASSERT_EQ(g_seen.lengths.size(), 1u);
    EXPECT_EQ(g_seen.lengths[0], n);
    const std::vector<uint8_t>& buf = g_seen.buffers[0];
    EXPECT_TRUE(std::equal(body.begin(), body.end(), buf.begin()));
    EXPECT_TRUE(std::all_of(buf.begin() + n, buf.end(), [](uint8_t b) { return b == 0; }));
  }
}

// A reply frame is the descriptor as the TA left it and `len` bytes of the
// buffer, `len` clamped to the buffer; a request the TA leaves untouched
// comes back as it came.
TEST(TfpServerLoop, RepliesCarryTheDescriptorAndTheClampedLength) {
  struct Case {
    const char* what;
    uint32_t h1, h2, h3, len;
    bool answer;
    uint32_t want_h3, want_len, want_bytes;
  } cases[] = {
      {"answered", 0, 0, 0, 0, true, 0x55, 2, 2},
      {"untouched, len within the request", 9, 9, 1, 3, false, 1, 3, 3},
      {"untouched, len past the request", 2, 131, 0, 40, false, 0, 40, 40},
      {"untouched, len past the buffer", 1, 133, 0, 0xFFFFFFFFu, false, 0, 0xFFFFFFFFu,
       KX_PF_FP_MSG_BUF_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> body = {'a', 'b', 'c', 'd', 'e'};
    Served s = serve(frame(c.h1, c.h2, c.h3, c.len, body), c.answer);
    EXPECT_EQ(s.result, 0);
    ASSERT_EQ(s.out.size(), 20u + c.want_bytes);
    EXPECT_EQ(get32(&s.out[0]), c.h1);
    EXPECT_EQ(get32(&s.out[4]), c.h2);
    EXPECT_EQ(get32(&s.out[8]), c.want_h3);
    EXPECT_EQ(get32(&s.out[12]), c.want_len);
    EXPECT_EQ(get32(&s.out[16]), c.want_bytes);
    if (c.answer) {
      EXPECT_EQ(memcmp(&s.out[20], "OK", 2), 0);
    } else {
      // The request's own bytes, then the zeroed rest of the buffer.
      EXPECT_EQ(memcmp(&s.out[20], body.data(), std::min<size_t>(5, c.want_bytes)), 0);
      EXPECT_TRUE(std::all_of(s.out.begin() + 20 + std::min<size_t>(5, c.want_bytes), s.out.end(),
                              [](uint8_t b) { return b == 0; }));
    }
  }
}

// A request larger than the buffer is skipped unserved, its descriptor
// returned with no bytes, and the stream goes on; a broken frame ends the
// stream with -1, and the TA is still reset.
TEST(TfpServerLoop, OversizeRequestsAndBrokenStreams) {
  std::vector<uint8_t> stream =
      frame(0, 0, 0, 7, std::vector<uint8_t>(KX_PF_FP_MSG_BUF_SIZE + 1, 0xAB));
  std::vector<uint8_t> next = frame(0, 0, 0, 0, {1, 2, 3});
  stream.insert(stream.end(), next.begin(), next.end());
  Served s = serve(stream, true);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(g_seen.calls, "icr");
  ASSERT_EQ(g_seen.lengths.size(), 1u);
  EXPECT_EQ(g_seen.lengths[0], 3u);
  ASSERT_EQ(s.out.size(), 20u + 22u);
  EXPECT_EQ(get32(&s.out[12]), 7u);
  EXPECT_EQ(get32(&s.out[16]), 0u);
  EXPECT_EQ(get32(&s.out[20 + 16]), 2u);

  for (size_t cut : {size_t(3), size_t(19), size_t(20 + 2)}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> broken = frame(0, 0, 0, 0, {1, 2, 3, 4});
    broken.resize(cut);
    s = serve(broken);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(g_seen.calls, "ir");
    EXPECT_TRUE(s.out.empty());
  }
}

TEST(TfpServerLoop, AnIncompleteTableIsRefused) {
  g_seen = Seen{};
  const kx_pf_fp_exports_t no_reset = {fake_init, nullptr, fake_invoke};
  EXPECT_EQ(kx_pf_fp_serve(nullptr), -1);
  EXPECT_EQ(kx_pf_fp_serve(&no_reset), -1);
  EXPECT_EQ(g_seen.calls, "");
}

}  // namespace
