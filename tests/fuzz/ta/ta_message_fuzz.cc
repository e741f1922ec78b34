// Requests a client sends the first TA, through the export the platform's
// server calls (kx_pf_fp_invoke_command): whole fingerprint messages that go
// to the command dispatcher vx_trustlet_message_cb, the same messages sent
// in segments and fetched back, raw transport headers, payment queries and,
// between them, the finger placed on or lifted from the sensor.  The sensor
// is a simulated chip of the 577x family on the SPI bus, with prints of
// tests/data/ as what it sees, so the captures of interrupt sequences go
// through the chip's driver, the frame pipeline and the matching engine.
//
// Input: byte 0 bit 0 set makes the builtin buffer's allocation fail (the TA
// then assembles in place), bits 1-2 pick the chip (0x5781, 0x5771, 0x5773,
// 0x5733); then requests until the input ends, each
//   u8 kind, then by kind (k = kind % 5):
//   0 whole:   u8 command, i32 dlen, i32 chunk_len, u16 n, n data bytes
//   1 segments: u8 command, i32 dlen (room), u16 n, n data bytes,
//              u16 segment size (at least a 64th of the message), u16
//              receive size
//   2 raw:     16 header bytes, u16 n, n data bytes
//   3 payment: u8 class (1 or 2), u8 sub-command, u16 n, n bytes of buffer
//   4 finger:  u8 print (0: finger off, else print (p - 1) % 4 of the
//              list below), u8 x, u8 y (the window's offset in the print)
// A command byte below the table's size names a command of the table
// (the configuration, statistics, device and payment-key syncs among them),
// any other is followed by a u32 code.  Lengths are cut to what is left.
//
// Whatever the input: no fault or sanitizer report; every reply lies inside
// the platform buffer (its length word at most the buffer, its payload at
// most the buffer's data area, nothing written past the reply's room); and
// afterwards a reset and valid requests, whole and in segments, still get
// their normal answers.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "kx_pf_fp.h"
#include "sensorhost/chip.h"
#include "sensorhost/chip577x.h"
#include "sensorhost/scene.h"
#include "ta_fuzz.h"
#include "test_data.h"
#include "vx_bytes.h"
#include "vx_tables.h"
#include "vx_trustlet.h"

namespace {

constexpr size_t kBuf = KX_PF_FP_MSG_BUF_SIZE;
constexpr int32_t kDataRoom = int32_t(kBuf - VX_MSG_HEADER_SIZE);
constexpr uint8_t kCanary = 0xA5;
// Requests and interrupts processed per input at most: an interrupt may
// run a capture through the pipeline and the engine, a request a start of
// the TA.  The corpus replay runs whole sessions (an enrolment of fifteen
// captures, then verifications: some 150 ms); under the fuzzer's
// instrumentation a capture costs some 0.2 s and a start some 40 ms, so
// there an input gets the first requests and a few captures of a session
// and stays far below the per-input timeout.
#ifdef FP_FUZZ_CORPUS
constexpr int kMaxRequests = 256;
constexpr int kMaxInterrupts = 64;
#else
constexpr int kMaxRequests = 32;
constexpr int kMaxInterrupts = 4;
#endif
int g_interrupts = 0;

// Whether a request of this command may still be sent.
bool within_budget(uint32_t cmd) {
  return cmd != VX_CMD_TA_PROCESS_IRQ || ++g_interrupts <= kMaxInterrupts;
}

constexpr uint32_t kCommands[] = {
    VX_CMD_TA_SYNC_CONFIG,   VX_CMD_TA_SYNC_STATS,    VX_CMD_TA_INIT_DEVICE, VX_CMD_TA_PAY_SET_KEY,
    VX_CMD_TA_LOGCAT,        VX_CMD_TA_CREATE_TA,     VX_CMD_TA_DESTROY_TA,  VX_CMD_TA_INITIALIZE_TA,
    VX_CMD_TA_SUBCON_SEND,   VX_CMD_TA_SUBCON_RECEIVE, VX_CMD_TA_SUBCON_RESET, VX_CMD_TA_POST_ENROLL,
};

struct Reader {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  // Up to `want` bytes, fewer when the input ends first.
  std::vector<uint8_t> bytes(size_t want) {
    const size_t k = want < n ? want : n;
    std::vector<uint8_t> out(p, p + k);
    p += k;
    n -= k;
    return out;
  }
  uint32_t command() {
    const uint8_t c = u8();
    return c < std::size(kCommands) ? kCommands[c] : u32();
  }
};

// Whether n bytes at p all hold the canary.  Kept out of the coverage
// instrumentation: its compares would otherwise dominate every run and
// teach the fuzzer nothing.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
bool all_canary(const uint8_t* p, size_t n) {
  uint64_t word;
  std::memset(&word, kCanary, sizeof word);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    __builtin_memcpy(&v, p + i, 8);
    if (v != word) return false;
  }
  for (; i < n; ++i)
    if (p[i] != kCanary) return false;
  return true;
}

