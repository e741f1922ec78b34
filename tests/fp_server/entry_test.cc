// The second TA's exports: routing by class, refused short buffers, the
// console lines, the request and reply serialisers, and the payment queries
// with their identify window on virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch_fixture.h"

namespace {

using fp_server_test::Bytes;
using fp_server_test::kFirstId;
using fp_server_test::le32;

// Drives kx_pf_fp_invoke_command with a tarnwick_param_t and a byte buffer, then checks what came
// back in both. Known fill bytes and a preset len of 0xDEAD let the routing and refusal tests tell
// an untouched buffer or length from a written one. Fingerprint requests depend on temp_buffer,
// which kx_pf_fp_init allocates and kx_pf_fp_reset drops, so tests that reset must init again
// before expecting replies. Payment builds on the query helpers here, adding stored fingers, a
// simulated match and a virtual clock that the identify answer depends on.
class Entry : public fp_server_test::TaTest {
 protected:
  // A query of class head1 / sub-command head2 on a buffer of `room` bytes
  // filled with 0xA5.
  struct Query {
    Bytes bytes;
    // The length the call left in the parameter block, which is the answer's size, or 0 for a
    // refused or empty answer.
    uint32_t len;
  };
  Query query(uint32_t head1, uint32_t head2, uint32_t room = 512) {
    Bytes buf(room, 0xA5);
    tarnwick_param_t p{head1, head2, 0, 0xDEAD};
    // A room of 0 passes an explicit null, because data() of an empty vector may or may not be
    // null.
    EXPECT_EQ(kx_pf_fp_invoke_command(&p, room ? buf.data() : nullptr, room), 0);
    return Query{buf, p.len};
  }
  Query identify(uint32_t room = 512) { return query(1, 132, room); }
  Query id_list(uint32_t room = 512) { return query(2, 130, room); }
  Query wechat(uint32_t room = 512) { return query(2, 150, room); }
};

// ---- routing ----------------------------------------------------------------

TEST_F(Entry, OnlyServedRoutesTouchTheBuffer) {
  // Apart from 0/0/0, the rows sit close to served routes: 133 and 131 are neighbours of the
  // payment sub-commands 132 and 130, while 1/130 and 3/150 pair a payment sub-command with the
  // wrong class.
  struct {
    uint32_t head1, head2, head3;
    bool served;
  } cases[] = {
      {0, 0, 0, true},  {0, 0, 1, false},    {1, 133, 0, false}, {2, 131, 0, false},
      {9, 9, 0, false}, {0, 1, 0, false},    {1, 130, 0, false}, {3, 150, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.head1) + "/" + std::to_string(c.head2) + "/" +
                 std::to_string(c.head3));
    Bytes buf(TFP_REQ_BYTES, 0x5A);
    // The command id is a little-endian word in the first four bytes, so the three bytes after it
    // must be cleared of the 0x5A fill.
    buf[0] = FP_REQUEST_GET_REGISTER_CNT;
    buf[1] = buf[2] = buf[3] = 0;
    const Bytes before = buf;
    tarnwick_param_t p{c.head1, c.head2, c.head3, 0xDEAD};
    EXPECT_EQ(kx_pf_fp_invoke_command(&p, buf.data(), uint32_t(buf.size())), 0);
    EXPECT_EQ(p.head1, c.head1);
    EXPECT_EQ(p.head2, c.head2);
    EXPECT_EQ(p.head3, c.head3);
    if (c.served) {
      EXPECT_EQ(p.len, 2048u);
      EXPECT_EQ(le32(buf.data()), 0u);  // the kept count, 0 before any SET
      // The reply overwrote the request's first 2048 bytes and nothing more.
      EXPECT_EQ(Bytes(buf.begin() + 2048, buf.end()), Bytes(before.begin() + 2048, before.end()));
      // The log text starts at byte 1024 of the reply. Building the string from a bare pointer
      // relies on the reply holding a terminating zero.
      EXPECT_NE(std::string(reinterpret_cast<const char*>(buf.data() + 1024))
                    .find("TFP_NZ: FP_REQUEST_GET_REGISTER_CNT cnt = 0"),
                std::string::npos);
    } else {
      // An unserved route keeps the caller's len, unlike a refused request on a served route,
      // which sets it to 0.
      EXPECT_EQ(p.len, 0xDEADu);
      EXPECT_EQ(buf, before);
    }
  }
}

