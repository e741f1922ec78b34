// Enrolment and authentication captures through QUREY_IRQ and PROCESS_IRQ,
// on the tests' chip family reading captures of real prints built as the
// 5731 sends them, with the real pipeline and engine; the token is checked
// with an HMAC of another library.
#include <openssl/hmac.h>

#include "capture_builder.h"
#include "commands_fixture.h"
#include "test_data.h"
#include "vx_irq.h"
#include "vx_pay.h"

namespace {

constexpr int kSide = 96;
constexpr uint16_t kChip5731 = 0x5731;

std::vector<uint16_t> print_capture(const char* name, int top, int left) {
  Bytes w = fp_test::load_window(name, top, left, kSide, kSide);
  if (w.empty()) return {};
  for (auto& v : w) v = uint8_t(255 - v);
  fp_capture::Recipe s;
  s.rows = kSide;
  s.cols = kSide;
  s.module_id = kChip5731;
  s.window = w;
  fp_capture::Capture c;
  fp_capture::build(s, c);
  return c.frames;
}

Bytes status_event(uint32_t state, uint32_t irq, uint32_t work) {
  Bytes e(96, 0);
  vx_wr_le32(e.data(), 6);
  e[4] = uint8_t(state);
  e[6] = uint8_t(irq);
  vx_wr_le32(e.data() + 8, work);
  return e;
}

class CaptureTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    auto& s = test_chip::state();
    s.cols = kSide;
    s.rows = kSide;
    s.resample_geometry = true;
    s.with_read = true;
    s.with_finger_status = true;
    s.finger_status = 1;
    s.with_query_status = true;
    vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, 4);
    vx_wr_le32(cfg.data() + cfgoff::kEnrollMax, 12);
    vx_wr_le32(cfg.data() + cfgoff::kFrameNum, 1);
    teehost::set_hmac_key(key);
  }

  // The finger placed and the image interrupt processed.
  Msg image(const char* print, int top, int left) {
    test_chip::state().frames.push_back(print_capture(print, top, left));
    EXPECT_FALSE(test_chip::state().frames.back().empty());
    return send(VX_CMD_TA_PROCESS_IRQ,
                status_event(g_context.device_state, VX_DEVICE_STAT_IMAGE_READY, g_context.work_mode),
                96);
  }
  Msg leave() {
    return send(VX_CMD_TA_PROCESS_IRQ,
                status_event(g_context.device_state, VX_DEVICE_STAT_FINGER_LEFT, g_context.work_mode),
                96);
  }
  uint32_t enrol(const char* print) {
    Msg m = send(VX_CMD_TA_ENROLL, {}, 8);
    EXPECT_EQ(m.result(), 0);
    const uint32_t fid = vx_rd_le32(m.data());
    const std::pair<int, int> windows[] = {{120, 100}, {140, 120}, {100, 90}, {130, 80},
                                           {110, 110}, {150, 95},  {125, 85}, {135, 115}};
    for (int i = 0; i < 16 && g_context.enroll_remaining > 0; ++i) {
      const auto [top, left] = windows[i % 8];
      Msg e = image(print, top, left);
      EXPECT_EQ(e.result(), 0);
      EXPECT_EQ(vx_rd_le32(e.data()), 2u);
      EXPECT_EQ(vx_rd_le32(e.data() + 4), fid);
      EXPECT_EQ(vx_rd_le32s(e.data() + 8), g_context.enroll_remaining);
      EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_LEAVE));
      leave();
    }
    EXPECT_EQ(g_context.enroll_remaining, 0);
    EXPECT_EQ(send(VX_CMD_TA_SAVE_TEMPLATE).result(), 0);
    return fid;
  }

  const std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x4B);
};

Bytes token_request(uint64_t challenge) {
  Bytes t(69, 0);
  t[0] = 0;
  for (int i = 0; i < 8; ++i) {
    t[1 + i] = uint8_t(challenge >> (8 * i));
    t[9 + i] = uint8_t(0x10 + i);   // user id
    t[17 + i] = uint8_t(0x20 + i);  // authenticator id
  }
  return t;
}