// One platform message buffer of exactly the platform's size, so a write
// past it is a sanitizer report; behind what the request fills, a canary.
struct Platform {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBuf, kCanary);
  tarnwick_param_t param{0, 0, 0, 0};
  size_t dirty = kBuf;  // bytes from the start that may differ from the canary

  void set(uint32_t cmd, int32_t dlen, int32_t chunk, const std::vector<uint8_t>& data) {
    std::memset(buf.data(), kCanary, dirty);
    dirty = kBuf;
    vx_wr_le32(buf.data(), cmd);
    vx_wr_le32s(buf.data() + 4, dlen);
    vx_wr_le32s(buf.data() + 8, chunk);
    vx_wr_le32s(buf.data() + 12, 0);
    const size_t n = data.size() < size_t(kDataRoom) ? data.size() : size_t(kDataRoom);
    if (n) std::memcpy(buf.data() + 16, data.data(), n);
  }
  int32_t dlen() const { return vx_rd_le32s(buf.data() + 4); }
  int32_t chunk() const { return vx_rd_le32s(buf.data() + 8); }
  int32_t result() const { return vx_rd_le32s(buf.data() + 12); }
  uint32_t cmd() const { return vx_rd_le32(buf.data()); }

  // Sends the request in the buffer as a fingerprint message whose data
  // fills `filled` bytes and checks the reply's bounds.
  int invoke(size_t filled) {
    const uint32_t req_cmd = cmd();
    auto clamp = [](int32_t v) { return v < 0 ? 0 : v > kDataRoom ? kDataRoom : v; };
    // The room of the reply's data: the request's dlen for a whole
    // message, the asked chunk for a segment; a TA that assembles in place
    // serves the embedded message in this very buffer.
    size_t room = size_t(clamp(dlen()));
    if (req_cmd == VX_CMD_TA_SUBCON_SEND || req_cmd == VX_CMD_TA_SUBCON_RECEIVE)
      room = size_t(clamp(chunk()));
    if (req_cmd == VX_CMD_TA_SUBCON_SEND && !segmented) room = size_t(kDataRoom);
    // A log drain that does not fit still writes the end marker.
    if (req_cmd == VX_CMD_TA_LOGCAT && room == 0) room = 1;
    param = {0, 0, 0, 0};
    const int r = kx_pf_fp_invoke_command(&param, buf.data());
    FUZZ_CHECK(param.len >= VX_MSG_HEADER_SIZE && param.len <= kBuf);
    const int32_t c = chunk();
    FUZZ_CHECK(c >= 0 && c <= kDataRoom);
    FUZZ_CHECK(param.len == uint32_t(c) + VX_MSG_HEADER_SIZE);
    // Nothing is written past the reply's room or the request's data.
    const size_t keep = VX_MSG_HEADER_SIZE + (filled > room ? filled : room);
    FUZZ_CHECK(all_canary(buf.data() + keep, kBuf - keep));
    dirty = keep;
    FUZZ_CHECK(cmd() & VX_MSG_REPLY_BIT);
    return r;
  }
};

size_t cut(size_t n) { return n < size_t(kDataRoom) ? n : size_t(kDataRoom); }

void whole(Platform& pf, Reader& in) {
  const uint32_t cmd = in.command();
  const int32_t dlen = int32_t(in.u32());
  const int32_t chunk = int32_t(in.u32());
  const auto data = in.bytes(in.u16());
  if (!within_budget(cmd)) return;
  pf.set(cmd, dlen, chunk, data);
  pf.invoke(cut(data.size()));
}

