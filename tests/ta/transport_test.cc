// Entry points, payment routing and the segmented message transport.
#include <string.h>

#include <algorithm>
#include <functional>

#include "ta_fixture.h"
#include "vx_tables.h"

namespace {

// Set in the command word of an answer: a request 0x1004 comes back as 0x80001004.
constexpr uint32_t kReply = 0x80000000u;

// A whole fingerprint message: header and data.
std::vector<uint8_t> message(uint32_t cmd, int32_t dlen, size_t data_bytes) {
  // dlen is written as given and need not match data_bytes, so a message can announce a large
  // reply room while carrying no data. The command sits at offset 0 and dlen at 4; bytes 8 to 15
  // stay zero.
  std::vector<uint8_t> m(16 + data_bytes, 0);
  vx_wr_le32(m.data(), cmd);
  vx_wr_le32s(m.data() + 4, dlen);
  for (size_t i = 0; i < data_bytes; ++i) m[16 + i] = uint8_t(i * 7 + 1);
  return m;
}

// Starts the TA for each test and offers helpers for the segmented exchange. The helpers are
// public because the case table in ReceiveIsServedOnlyWhileAReplyIsPending calls send_segments()
// through a TransportTest pointer, which protected access would not allow.
class TransportTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    init();
  }

 public:

  // Sends `m` as SUBCON_SEND segments of `seg` bytes after a reset; returns
  // the answer to the last segment sent.
  Msg send_segments(const std::vector<uint8_t>& m, int32_t seg) {
    // Clears the running total and any pending reply, so the first segment is stored at the start
    // of the buffer.
    Msg reset(VX_CMD_TA_SUBCON_RESET, 0, 0);
    EXPECT_EQ(reset.invoke(), 0);
    size_t off = 0;
    Msg s;
    do {
      const int32_t n = int32_t(std::min(m.size() - off, size_t(seg)));
      // dlen tells how many bytes follow after this segment, and 0 marks the last one. A 56-byte
      // message in 20-byte segments goes out as (36, 20), (16, 20) and (0, 16).
      s = Msg(VX_CMD_TA_SUBCON_SEND, int32_t(m.size() - off - size_t(n)), n);
      memcpy(s.data(), m.data() + off, size_t(n));
      off += size_t(n);
      // Stops at the first refusal, so the caller gets the refusing answer rather than that of a
      // later segment.
      if (s.invoke() != 0) return s;
    } while (off < m.size());
    return s;
  }

  // Fetches the rest of a reply whose first piece `first` carries.
  std::vector<uint8_t> receive_rest(Msg& first, int32_t want) {
    std::vector<uint8_t> out(first.data(), first.data() + first.chunk());
    // In an answer, dlen is the number of bytes still to fetch. A refused receive reports 0, which
    // also ends the loop.
    int32_t left = first.dlen();
    while (left > 0) {
      Msg r(VX_CMD_TA_SUBCON_RECEIVE, 0, want);
      EXPECT_EQ(r.invoke(), 0);
      EXPECT_EQ(r.cmd(), VX_CMD_TA_SUBCON_RECEIVE | kReply);
      EXPECT_EQ(r.chunk(), std::min(want, left));
      EXPECT_EQ(r.param.len, uint32_t(r.chunk() + 16));
      out.insert(out.end(), r.data(), r.data() + r.chunk());
      left = r.dlen();
    }
    return out;
  }

  std::vector<LogRecord> drain() {
    // Draining empties the ring, so a later drain() shows only the lines logged in between. Tests
    // call it once beforehand to drop earlier output.
    Msg m(VX_CMD_TA_LOGCAT, 0x7FF0, 0);
    m.invoke();
    return parse_ring(m.data(), size_t(m.dlen()));
  }

  static bool has_text(const std::vector<LogRecord>& r, const std::string& part) {
    for (auto& x : r)
      if (x.text.find(part) != std::string::npos) return true;
    return false;
  }
};

// ---- entry and whole messages ---------------------------------------------

TEST_F(TransportTest, InitSetsUpRingBufferAndVersionName) {
  // These two values mean that the large buffer was allocated; FallbackTest covers the other
  // outcome, 0 and 0x7FF0.
  EXPECT_EQ(segmented, 1);
  EXPECT_EQ(g_builtin_buffer.size, 0x7FFF0);
  EXPECT_STREQ(g_ver_info, "Tarnwick_pay");
  EXPECT_TRUE(has_text(drain(), "TA is ready."));
}