// The request is larger than the reply: a 4-byte id plus 2048 data bytes. A buffer that could hold
// just the reply must therefore still be refused.
TEST_F(Entry, RefusedRequestsWriteNothingAndAnswerLengthZero) {
  struct {
    const char* what;
    uint32_t data_length;
    bool without_temp_buffer;
  } cases[] = {
      {"length 0", 0, false},
      {"one byte short", TFP_REQ_BYTES - 1, false},
      {"the reply's size only", TFP_RSP_BYTES, false},
      {"no reply buffer", TFP_REQ_BYTES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.without_temp_buffer) kx_pf_fp_reset();
    // Set after the possible reset, so that the marker 17 is in place right before the call and a
    // SET that ran would show up.
    gRegisterMaxCnt = 17;
    Bytes buf(TFP_REQ_BYTES, 0x5A);
    buf[0] = FP_REQUEST_SET_REGISTER_CNT;
    buf[1] = buf[2] = buf[3] = 0;
    const Bytes before = buf;
    tarnwick_param_t p{0, 0, 0, 0xDEAD};
    EXPECT_EQ(kx_pf_fp_invoke_command(&p, buf.data(), c.data_length), 0);
    EXPECT_EQ(p.len, 0u);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(gRegisterMaxCnt, 17);  // the command did not run
    // Brings the reply buffer back, so the null-buffer check after the loop is refused for its
    // pointer and not for a missing temp_buffer.
    if (c.without_temp_buffer) kx_pf_fp_init();
  }
  // A null buffer is refused the same way.
  tarnwick_param_t p{0, 0, 0, 0xDEAD};
  EXPECT_EQ(kx_pf_fp_invoke_command(&p, nullptr, TFP_REQ_BYTES), 0);
  EXPECT_EQ(p.len, 0u);
  // With no parameter block there is nowhere to put a length, so the return value is all that can
  // be checked.
  EXPECT_EQ(kx_pf_fp_invoke_command(nullptr, nullptr, 0), 0);
}

TEST_F(Entry, TheReplyBufferComesAndGoesWithInitAndReset) {
  // A failed allocation leaves the TA refusing fingerprint requests.
  kx_pf_fp_reset();
  console.clear();
  // Fails just the allocations of the reply's size; others still succeed. The hook is removed
  // right after init so that it cannot disturb the requests below.
  teehost::set_malloc_failure([](size_t n) { return n == TFP_RSP_BYTES; });
  kx_pf_fp_init();
  teehost::set_malloc_failure(nullptr);
  EXPECT_EQ(console, "");
  EXPECT_EQ(temp_buffer, nullptr);
  EXPECT_EQ(request(FP_REQUEST_GET_REGISTER_CNT).len, 0u);

  // A second init recovers from the failed one without a reset in between.
  kx_pf_fp_init();
  EXPECT_NE(temp_buffer, nullptr);
  EXPECT_EQ(request(FP_REQUEST_GET_REGISTER_CNT).len, 2048u);
  console.clear();
  kx_pf_fp_reset();
  EXPECT_EQ(temp_buffer, nullptr);
  EXPECT_EQ(console, "kx_pf_fp_reset success!\n");
  console.clear();
  kx_pf_fp_init();
  EXPECT_EQ(console, "kx_pf_fp_init success!\n");
}