// The exchange as the client drives it: reset, the embedded message in
// pieces, then receives until nothing is left (or the TA refuses).
void segments(Platform& pf, Reader& in) {
  const uint32_t cmd = in.command();
  const int32_t room = int32_t(in.u32());
  std::vector<uint8_t> message(VX_MSG_HEADER_SIZE, 0);
  vx_wr_le32(message.data(), cmd);
  vx_wr_le32s(message.data() + 4, room);
  const auto data = in.bytes(in.u16());
  message.insert(message.end(), data.begin(), data.end());
  // At most 64 pieces, so one exchange stays cheap.
  size_t piece = in.u16() % size_t(kDataRoom) + 1;
  if (piece < (message.size() + 63) / 64) piece = (message.size() + 63) / 64;
  const int32_t want = int32_t(in.u16() % size_t(kDataRoom + 1));
  if (!within_budget(cmd)) return;

  pf.set(VX_CMD_TA_SUBCON_RESET, 0, 0, {});
  FUZZ_CHECK(pf.invoke(0) == 0);
  for (size_t at = 0; at < message.size(); at += piece) {
    const size_t n = message.size() - at < piece ? message.size() - at : piece;
    const int32_t left = int32_t(message.size() - at - n);
    pf.set(VX_CMD_TA_SUBCON_SEND, left, int32_t(n),
           std::vector<uint8_t>(message.begin() + long(at), message.begin() + long(at + n)));
    if (pf.invoke(n) != 0) return;
  }
  for (int i = 0; i < 64 && pf.dlen() > 0; ++i) {
    pf.set(VX_CMD_TA_SUBCON_RECEIVE, 0, want, {});
    if (pf.invoke(0) != 0) return;
    if (want == 0) break;
  }
}

void raw(Platform& pf, Reader& in) {
  const auto head = in.bytes(VX_MSG_HEADER_SIZE);
  const auto data = in.bytes(in.u16());
  uint8_t h[16] = {};
  if (!head.empty()) std::memcpy(h, head.data(), head.size());
  if (!within_budget(vx_rd_le32(h))) return;
  // A piece that starts an embedded message counts as that message.
  if (vx_rd_le32(h) == VX_CMD_TA_SUBCON_SEND && data.size() >= 4 && !within_budget(vx_rd_le32(data.data())))
    return;
  pf.set(vx_rd_le32(h), vx_rd_le32s(h + 4), vx_rd_le32s(h + 8), data);
  std::memcpy(pf.buf.data() + 12, h + 12, 4);
  const int r = pf.invoke(cut(data.size()));
  // A reply sent back as a request is refused.
  if (vx_rd_le32s(h) < 0) FUZZ_CHECK(r == VX_ERROR_PROTOCOL);
}

// The chips of the family, and the prints the finger is taken from: two
// impressions of one finger that enrol it, a third that matches it, and
// another finger.
constexpr uint16_t kChips[] = {0x5781, 0x5771, 0x5773, 0x5733};
constexpr const char* kPrints[] = {"fvc2002/DB3_B/105_1.pgm", "fvc2002/DB3_B/105_2.pgm",
                                   "fvc2002/DB3_B/105_3.pgm", "fvc2002/DB3_B/101_1.pgm"};

// Read on first use, from inside a run: a missing print fails the run's
// test with a message naming it (the finger then stays off).
const std::vector<std::shared_ptr<const sensorhost::Picture>>& prints() {
  static const auto loaded = [] {
    std::vector<std::shared_ptr<const sensorhost::Picture>> out;
    for (const char* name : kPrints) {
      const fp_test::Pgm p = fp_test::load_pgm(name);
      if (p.empty()) {
        out.push_back(nullptr);
        continue;
      }
      auto pic = std::make_shared<sensorhost::Picture>();
      pic->cols = p.cols;
      pic->rows = p.rows;
      pic->pixels = p.pixels;
      out.push_back(std::move(pic));
    }
    return out;
  }();
  return loaded;
}

std::shared_ptr<sensorhost::Chip577x> g_chip;

void finger(Reader& in) {
  const uint8_t which = in.u8();
  const uint8_t x = in.u8(), y = in.u8();
  auto& timeline = g_chip->scene().timeline;
  timeline.clear();
  if (which == 0) return;
  const auto& print = prints()[size_t(which - 1) % std::size(kPrints)];
  if (!print) return;
  sensorhost::Phase on;
  on.finger.on = true;
  on.finger.print = print;
  on.finger.x = x;
  on.finger.y = y;
  timeline.push_back(on);
}

void payment(Platform& pf, Reader& in) {
  const uint32_t head1 = (in.u8() & 1) + 1;
  const uint32_t head2 = in.u8();
  const auto data = in.bytes(in.u16());
  std::memset(pf.buf.data(), 0, kBuf);
  pf.dirty = kBuf;
  if (!data.empty()) std::memcpy(pf.buf.data(), data.data(), data.size());
  pf.param = {head1, head2, 0, 0};
  FUZZ_CHECK(kx_pf_fp_invoke_command(&pf.param, pf.buf.data()) == 0);
  FUZZ_CHECK(pf.param.len <= kBuf);
}