TEST_F(TransportTest, NullArgumentsAreRefused) {
  Msg m;
  EXPECT_EQ(kx_pf_fp_invoke_command(nullptr, m.buf.data()), -22);
  EXPECT_EQ(kx_pf_fp_invoke_command(&m.param, nullptr), -22);
}

TEST_F(TransportTest, UnservedCommandGetsBadProtocolAndNoPayload) {
  Msg m(VX_CMD_TA_POST_ENROLL, 0x10000, 0);
  EXPECT_EQ(m.invoke(), -102);
  EXPECT_EQ(m.cmd(), VX_CMD_TA_POST_ENROLL | kReply);
  EXPECT_EQ(m.result(), -102);
  EXPECT_EQ(m.chunk(), 0);
  // The request asked for 0x10000 bytes of room. The refused command leaves its room as dlen, cut
  // to what one whole command can carry, while len counts the 16-byte header alone.
  EXPECT_LE(m.dlen(), 0x7FF0);
  EXPECT_EQ(m.param.len, 16u);
}

TEST_F(TransportTest, ReplySentBackAsRequestIsRefusedWithoutHandler) {
  Msg m(VX_CMD_TA_CREATE_TA | kReply, 40, 40);
  EXPECT_EQ(m.invoke(), -102);
  EXPECT_EQ(m.cmd(), VX_CMD_TA_CREATE_TA | kReply);  // left as it came
  EXPECT_EQ(m.dlen(), 0);
  EXPECT_EQ(m.chunk(), 0);
  EXPECT_EQ(m.result(), -102);
  EXPECT_EQ(m.param.len, 16u);
  EXPECT_EQ(g_spi_speed, 0u);  // the creation callback did not run
  auto r = drain();
  // The drain is itself a request without the reply bit, and it is served: the refusal above does
  // not block later commands.
  EXPECT_TRUE(has_text(r, "'Tarnwick_pay' A response(0x80001004) is still pending."));
  EXPECT_TRUE(has_text(r, "'Bad protocol'."));
  // ... and the create flag was not set.
  Msg c(VX_CMD_TA_CREATE_TA, 0, 0);
  EXPECT_EQ(c.invoke(), 0);
  EXPECT_EQ(g_spi_speed, 1000000u);
}

TEST_F(TransportTest, CreateRunsItsCallbackOnceEvenAfterDestroy) {
  drain();
  Msg c1(VX_CMD_TA_CREATE_TA, 0, 0);
  EXPECT_EQ(c1.invoke(), 0);
  EXPECT_EQ(c1.cmd(), VX_CMD_TA_CREATE_TA | kReply);
  EXPECT_EQ(c1.param.len, 16u);
  EXPECT_EQ(g_spi_speed, 1000000u);
  EXPECT_EQ(g_nw_chip_conf.high_time, 60u);
  auto r = drain();
  EXPECT_TRUE(has_text(r, "testing timing...0(0)ms."));
  EXPECT_TRUE(has_text(r, "testing msleep(50)...50ms."));
  EXPECT_TRUE(has_text(r, "spi data channel is inited."));
  EXPECT_TRUE(has_text(r, "'Tarnwick_pay' TA is initialized."));

  g_spi_speed = 7;  // a second run of the callback would set it again
  Msg c2(VX_CMD_TA_CREATE_TA, 0, 0);
  EXPECT_EQ(c2.invoke(), 0);
  EXPECT_TRUE(has_text(drain(), "TA has already been initialized."));
  Msg d(VX_CMD_TA_DESTROY_TA, 0, 0);
  EXPECT_EQ(d.invoke(), 0);
  EXPECT_EQ(d.dlen(), 0);
  EXPECT_TRUE(has_text(drain(), "TA is finished."));
  // Destroying does not clear the created flag, so a third create succeeds and still skips the
  // callback, leaving the speed at 7.
  Msg c3(VX_CMD_TA_CREATE_TA, 0, 0);
  EXPECT_EQ(c3.invoke(), 0);
  EXPECT_EQ(c3.result(), 0);
  EXPECT_TRUE(has_text(drain(), "TA has already been initialized."));
  EXPECT_EQ(g_spi_speed, 7u);
}