// Route 9/77 is not served, so the two trace lines are the whole output. Bytes 11 22 33 44 print
// as 0x44332211; with a length of 3 the word prints as zero, although the test's buffer does hold
// four bytes.
TEST_F(Entry, ConsoleLinesShowTheFirstWordOnlyWhenTheBufferHoldsIt) {
  struct {
    uint32_t data_length;
    const char* first_line;
  } cases[] = {
      {0, "PARMMETER IN: data = 0x00000000  data_length = 0\n"},
      {3, "PARMMETER IN: data = 0x00000000  data_length = 3\n"},
      {4, "PARMMETER IN: data = 0x44332211  data_length = 4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_length);
    Bytes buf = {0x11, 0x22, 0x33, 0x44};
    tarnwick_param_t p{9, 77, 0, 0};
    console.clear();
    kx_pf_fp_invoke_command(&p, buf.data(), c.data_length);
    EXPECT_EQ(console, std::string(c.first_line) + "kx_pf_fp_invoke_command 9 77\n");
  }
}

// ---- serialisers --------------------------------------------------------------

TEST(EntrySerialisers, RequestReplyAndWeChatResultBytes) {
  Bytes in(TFP_REQ_BYTES, 0);
  // The high byte 0x80 checks that the top bit of the id survives assembly from bytes.
  in[0] = 0x31, in[1] = 0x00, in[2] = 0x00, in[3] = 0x80;  // cmd_id 0x80000031
  in[4] = 0xAA;                                            // data[0]
  in[2051] = 0xBB;                                         // data[2047]
  send_cmd c;
  send_cmd_unpack(in.data(), &c);
  EXPECT_EQ(c.cmd_id, 0x80000031u);
  EXPECT_EQ(c.data[0], 0xAA);
  EXPECT_EQ(c.data[2047], 0xBB);
  EXPECT_EQ(tfp_req_word(&c, 0), 0xAAu);
  Bytes out(TFP_REQ_BYTES, 0xFF);
  send_cmd_pack(&c, out.data());
  EXPECT_EQ(out, in);

  Bytes r(TFP_RSP_BYTES);
  // Since 7 is odd, the pattern repeats only after 256 bytes, so a shifted or swapped byte shows
  // in the round trip.
  for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(i * 7);
  rsp_cmd rsp;
  rsp_cmd_unpack(r.data(), &rsp);
  EXPECT_EQ(tfp_rsp_word(&rsp, 1), 0x312A231Cu);  // bytes 1C 23 2A 31
  Bytes r2(TFP_RSP_BYTES, 0);
  rsp_cmd_pack(&rsp, r2.data());
  EXPECT_EQ(r2, r);

  wechat_fp_identify_result_t w;
  memset(&w, 0, sizeof w);
  w.fid[0] = 0x01, w.fid[31] = 0x02;
  w.sensor_version[0] = 'V', w.sensor_version[128] = 0x03;
  w.sensor_name[0] = 'N', w.sensor_name[128] = 0x04;
  Bytes wb(WECHAT_RESULT_BYTES, 0xEE);
  wechat_fp_identify_result_pack(&w, wb.data());
  // 290 is 32 id bytes plus two texts of 129 bytes, at offsets 32 and 161. Marking the first and
  // last byte of each field pins its borders: 32 + 128 = 160 and 161 + 128 = 289.
  Bytes want(290, 0);
  want[0] = 0x01, want[31] = 0x02, want[32] = 'V', want[160] = 0x03, want[161] = 'N',
  want[289] = 0x04;
  EXPECT_EQ(wb, want);
  wechat_fp_identify_result_t back;
  wechat_fp_identify_result_unpack(want.data(), &back);
  // back was never initialised, so a match shows that unpacking filled it completely.
  EXPECT_EQ(memcmp(&back, &w, sizeof w), 0);
}

// ---- payment queries ----------------------------------------------------------

// Three fingers in slots 1, 3 and 5 of user 7, loaded.
class Payment : public Entry {
 protected:
  void SetUp() override {
    Entry::SetUp();
    // These are zero-based indexes, while matched() and gLastIndex count slots from 1: index 2 is
    // slot 3.
    store_fingers(7, {0, 2, 4});
    ASSERT_EQ(switch_user(7).word(0), 3u);
    console.clear();
  }
  // Ids follow the order of storing and not the slot number, so slot 3 holds kFirstId + 1.
  static constexpr int32_t kId1 = kFirstId, kId3 = kFirstId + 1, kId5 = kFirstId + 2;
};

TEST_F(Payment, IdentifyWindowOnVirtualTime) {
  const Bytes id3 = {uint8_t(kId3), uint8_t(kId3 >> 8), uint8_t(kId3 >> 16), uint8_t(kId3 >> 24)};
  // Before any match.
  EXPECT_EQ(identify().len, 0u);
  matched(3);
  Query q = identify();
  EXPECT_EQ(q.len, 4u);
  EXPECT_EQ(Bytes(q.bytes.begin(), q.bytes.begin() + 4), id3);
  EXPECT_EQ(q.bytes[4], 0xA5);  // nothing past the id
  // The limit is inclusive: 20000 ms after the match still answers and 20001 does not. The query
  // made at 20000 does not renew the window, or the one a millisecond later would succeed.
  advance_ms(20000);
  q = identify();  // several queries inside the window answer the same id
  EXPECT_EQ(q.len, 4u);
  EXPECT_EQ(Bytes(q.bytes.begin(), q.bytes.begin() + 4), id3);
  advance_ms(1);
  q = identify();
  EXPECT_EQ(q.len, 0u);
  EXPECT_EQ(q.bytes, Bytes(512, 0xA5));
}

TEST_F(Payment, TheWindowOpensOnlyOnAMatchAndClosesWithItsFinger) {
  struct {
    const char* what;
    void (*after_match)(Payment&);
    bool open;
  } cases[] = {
      {"match", [](Payment&) {}, true},
      {"no slot named", [](Payment&) { gLastIndex = 0; }, false},
      {"slot out of range", [](Payment&) { gLastIndex = 6; }, false},
      {"failed clock read at the match", [](Payment&) { gLastRecognizeTimetamp = ~0ull; }, false},
      {"switch to the same user", [](Payment& t) { t.switch_user(7); }, true},
      {"switch to another user", [](Payment& t) { t.switch_user(8); }, false},
      {"matched finger deleted",
       [](Payment& t) { t.request_words(FP_REQUEST_DEL_FP_TEMPLATES, {0, uint32_t(kId3)}); }, false},
      {"another finger deleted",
       [](Payment& t) { t.request_words(FP_REQUEST_DEL_FP_TEMPLATES, {0, uint32_t(kId5)}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases delete fingers or switch users, so each one starts from removed files and a reset TA.
    std::filesystem::remove_all(root + "/tessmark");
    reset_ta();
    store_fingers(7, {0, 2, 4});
    ASSERT_EQ(switch_user(7).word(0), 3u);
    matched(3);
    c.after_match(*this);
    EXPECT_EQ(identify().len, c.open ? 4u : 0u);
    Query w = wechat();
    // The WeChat answer keeps its full size when the window is closed; just the id at its start
    // turns to zero.
    EXPECT_EQ(w.len, 290u);
    EXPECT_EQ(le32(w.bytes.data()), c.open ? uint32_t(kId3) : 0u);
  }
}

TEST_F(Payment, IdListOfTheUsedSlots) {
  const Query q = id_list();
  ASSERT_EQ(q.len, 24u);
  Bytes want;
  // Each used slot gives two little-endian words, 4 and then the id, so three fingers take 3 * 8 =
  // 24 bytes.
  for (int32_t id : {kId1, kId3, kId5})
    for (uint32_t w : {4u, uint32_t(id)})
      for (int i = 0; i < 4; ++i) want.push_back(uint8_t(w >> (8 * i)));
  EXPECT_EQ(Bytes(q.bytes.begin(), q.bytes.begin() + 24), want);
  EXPECT_EQ(q.bytes[24], 0xA5);

  // No used slot: an empty list.
  switch_user(9);
  EXPECT_EQ(id_list().len, 0u);
}

TEST_F(Payment, WeChatAnswerAfterTheWindow) {
  matched(1);
  advance_ms(20001);
  const Query q = wechat();
  ASSERT_EQ(q.len, 290u);
  // Past the window the id bytes stay zero, while the version and name texts are still filled in.
  Bytes want(290, 0);
  const std::string v = "FP_TEST_V0.1", n = "QUORVEL_TEST";
  std::copy(v.begin(), v.end(), want.begin() + 32);
  std::copy(n.begin(), n.end(), want.begin() + 161);
  EXPECT_EQ(Bytes(q.bytes.begin(), q.bytes.begin() + 290), want);
  EXPECT_EQ(q.bytes[290], 0xA5);
  EXPECT_EQ(console,
            "PARMMETER IN: data = 0xa5a5a5a5  data_length = 512\n"
            "kx_pf_fp_invoke_command 2 150\n"
            "fp ta InvokeCmd === 4*last_identify_result_len = 290\n");
}

TEST_F(Payment, ShortQueryBuffersAreRefusedUntouched) {
  // Opens the window first, so that a length of 0 from the identify query comes from the short
  // buffer and not from a missing match.
  matched(5);
  struct {
    uint32_t head1, head2, room;
  } cases[] = {{1, 132, 3}, {2, 130, 23}, {2, 150, 289}, {1, 132, 0}, {2, 130, 0}, {2, 150, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.head2) + " room " + std::to_string(c.room));
    const Query q = query(c.head1, c.head2, c.room);
    EXPECT_EQ(q.len, 0u);
    EXPECT_EQ(q.bytes, Bytes(c.room, 0xA5));
  }
  // Exactly the answer's size is enough.
  EXPECT_EQ(identify(4).len, 4u);
  EXPECT_EQ(id_list(24).len, 24u);
  EXPECT_EQ(wechat(290).len, 290u);
}

TEST_F(Payment, QueriesAddNoLogText) {
  matched(1);
  identify();
  id_list();
  wechat();
  // The queries leave no log buffer behind, so the request below starts its log afresh.
  EXPECT_EQ(log_buff, nullptr);
  // The next fingerprint request's log holds its own lines only.
  const std::string log = request(FP_REQUEST_GET_REGISTER_CNT).log();
  EXPECT_EQ(log, "Run on ChipID[0X96]\nTFP_NZ: FP_REQUEST_GET_REGISTER_CNT cnt = 0\n");
}

}  // namespace