TEST_F(CaptureTest, EnrolVerifyAndToken) {
  start(kChip5731);
  ASSERT_EQ(last_result, 0);
  const uint32_t fid = enrol("fvc2002/DB3_B/101_1.pgm");
  Msg list = send(VX_CMD_TA_GET_ID_LIST, {}, 40);
  ASSERT_EQ(list.dlen(), 4);
  EXPECT_EQ(vx_rd_be32(list.data()), fid);

  // A window of the same print matches; the token is the client's, typed,
  // stamped and signed under the device key.
  const Bytes req = token_request(0x1122334455667788ull);
  ASSERT_EQ(send(VX_CMD_TA_AUTNENTICATE, req, 96).result(), 0);
  Msg a = image("fvc2002/DB3_B/101_1.pgm", 125, 105);
  EXPECT_EQ(a.result(), 0);
  ASSERT_EQ(vx_rd_le32(a.data()), 1u);
  EXPECT_EQ(vx_rd_le32(a.data() + 4), fid);
  EXPECT_EQ(vx_rd_le32(a.data() + 12), 0u);
  const uint8_t* token = a.data() + 24;
  EXPECT_EQ(Bytes(token, token + 25), Bytes(req.begin(), req.begin() + 25));
  EXPECT_EQ(Bytes(token + 25, token + 29), (Bytes{0, 0, 0, 2}));
  uint8_t mac[32];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), token, 37, mac, &mac_len);
  ASSERT_EQ(mac_len, 32u);
  EXPECT_EQ(Bytes(token + 37, token + 69), Bytes(mac, mac + 32));
  EXPECT_NE(Bytes(token + 29, token + 37), Bytes(8, 0));
  EXPECT_EQ(pay_finger_id, fid);
  EXPECT_EQ(g_context.auth_matched, 1);
  // Without auth.study_report the study flag is not reported.
  EXPECT_EQ(a.data()[11], 0);
  EXPECT_EQ(g_aut_cnt, 1);
  EXPECT_EQ(send(VX_CMD_TA_AUTH_LATER_PROCESS, Bytes(a.data(), a.data() + 96), 96).result(), 0);
  leave();
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_IDLE));

  // Another finger: no match, no timestamp, a zero HMAC, payment finger 0;
  // the leave re-arms the match.
  ASSERT_EQ(send(VX_CMD_TA_AUTNENTICATE, token_request(7), 96).result(), 0);
  a = image("fvc2002/DB3_B/105_1.pgm", 120, 100);
  EXPECT_EQ(vx_rd_le32(a.data() + 4), 0u);
  EXPECT_EQ(Bytes(a.data() + 24 + 29, a.data() + 24 + 69), Bytes(40, 0));
  EXPECT_EQ(pay_finger_id, 0u);
  EXPECT_EQ(g_context.auth_matched, 0);
  leave();
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_IMAGE));
  EXPECT_EQ(g_context.work_mode, uint32_t(VX_WORK_MODE_AUTHENTICATE));

  // A key that cannot be had: the match is reported as a failure.
  teehost::set_hmac_key_failure(-1);
  a = image("fvc2002/DB3_B/101_1.pgm", 125, 105);
  EXPECT_EQ(vx_rd_le32(a.data() + 4), 0u);
  EXPECT_EQ(vx_rd_le32(a.data() + 12), 2u);
  EXPECT_EQ(pay_finger_id, 0u);
  EXPECT_EQ(g_context.auth_matched, 0);
  EXPECT_EQ(Bytes(a.data() + 24 + 37, a.data() + 24 + 69), Bytes(32, 0));
  teehost::set_hmac_key_failure(0);
}