TEST_F(TransportTest, InitializeWritesTheBuildTextWholeOrEmbedded) {
  Msg m(VX_CMD_TA_INITIALIZE_TA, 400, 0);
  m.invoke();
  EXPECT_STREQ(versions + 96, "v1.4.3.2r2-Apr 29 2019 11:15:26");
  // Wiped so that the text can only return through a new write. The SYNC_CONFIG in between shows
  // that this other command does not write it.
  memset(versions + 96, 0, 32);
  Msg other(VX_CMD_TA_SYNC_CONFIG, 0, 0);
  other.invoke();
  EXPECT_EQ(versions[96], 0);
  // 16 header bytes and 40 data bytes make 56, so the message travels as one segment and takes the
  // embedded path.
  send_segments(message(VX_CMD_TA_INITIALIZE_TA, 400, 40), 56);
  EXPECT_STREQ(versions + 96, "v1.4.3.2r2-Apr 29 2019 11:15:26");
}

// ---- log drain --------------------------------------------------------------

TEST_F(TransportTest, LogDrainHandsOverRecordsAndEmptiesTheRing) {
  Msg m(VX_CMD_TA_LOGCAT, 0x7FF0, 0);
  EXPECT_EQ(m.invoke(), 0);
  const int32_t n = m.dlen();
  EXPECT_EQ(m.chunk(), n);
  EXPECT_EQ(m.param.len, uint32_t(n + 16));
  // The handed-over text ends with '$', and that byte is counted in dlen.
  EXPECT_EQ(m.data()[n - 1], '$');
  auto r = parse_ring(m.data(), size_t(n));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].tag, "corvane-ta-entry");
  // A drain right after a drain: the single byte 0.
  Msg again(VX_CMD_TA_LOGCAT, 100, 0);
  EXPECT_EQ(again.invoke(), 0);
  EXPECT_EQ(again.dlen(), 1);
  EXPECT_EQ(again.data()[0], 0);
}

TEST_F(TransportTest, LogDrainBeforeAnyLineIsAnEmptyRing) {
  // A new ring without lines drains to a single '$', unlike a ring that was just drained, which
  // gives a single 0 byte.
  vx_log_reset();
  ASSERT_TRUE(vx_log_ring_init());
  Msg m(VX_CMD_TA_LOGCAT, 100, 0);
  EXPECT_EQ(m.invoke(), 0);
  EXPECT_EQ(m.dlen(), 1);
  EXPECT_EQ(m.data()[0], '$');
}

TEST_F(TransportTest, LogDrainTooLargeForTheRoomLosesTheLines) {
  for (int i = 0; i < 10; ++i) vx_log_printf(2, "t", "line %d", i);
  Msg m(VX_CMD_TA_LOGCAT, 20, 0);
  // A marker, so that the 0 expected below proves the refusal wrote to the data.
  m.data()[0] = 0x55;
  EXPECT_EQ(m.invoke(), -101);
  EXPECT_EQ(m.dlen(), 0);
  EXPECT_EQ(m.chunk(), 0);
  EXPECT_EQ(m.data()[0], 0);
  // The ring is emptied although nothing was delivered, so the next drain finds one byte and the
  // ten lines are gone.
  EXPECT_EQ(g_ta_log_context.free, g_ta_log_context.size);
  Msg again(VX_CMD_TA_LOGCAT, 100, 0);
  EXPECT_EQ(again.invoke(), 0);
  EXPECT_EQ(again.dlen(), 1);
}

TEST_F(TransportTest, WholeCommandRoomIsBoundedByThePlatformBuffer) {
  for (int i = 0; i < 2000; ++i) vx_log_printf(2, "corvane-fill", "filling line %d", i);
  Msg m(VX_CMD_TA_LOGCAT, 0x7FFFFFFF, 0);
  EXPECT_EQ(m.invoke(), 0);
  EXPECT_LE(m.dlen(), 0x7FF0);
  // 0x7FF0 bytes of data and the 16-byte header add up to exactly 0x8000.
  EXPECT_LE(m.param.len, 0x8000u);
  Msg neg(VX_CMD_TA_LOGCAT, -5, 0);
  // Gives the ring something to hand over before the drain with negative room.
  vx_log_printf(2, "t", "x");
  EXPECT_EQ(neg.invoke(), -101);  // a negative room is no room
}