// Valid requests after the input: each gets the answer a fresh TA gives.
void probe(Platform& pf) {
  // A whole message of a command no handler serves.
  pf.set(VX_CMD_TA_SUBCON_RESET, 0, 0, {});
  FUZZ_CHECK(pf.invoke(0) == 0);
  FUZZ_CHECK(pf.cmd() == (VX_CMD_TA_SUBCON_RESET | VX_MSG_REPLY_BIT));
  pf.set(VX_CMD_TA_POST_ENROLL, 8, 8, std::vector<uint8_t>(8, 1));
  FUZZ_CHECK(pf.invoke(8) == VX_ERROR_PROTOCOL);
  FUZZ_CHECK(pf.cmd() == (VX_CMD_TA_POST_ENROLL | VX_MSG_REPLY_BIT));
  // A refusal carries no payload.
  FUZZ_CHECK(pf.result() == VX_ERROR_PROTOCOL && pf.chunk() == 0);
  FUZZ_CHECK(pf.param.len == VX_MSG_HEADER_SIZE);

  // The same in segments, larger than one buffer when the TA has its own
  // buffer: the reply, the embedded header, comes back whole.
  const size_t data_size = segmented ? 40000 : 1000;
  std::vector<uint8_t> message(VX_MSG_HEADER_SIZE + data_size, 2);
  vx_wr_le32(message.data(), VX_CMD_TA_GET_AUTHENTICATOR_ID);
  vx_wr_le32s(message.data() + 4, 0);
  vx_wr_le32s(message.data() + 8, 0);
  pf.set(VX_CMD_TA_SUBCON_RESET, 0, 0, {});
  FUZZ_CHECK(pf.invoke(0) == 0);
  const size_t piece = segmented ? 30000 : message.size();
  for (size_t at = 0; at < message.size(); at += piece) {
    const size_t n = message.size() - at < piece ? message.size() - at : piece;
    pf.set(VX_CMD_TA_SUBCON_SEND, int32_t(message.size() - at - n), int32_t(n),
           std::vector<uint8_t>(message.begin() + long(at), message.begin() + long(at + n)));
    FUZZ_CHECK(pf.invoke(n) == 0);
    FUZZ_CHECK(pf.result() == 0);
  }
  FUZZ_CHECK(pf.chunk() == int32_t(VX_MSG_HEADER_SIZE) && pf.dlen() == 0);
  const uint8_t* reply = pf.buf.data() + VX_MSG_HEADER_SIZE;
  FUZZ_CHECK(vx_rd_le32(reply) == (VX_CMD_TA_GET_AUTHENTICATOR_ID | VX_MSG_REPLY_BIT));
  FUZZ_CHECK(vx_rd_le32s(reply + 4) == 0 && vx_rd_le32s(reply + 12) == VX_ERROR_PROTOCOL);
  // Nothing is left to fetch.
  pf.set(VX_CMD_TA_SUBCON_RECEIVE, 0, 100, {});
  FUZZ_CHECK(pf.invoke(0) == VX_ERROR_INVALID);

  // The log drains into a room that holds it.
  pf.set(VX_CMD_TA_LOGCAT, kDataRoom, 0, {});
  FUZZ_CHECK(pf.invoke(0) == 0);
  FUZZ_CHECK(pf.dlen() >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t setup = in.u8();
  const bool in_place = setup & 1;
  ta_fuzz::reset_all();
  teehost::spi_set_transcript(false);
  // The key the keymaster shares with the TA, so matches are signed.
  teehost::set_hmac_key(std::vector<uint8_t>(32, 0x4B));
  // Nothing stored by an earlier input is seen by this one.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(teehost::storage_root(), ec))
    std::filesystem::remove_all(e.path(), ec);
  g_chip = std::make_shared<sensorhost::Chip577x>(kChips[(setup >> 1) & 3], sensorhost::Scene{});
  g_chip->transcript().set_enabled(false);
  sensorhost::attach(g_chip);
  if (in_place) {
    teehost::set_malloc_failure([](size_t n) { return n == size_t(VX_BUILTIN_BUFFER_SIZE); });
  }
  kx_pf_fp_init();
  teehost::set_malloc_failure(nullptr);
  FUZZ_CHECK(segmented == (in_place ? 0 : 1));

  Platform pf;
  g_interrupts = 0;
  for (int requests = 0; !in.empty() && requests < kMaxRequests; ++requests) {
    switch (in.u8() % 5) {
      case 0: whole(pf, in); break;
      case 1: segments(pf, in); break;
      case 2: raw(pf, in); break;
      case 3: payment(pf, in); break;
      default: finger(in); break;
    }
  }
  probe(pf);
  vx_trustlet_destroy_cb();
  ta_fuzz::reset_all();
  sensorhost::attach(nullptr);
  g_chip.reset();
  return 0;
}