#if FP_FACTORY
// An injected image is matched once and its token never signed; the event
// still shows the match.
TEST_F(CaptureTest, PseudoImageIsNeverSigned) {
  vx_wr_le32(cfg.data() + 35, 2);  // auth.retry_count
  start(kChip5731);
  const uint32_t fid = enrol("fvc2002/DB3_B/101_1.pgm");
  const std::vector<uint16_t> frame = print_capture("fvc2002/DB3_B/101_1.pgm", 125, 105);
  ASSERT_EQ(frame.size(), size_t(kSide * kSide));
  Bytes img(4 + frame.size() * 2 + 14, 0);
  img[0] = kSide;
  img[2] = kSide;
  memcpy(img.data() + 4, frame.data(), frame.size() * 2);
  // The AGC words the chip reports with its frames.
  const uint16_t agc[7] = {1, 1, 0, 0, 0, 0, 4};
  for (int i = 0; i < 7; ++i) vx_agc_set(img.data() + 4 + frame.size() * 2, i, agc[i]);
  ASSERT_EQ(send(VX_CMD_TA_PSEUDO_IMAGE, img).result(), 0);
  ASSERT_EQ(send(VX_CMD_TA_AUTNENTICATE, token_request(3), 96).result(), 0);
  calls().clear();
  Msg a = send(VX_CMD_TA_PROCESS_IRQ, status_event(3, VX_DEVICE_STAT_UNDEF, 1), 96);
  EXPECT_EQ(a.result(), 0);
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "read 0"), 0);
  EXPECT_EQ(vx_rd_le32(a.data() + 4), fid);
  EXPECT_EQ(Bytes(a.data() + 24 + 29, a.data() + 24 + 69), Bytes(40, 0));
  EXPECT_EQ(pay_finger_id, 0u);
}
#endif

// Retries: with R = 2 a first capture that does not match is followed by
// two more read back to back (no polls on this chip), matched in turn.
TEST_F(CaptureTest, RetriesReadBackToBack) {
  vx_wr_le32(cfg.data() + 35, 2);  // auth.retry_count
  start(kChip5731);
  enrol("fvc2002/DB3_B/101_1.pgm");
  ASSERT_EQ(send(VX_CMD_TA_AUTNENTICATE, token_request(1), 96).result(), 0);
  auto& s = test_chip::state();
  s.frames.push_back(print_capture("fvc2002/DB3_B/105_1.pgm", 120, 100));
  s.frames.push_back(print_capture("fvc2002/DB3_B/105_1.pgm", 122, 100));
  calls().clear();
  Msg a = image("fvc2002/DB3_B/101_1.pgm", 125, 105);
  // The interrupt's frame is the first queued: 105_1; then 105_1 again and
  // the 101_1 window, which matches on the last attempt.
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "read 0"), 3);
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "mode 6"), 2);
  EXPECT_NE(vx_rd_le32(a.data() + 4), 0u);
  // R = 0 reads one frame.
  vx_wr_le32(cfg.data() + 35, 0);
  send(VX_CMD_TA_SYNC_CONFIG, cfg);
  leave();
  send(VX_CMD_TA_AUTNENTICATE, token_request(1), 96);
  calls().clear();
  image("fvc2002/DB3_B/105_1.pgm", 120, 100);
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "read 0"), 1);
}

// The enrolment capture's event fields on the paths that end early.
TEST_F(CaptureTest, EnrolmentEndsEarly) {
  start(kChip5731);
  send(VX_CMD_TA_ENROLL, {}, 8);
  const int32_t remaining = g_context.enroll_remaining;
  // The finger left during the capture: status 5, nothing counted.
  test_chip::state().finger_status = 2;
  Msg e = image("fvc2002/DB3_B/101_1.pgm", 120, 100);
  EXPECT_EQ(vx_rd_le32(e.data() + 16), 5u);
  EXPECT_EQ(vx_rd_le32s(e.data() + 8), remaining);
  test_chip::state().finger_status = 1;
  leave();
  // A read failure ends the capture; the sensor still waits for the leave.
  test_chip::state().read_result = -103;
  e = image("fvc2002/DB3_B/101_1.pgm", 120, 100);
  EXPECT_EQ(e.result(), 0);
  EXPECT_EQ(vx_rd_le32s(e.data() + 8), remaining);
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_LEAVE));
  test_chip::state().read_result = 0;
  test_chip::state().frames.clear();
  leave();
  // No finger id: nothing reaches a template.
  g_context.fid = 0;
  e = image("fvc2002/DB3_B/101_1.pgm", 120, 100);
  EXPECT_EQ(vx_rd_le32(e.data() + 16), 1u);
  EXPECT_EQ(g_curr_tplt, nullptr);
  // SLIDE_ENROLL without slide enrolment.
  Msg s = send(VX_CMD_TA_SLIDE_ENROLL, Bytes(96, 9), 96);
  EXPECT_EQ(s.result(), 0);
  EXPECT_EQ(s.dlen(), 96);
  EXPECT_EQ(vx_rd_le32(s.data()), 0u);
}

}  // namespace