// ---- segmented exchanges ----------------------------------------------------

TEST_F(TransportTest, SingleSegmentSendIsServedAtOnce) {
  // The padding behind the header makes the segment, and so the piece of
  // the reply it fetches, 0x1010 bytes long.
  const auto m = message(VX_CMD_TA_LOGCAT, 0x7FFE0, 0x1000);
  // The message is 0x1010 bytes, less than the 0x7FF0 limit, so a single segment with dlen 0
  // completes it.
  Msg r = send_segments(m, 0x7FF0);
  EXPECT_EQ(r.result(), 0);
  EXPECT_EQ(r.cmd(), VX_CMD_TA_SUBCON_SEND | kReply);
  // The reply message (header and the drained ring) comes back whole.
  const int32_t reply_dlen = vx_rd_le32s(r.data() + 4);
  // The checks below hold only if the whole reply fits in the 0x1010 bytes that this segment can
  // bring back, so the test stops here otherwise.
  ASSERT_LT(reply_dlen + 16, 0x1010);
  EXPECT_EQ(r.chunk(), reply_dlen + 16);
  EXPECT_EQ(r.dlen(), 0);
  // The answer is nested: the data of the outer SUBCON_SEND reply holds a complete inner message
  // with its own header, and the log text starts 16 bytes into it.
  EXPECT_EQ(vx_rd_le32(r.data()), VX_CMD_TA_LOGCAT | kReply);
  EXPECT_EQ(r.param.len, uint32_t(r.chunk() + 16));
  EXPECT_TRUE(has_text(parse_ring(r.data() + 16, size_t(reply_dlen)), "TA is ready."));
}

TEST_F(TransportTest, LargeReplyIsFetchedInPieces) {
  for (int i = 0; i < 300; ++i) vx_log_printf(2, "corvane-fill", "piece line %03d", i);
  // Taken before the send, because the drain empties the ring. The handed-over text is one byte
  // longer than the used part, just as an empty ring drains to one byte.
  const int32_t expect_n = g_ta_log_context.size + 1 - g_ta_log_context.free;
  std::vector<uint8_t> ring(g_ta_log_context.base, g_ta_log_context.base + expect_n);
  // Sent as 20-byte segments: the last one also fetches the first 20 bytes.
  Msg last = send_segments(message(VX_CMD_TA_LOGCAT, 0x10000, 0), 20);
  ASSERT_EQ(last.result(), 0);
  EXPECT_EQ(last.chunk(), 16);  // the last segment carried 16 bytes
  // The message is only its 16-byte header, so one segment carried it and brought back just the
  // reply's header. The ring text arrives entirely through the receives of up to 1000 bytes.
  std::vector<uint8_t> reply = receive_rest(last, 1000);
  ASSERT_EQ(reply.size(), size_t(expect_n + 16));
  EXPECT_EQ(vx_rd_le32s(reply.data() + 4), expect_n);
  EXPECT_TRUE(std::equal(ring.begin(), ring.end(), reply.begin() + 16));
  // The reply is fully fetched: one more receive is refused.
  Msg extra(VX_CMD_TA_SUBCON_RECEIVE, 0, 1000);
  // Asking again after the last piece is an error with both lengths zero, not an empty success.
  EXPECT_EQ(extra.invoke(), -22);
  EXPECT_EQ(extra.chunk(), 0);
  EXPECT_EQ(extra.dlen(), 0);
  EXPECT_EQ(extra.param.len, 16u);
}

TEST_F(TransportTest, ReceiveLargerThanWhatRemainsGetsTheRest) {
  for (int i = 0; i < 50; ++i) vx_log_printf(2, "t", "rest line %d", i);
  const auto m = message(VX_CMD_TA_LOGCAT, 0x10000, 0);
  Msg reset(VX_CMD_TA_SUBCON_RESET, 0, 0);
  reset.invoke();
  Msg s(VX_CMD_TA_SUBCON_SEND, 0, 16);
  memcpy(s.data(), m.data(), 16);
  ASSERT_EQ(s.invoke(), 0);
  const int32_t rest = s.dlen();
  ASSERT_GT(rest, 0);
  // Asks for 500 bytes more than remain; the answer must give the real remainder as its chunk,
  // without padding it to the wanted length.
  Msg r(VX_CMD_TA_SUBCON_RECEIVE, 0, rest + 500);
  EXPECT_EQ(r.invoke(), 0);
  EXPECT_EQ(r.chunk(), rest);
  EXPECT_EQ(r.dlen(), 0);
}

