// The second TA's message entry point, as its server loop calls it: a
// sequence of requests on a fresh TA state, with a chip of its family on the
// bus and an empty trusted-storage root.
//
// Input: byte 0 places the finger (0: off; otherwise on a window of a print,
// its corner picked by the byte), then up to 16 requests, each {u32 head1,
// u32 head2, u32 head3, u32 len, u32 data_length, u16 n, n message bytes},
// little-endian.  The message bytes start a buffer of 0x8000 bytes, zero up
// to data_length and a fill pattern beyond; data_length is clamped to the
// buffer, as the loop never passes more than it holds.
//
// Whatever the input: no reply is written past data_length, the descriptor
// keeps its class, sub-command and head3, a reply length the TA sets fits in
// data_length, and afterwards a valid request still gets its normal answer
// (the chip id, and the WeChat query's 290 bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../fp_server/ta_host.h"
#include "../fuzz_check.h"

namespace {

constexpr size_t kBuffer = 0x8000;
constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xC3;
constexpr int kMaxRequests = 16;

fp_server_test::TaHost* g_host = nullptr;
std::shared_ptr<const sensorhost::Picture> g_print;

uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Serves one request in a guarded buffer and checks what the TA left there.
void serve(uint32_t h1, uint32_t h2, uint32_t h3, uint32_t len, uint32_t data_length,
           const uint8_t* msg, size_t n) {
  if (data_length > kBuffer) data_length = kBuffer;
  // The request's bytes, zeros up to data_length, the fill pattern beyond.
  std::vector<uint8_t> buf(kBuffer + kGuard, kFill);
  memset(buf.data(), 0, data_length);
  memcpy(buf.data(), msg, n);
  const std::vector<uint8_t> before = buf;
  tarnwick_param_t desc{h1, h2, h3, len};
  kx_pf_fp_invoke_command(&desc, buf.data(), data_length);
  FUZZ_CHECK(memcmp(buf.data() + data_length, before.data() + data_length,
                    buf.size() - data_length) == 0);
  FUZZ_CHECK(desc.head1 == h1 && desc.head2 == h2 && desc.head3 == h3);
  FUZZ_CHECK(desc.len == len || desc.len <= data_length);
}

void drop_host() {
  delete g_host;
  g_host = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The host's folder goes when the program ends.
  g_host = new fp_server_test::TaHost("/tmp/fuzz-tfp-message-XXXXXX");
  atexit(drop_host);
  g_print = fp_server_test::scene_print(std::string(FP_SOURCE_ROOT) +
                                        "/tests/data/fvc2002/DB3_B/101_1.pgm");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_host) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 1) return 0;
  // A fresh TA: new chip, empty storage, the clock back at its start.
  l4host::clock::set_virtual(true, 1'000'000'000ull);
  g_host->wipe_storage();
  g_host->new_chip();
  g_host->reboot();
  if (data[0] && g_print) g_host->place(g_print, 60 + (data[0] & 0x0F) * 8, 80 + (data[0] >> 4) * 8);

  size_t at = 1;
  for (int k = 0; k < kMaxRequests && at + 22 <= size; ++k) {
    const uint8_t* p = data + at;
    const size_t n = std::min<size_t>(uint16_t(p[20] | p[21] << 8), size - at - 22);
    serve(rd32(p), rd32(p + 4), rd32(p + 8), rd32(p + 12), rd32(p + 16), p + 22,
          std::min(n, kBuffer));
    at += 22 + n;
  }

  // A valid request afterwards gets its normal answer.
  const fp_server_test::TaAnswer chip = g_host->request(FP_REQUEST_GET_CHIP_ID);
  FUZZ_CHECK(chip.desc.len == TFP_RSP_BYTES);
  FUZZ_CHECK(chip.word(0) == TFP_SERVED_CHIP_ID);
  const fp_server_test::TaAnswer w = g_host->invoke(2, 150, {}, TFP_REQ_BYTES);
  FUZZ_CHECK(w.desc.len == 290);
  FUZZ_CHECK(memcmp(w.buf.data() + 32, "FP_TEST_V0.1", 13) == 0);
  return 0;
}