TEST_F(TransportTest, MessageOfExactlyTheBufferSizeIsAcceptedOneMoreOverflows) {
  // The embedded message fills the builtin buffer exactly.
  auto m = message(VX_CMD_TA_SYNC_STATS, 0x7FFE0, 0x7FFE0);
  // 16 + 0x7FFE0 is 0x7FFF0, or 524272 bytes, the exact size of the builtin buffer. In segments of
  // 0x7FF0 (32752) that is 16 full ones and a last one of 240.
  Msg ok = send_segments(m, 0x7FF0);
  EXPECT_EQ(ok.result(), 0);
  EXPECT_EQ(vx_rd_le32(ok.data()), VX_CMD_TA_SYNC_STATS | kReply);
  // The statistics handler took the block.
  EXPECT_EQ(vx_rd_le32s(ok.data() + 12), 0);
  // One byte more brings the total to 524273 and the last segment to 241. The first 16 segments
  // still fit, so the overflow is met only at the last one.
  m.push_back(0);
  Msg over = send_segments(m, 0x7FF0);
  EXPECT_EQ(over.result(), -101);
  EXPECT_EQ(over.dlen(), 0);
  EXPECT_EQ(over.chunk(), 0);
  EXPECT_EQ(over.param.len, 16u);
  // The name is that of the last segment's first data word.
  auto log = drain();
  EXPECT_TRUE(has_text(log, "TA builtin buffer is overflow! "));
  // The numbers are the total with this segment, the segment's length and the buffer's size.
  EXPECT_TRUE(has_text(log, "(524273, 241, 524272)"));
}

TEST_F(TransportTest, EmbeddedRoomIsBoundedByTheBuiltinBuffer) {
  Msg r = send_segments(message(VX_CMD_TA_POST_ENROLL, 0x7FFFFFFF, 0), 0x7FF0);
  // The send itself succeeds; an unserved embedded command does not turn into an error of the
  // outer message.
  EXPECT_EQ(r.result(), 0);
  // The unserved command leaves the room as its reply length, which is at
  // most the builtin buffer less the header.
  EXPECT_EQ(vx_rd_le32s(r.data() + 4), 0x7FFE0);
  EXPECT_EQ(r.chunk(), 16);
  // The full reply is 0x7FFE0 + 16 bytes, and the first 16 went back with this answer.
  EXPECT_EQ(r.dlen(), 0x7FFE0);
}

TEST_F(TransportTest, ShortAssembledMessageIsRefused) {
  Msg reset(VX_CMD_TA_SUBCON_RESET, 0, 0);
  reset.invoke();
  // dlen 0 declares the message complete at 8 bytes, which is too short for its 16-byte header.
  Msg s(VX_CMD_TA_SUBCON_SEND, 0, 8);
  EXPECT_EQ(s.invoke(), -22);
  EXPECT_EQ(s.chunk(), 0);
}

// ---- refusals ----------------------------------------------------------------

TEST_F(TransportTest, BadChunkLengthsAreRefusedBeforeBookkeeping) {
  // The values lie on both sides of the valid range of 0 to 0x7FF0, including one just past the
  // top and the extremes of int32_t, for whole commands as well as segments.
  struct {
    uint32_t cmd;
    int32_t dlen;
    int32_t chunk;
  } cases[] = {
      {VX_CMD_TA_SYNC_CONFIG, 0, -1},
      {VX_CMD_TA_SYNC_CONFIG, 0, 0x7FF1},
      {VX_CMD_TA_SUBCON_SEND, 10, -4096},
      {VX_CMD_TA_SUBCON_SEND, 0, 0x7FF1},
      {VX_CMD_TA_SUBCON_SEND, 0, INT32_MIN},
      {VX_CMD_TA_LOGCAT, 0x7FF0, INT32_MAX},
  };
  for (const auto& c : cases) {
    Msg m(c.cmd, c.dlen, c.chunk);
    EXPECT_EQ(m.invoke(), -22) << std::hex << c.cmd << " " << c.chunk;
    // A refused message is still turned into an answer: the reply bit is set, and both lengths are
    // zeroed so that the bad chunk is not echoed.
    EXPECT_EQ(m.cmd(), c.cmd | kReply);
    EXPECT_EQ(m.dlen(), 0);
    EXPECT_EQ(m.chunk(), 0);
    EXPECT_EQ(m.param.len, 16u);
  }
}

TEST_F(TransportTest, NegativeWholeChunkDoesNotMoveTheNextSegment) {
  // Before mending, -4096 lowered the running total and the next segment was
  // stored 4096 bytes before the buffer.
  Msg bad(VX_CMD_TA_SYNC_CONFIG, 0, -4096);
  // No reset follows, so anything this refused command had added to the running total would still
  // count for the segment below.
  EXPECT_EQ(bad.invoke(), -22);
  const auto m = message(VX_CMD_TA_LOGCAT, 0x7FF0, 0);
  Msg s(VX_CMD_TA_SUBCON_SEND, 0, 16);
  memcpy(s.data(), m.data(), 16);
  EXPECT_EQ(s.invoke(), 0);
  EXPECT_EQ(vx_rd_le32(s.data()), VX_CMD_TA_LOGCAT | kReply);
  // The reply is built at the very start of the builtin buffer, which shows that the segment was
  // stored at offset 0.
  EXPECT_EQ(vx_rd_le32(g_builtin_buffer.ptr), VX_CMD_TA_LOGCAT | kReply);
}

TEST_F(TransportTest, RunningTotalOverflowIsRefused) {
  int refused_at = -1;
  for (int i = 0; i < 70000 && refused_at < 0; ++i) {
    // Whole commands count towards the running total too. 0x3000 is not served and normally gives
    // -102, so -22 can only mean that the total was refused.
    Msg m(0x3000, 0, 0x7FF0);
    if (m.invoke() == -22) refused_at = i;
  }
  // 2^31 / 0x7FF0 whole commands fit before the total would overflow.
  EXPECT_EQ(refused_at, int(0x7FFFFFFF / 0x7FF0));
  Msg reset(VX_CMD_TA_SUBCON_RESET, 0, 0);
  reset.invoke();
  Msg after(0x3000, 0, 0x7FF0);
  // After the reset the same command gets its ordinary -102 again.
  EXPECT_EQ(after.invoke(), -102);
}

TEST_F(TransportTest, ReceiveIsServedOnlyWhileAReplyIsPending) {
  for (int i = 0; i < 20; ++i) vx_log_printf(2, "t", "pending line %d", i);
  struct {
    const char* what;
    std::function<void(TransportTest*)> before;
  } cases[] = {
      {"fresh", [](TransportTest*) {}},
      {"after reset",
       [](TransportTest*) {
         Msg r(VX_CMD_TA_SUBCON_RESET, 0, 0);
         r.invoke();
       }},
      {"after whole command with dlen",
       [](TransportTest*) {
         Msg w(0x3000, 50, 0);
         w.invoke();
       }},
      {"pending reply, then another command",
       [](TransportTest* t) {
         // The 16-byte segment brings back only the reply's header. Even an emptied ring drains to
         // one byte, so the reply has at least 17 bytes and something stays pending.
         Msg s = t->send_segments(message(VX_CMD_TA_LOGCAT, 0x7FF0, 0), 16);
         EXPECT_GT(s.dlen(), 0);
         Msg w(0x3000, 0, 0);
         w.invoke();
       }},
      {"pending reply, then a reset",
       [](TransportTest* t) {
         Msg s = t->send_segments(message(VX_CMD_TA_LOGCAT, 0x7FF0, 0), 16);
         EXPECT_GT(s.dlen(), 0);
         Msg r(VX_CMD_TA_SUBCON_RESET, 0, 0);
         r.invoke();
       }},
  };
  // The cases share one TA and run in table order, so "fresh" has to be the first.
  for (auto& c : cases) {
    c.before(this);
    Msg r(VX_CMD_TA_SUBCON_RECEIVE, 0, 100);
    // The fill shows that a refused receive leaves the caller's data as it was, unlike the refused
    // log drain, which zeroes its first byte.
    memset(r.data(), 0xAB, 100);
    EXPECT_EQ(r.invoke(), -22) << c.what;
    EXPECT_EQ(r.chunk(), 0) << c.what;
    EXPECT_EQ(r.dlen(), 0) << c.what;
    EXPECT_EQ(r.data()[0], 0xAB) << c.what;
  }
}

TEST_F(TransportTest, ReceiveWithBadWantIsRefused) {
  for (int i = 0; i < 20; ++i) vx_log_printf(2, "t", "want line %d", i);
  for (int32_t want : {-1, 0x7FF1, INT32_MIN}) {
    // Builds a new pending reply for every value, so the refusal is due to the wanted length and
    // not to the lack of a reply.
    Msg s = send_segments(message(VX_CMD_TA_LOGCAT, 0x7FF0, 0), 16);
    ASSERT_GT(s.dlen(), 0);
    Msg r(VX_CMD_TA_SUBCON_RECEIVE, 0, want);
    EXPECT_EQ(r.invoke(), -22) << want;
    EXPECT_EQ(r.param.len, 16u);
  }
}

// ---- without the builtin buffer ---------------------------------------------

class FallbackTest : public TransportTest {
 protected:
  void SetUp() override {
    // Goes past TransportTest::SetUp(), which would run init() before the allocation failure is in
    // place.
    TaTest::SetUp();
    // Fails only requests of exactly the builtin buffer's size, so other allocations, such as the
    // one behind the log ring, are not affected by it.
    teehost::set_malloc_failure([](size_t n) { return n == size_t(VX_BUILTIN_BUFFER_SIZE); });
    init();
    teehost::set_malloc_failure(nullptr);
  }
};

TEST_F(FallbackTest, SingleSegmentSendsAreAssembledInPlace) {
  EXPECT_EQ(segmented, 0);
  EXPECT_EQ(g_builtin_buffer.size, 0x7FF0);
  const vx_log_context& c = g_ta_log_context;
  // Read from the ring directly instead of through drain(), which would empty it before the LOGCAT
  // sends below.
  EXPECT_TRUE(has_text(parse_ring(c.base, size_t(c.size - c.free)),
                       "Can't malloc(524272) for g_builtin_buffer.ptr!"));
  auto m = message(VX_CMD_TA_LOGCAT, 0x7FE0, 0);
  Msg s(VX_CMD_TA_SUBCON_SEND, 0, 16);
  memcpy(s.data(), m.data(), 16);
  EXPECT_EQ(s.invoke(), 0);
  EXPECT_EQ(s.cmd(), VX_CMD_TA_SUBCON_SEND | kReply);
  EXPECT_EQ(vx_rd_le32(s.data()), VX_CMD_TA_LOGCAT | kReply);
  const int32_t reply_dlen = vx_rd_le32s(s.data() + 4);
  EXPECT_EQ(s.chunk(), std::min(16, reply_dlen + 16));
  // The header and the ring text together are the full reply; whatever did not fit in the
  // segment's 16 bytes is reported as left over.
  EXPECT_EQ(s.dlen(), reply_dlen + 16 - s.chunk());
  // A whole reply fits when the last segment asks for enough; a new send
  // starts with a reset.
  Msg reset(VX_CMD_TA_SUBCON_RESET, 0, 0);
  EXPECT_EQ(reset.invoke(), 0);
  // Only 16 bytes of this segment carry the message. Its large chunk serves to bring back as much
  // of the reply as possible in one answer.
  Msg big(VX_CMD_TA_SUBCON_SEND, 0, 0x7FF0);
  memcpy(big.data(), message(VX_CMD_TA_LOGCAT, 0x7FE0, 0).data(), 16);
  EXPECT_EQ(big.invoke(), 0);
  const int32_t n = vx_rd_le32s(big.data() + 4);
  EXPECT_EQ(big.chunk(), n + 16);
  EXPECT_EQ(big.dlen(), 0);
}

TEST_F(FallbackTest, MultiSegmentSendsAndReceivesAreRefused) {
  // dlen 100 announces further segments, which are accepted only with the large buffer.
  Msg s(VX_CMD_TA_SUBCON_SEND, 100, 16);
  memcpy(s.data(), message(VX_CMD_TA_LOGCAT, 0x7FE0, 0).data(), 16);
  EXPECT_EQ(s.invoke(), -22);
  EXPECT_EQ(s.chunk(), 0);
  Msg one(VX_CMD_TA_SUBCON_SEND, 0, 16);
  memcpy(one.data(), message(VX_CMD_TA_LOGCAT, 0x7FE0, 0).data(), 16);
  // This single send is accepted, yet the receive after it is refused, so without the large buffer
  // the rest of a reply cannot be fetched.
  EXPECT_EQ(one.invoke(), 0);
  Msg r(VX_CMD_TA_SUBCON_RECEIVE, 0, 100);
  EXPECT_EQ(r.invoke(), -22);
  EXPECT_EQ(r.param.len, 16u);
}

// ---- payment queries ---------------------------------------------------------

TEST_F(TransportTest, PaymentQueriesAreRouted) {
  // Each byte differs, so the answers below show the byte order: 0x01020304 is sent as 1, 2, 3, 4,
  // in big-endian.
  pay_finger_id = 0x01020304;
  pay_snesor_id = 0x5711;
  m_vx_fid_list[0] = 2;
  m_vx_fid_list[1] = 0x11223344;
  m_vx_fid_list[2] = 0x55;
  // 0xEEEE and 0xDDDD are markers placed in head3 and len before each query; where they are
  // expected back, the query must not write that field. The last two rows are pairs that no query
  // answers, and they still return 0.
  struct {
    uint32_t head1, head2;
    uint32_t want_len;
    std::vector<uint8_t> want_bytes;
    uint32_t want_head3;
  } cases[] = {
      {2, 131, 4, {'5', '7', '1', '1', 0}, 0xEEEE},
      {2, 150, 0xDDDD, {1, 2, 3, 4}, 0xEEEE},
      {2, 130, 16, {4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 4, 0, 0, 0, 0, 0, 0, 0x55}, 0xEEEE},
      {1, 132, 4, {1, 2, 3, 4}, 0xEEEE},
      {1, 133, 0xDDDD, {}, 0x5711},
      {1, 99, 0xDDDD, {}, 0xEEEE},
      {2, 132, 0xDDDD, {}, 0xEEEE},
  };
  for (const auto& c : cases) {
    Msg m;
    m.param = {c.head1, c.head2, 0xEEEE, 0xDDDD};
    EXPECT_EQ(m.invoke(), 0);
    EXPECT_EQ(m.param.len, c.want_len) << c.head1 << "/" << c.head2;
    EXPECT_EQ(m.param.head3, c.want_head3) << c.head1 << "/" << c.head2;
    // Compares only as many bytes as the row lists, so an empty list checks nothing in the buffer.
    EXPECT_TRUE(std::equal(c.want_bytes.begin(), c.want_bytes.end(), m.buf.begin()))
        << c.head1 << "/" << c.head2;
  }
}

TEST_F(TransportTest, IdentifyAnswerCarriesTheChipIdTwice) {
  pay_snesor_id = 0x5711;
  Msg m;
  m.param = {2, 150, 0, 77};
  m.invoke();
  // This query leaves len as the caller set it, although it fills the buffer well past 77 bytes.
  EXPECT_EQ(m.param.len, 77u);
  EXPECT_STREQ(reinterpret_cast<char*>(m.buf.data() + 32), "5711");
  // The same hex text stands at offsets 32 and 97, each time closed by a zero byte.
  EXPECT_STREQ(reinterpret_cast<char*>(m.buf.data() + 97), "5711");
}

TEST_F(TransportTest, IdListAnswersAtMostSixFingers) {
  // The stored count of 8 exceeds what one answer takes. Six entries of 8 bytes make 48, and the
  // last id, at offset 44, is 100 + 6.
  m_vx_fid_list[0] = 8;
  for (int i = 1; i <= 8; ++i) m_vx_fid_list[i] = uint32_t(100 + i);
  Msg m;
  m.param = {2, 130, 0, 0};
  m.invoke();
  EXPECT_EQ(m.param.len, 48u);
  EXPECT_EQ(vx_rd_be32(m.buf.data() + 44), 106u);
  pay_finger_id = 0;
  Msg id;
  id.param = {1, 132, 0, 0};
  // Filled with ones, so the zero read below shows that an identity of 0 is really written out.
  memset(id.buf.data(), 0xFF, 4);
  id.invoke();
  EXPECT_EQ(vx_rd_be32(id.buf.data()), 0u);
}

}  // namespace
