// The SPI bus's injected failures and transcript switch, and the platform's
// crypto calls.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "kx_pf_cp.h"
#include "kx_pf_spi.h"
#include "l4host/host.h"
#include "teehost/tee_host.h"

namespace {

// ---- SPI -------------------------------------------------------------------

TEST(SpiControls, InjectedFailuresClockNothingIn) {
  // The reset detaches devices, empties the transcript and drops pending failures, so that the
  // counts below start from zero.
  teehost::spi_reset();
  int seen = 0;
  // Counts the transfers that reach the device; the final count of 1 shows that the two failing
  // ones were stopped before it.
  teehost::spi_attach([&](const uint8_t*, uint8_t* in, size_t n) {
    ++seen;
    memset(in, 0x5A, n);
  });
  nw_chip_conf conf{};
  teehost::spi_fail_next(2, -71);
  for (int expect : {-71, -71, 0}) {
    uint8_t tx[4] = {1, 2, 3, 4};
    uint8_t rx[4] = {9, 9, 9, 9};
    EXPECT_EQ(kx_pf_spi_send_and_receive(tx, rx, 4, 0, &conf, 1), expect);
    // After a failure the receive buffer must keep its old 9s; only the successful third transfer
    // fills it with 0x5A.
    EXPECT_EQ(rx[0], expect ? 9 : 0x5A);
    EXPECT_EQ(rx[3], expect ? 9 : 0x5A);
  }
  EXPECT_EQ(seen, 1);
  const auto& t = teehost::spi_transcript();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].result, -71);
  // A failed transfer is still recorded, with its result and the bytes meant to be sent, but with
  // no received bytes.
  EXPECT_TRUE(t[0].rx.empty());
  EXPECT_EQ(t[0].tx, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(t[2].result, 0);
  EXPECT_EQ(t[2].rx.size(), 4u);
  teehost::spi_fail_next(5, 3);
  teehost::spi_reset();  // also clears pending failures
  uint8_t b[1] = {0};
  EXPECT_EQ(kx_pf_spi_send_and_receive(b, b, 1, 0, &conf, 1), 0);
}

TEST(SpiControls, TranscriptSwitchBelongsToTheProgram) {
  teehost::spi_reset();
  size_t moved = 0;
  // Adds up lengths without touching the input buffer, which shows that transfers still reach the
  // device while recording is off.
  teehost::spi_attach([&](const uint8_t*, uint8_t*, size_t n) { moved += n; });
  nw_chip_conf conf{};
  std::vector<uint8_t> frame(51200, 0);
  // The kernel state is reset before tasks are created, so the task pointers used below belong to
  // the new state.
  l4host::kernel_reset();
  l4host::Task* program = l4host::task_create("program");
  // The lambda uses locals by reference and its effects are checked right after the call, so the
  // test relies on thread_run returning only once it has finished.
  l4host::thread_run(program, [&] {
    teehost::spi_set_transcript(false);
    EXPECT_EQ(kx_pf_spi_send_and_receive(frame.data(), frame.data(), 2, 51198, &conf, 1), 0);
  });
  // The full length goes through in one transfer: 2 + 51198 = 51200 bytes.
  EXPECT_EQ(moved, 51200u);
  EXPECT_TRUE(teehost::spi_transcript().empty());
  // A test thread outside the program still records.
  EXPECT_TRUE(teehost::spi_transcript_on());
  uint8_t b[2] = {7, 8};
  kx_pf_spi_send_and_receive(b, b, 2, 0, &conf, 1);
  ASSERT_EQ(teehost::spi_transcript().size(), 1u);
  teehost::spi_set_transcript(false);
  kx_pf_spi_send_and_receive(b, b, 2, 0, &conf, 1);
  // Switching recording back on keeps the entry made earlier: of the two transfers outside the
  // program, only the first was recorded.
  teehost::spi_set_transcript(true);
  EXPECT_EQ(teehost::spi_transcript().size(), 1u);
  teehost::spi_reset();
}

// Two programs in one process, each with its own chip: a task's transfers
// reach its own device, a task without one and the threads outside every
// task reach the shared bus, and removing the task's device gives it the
// shared bus back.
TEST(SpiControls, ATasksDeviceServesThatTaskOnly) {
  teehost::spi_reset();
  teehost::spi_attach([](const uint8_t*, uint8_t* in, size_t n) { memset(in, 0x11, n); });
  l4host::kernel_reset();
  l4host::Task* second = l4host::task_create("second");
  l4host::Task* first = l4host::task_create("first");
  teehost::spi_attach_task(second, [](const uint8_t*, uint8_t* in, size_t n, const nw_chip_conf&) {
    memset(in, 0x96, n);
  });
  nw_chip_conf conf{};
  // Sends one byte, clocks in one more and returns the second, which identifies the device that
  // answered. A null task runs the transfer on the calling thread, outside every task.
  auto read_in = [&](l4host::Task* t) {
    uint8_t b[2] = {0, 0};
    if (t)
      l4host::thread_run(t, [&] { kx_pf_spi_send_and_receive(b, b, 1, 1, &conf, 1); });
    else
      kx_pf_spi_send_and_receive(b, b, 1, 1, &conf, 1);
    return b[1];
  };
  EXPECT_EQ(read_in(second), 0x96);
  EXPECT_EQ(read_in(first), 0x11);
  EXPECT_EQ(read_in(nullptr), 0x11);
  // Without a shared device the other task's bus floats high.
  teehost::spi_attach(nullptr);
  // The first task had been using the shared device, so detaching that leaves it reading 0xFF,
  // while the second task's own device is unaffected.
  EXPECT_EQ(read_in(first), 0xFF);
  EXPECT_EQ(read_in(second), 0x96);
  teehost::spi_attach_task(second, nullptr);
  EXPECT_EQ(read_in(second), 0xFF);
  // spi_reset removes the tasks' devices too.
  teehost::spi_attach_task(first, [](const uint8_t*, uint8_t* in, size_t n, const nw_chip_conf&) {
    memset(in, 0x22, n);
  });
  teehost::spi_reset();
  EXPECT_EQ(read_in(first), 0xFF);
}

TEST(SpiControls, NamedEnumerationsKeepTheirValues) {
  // These checks run at compile time, so a changed enumerator value stops the build rather than
  // failing at run time.
  static_assert(SPI_CPOL_1 == 1 && SPI_CPHA_1 == 1 && SPI_MSB == 1 && SPI_BENDIAN == 1);
  static_assert(FIFO_TRANSFER == 0 && DMA_TRANSFER == 1 && OTHER1 == 2 && OTHER2 == 3);
  static_assert(PAUSE_MODE_ENABLE == 1 && FINISH_INTR_DIS == 0 && FINISH_INTR_EN == 1);
  static_assert(DEASSERT_ENABLE == 1 && ULTRA_HIGH_ENABLE == 1 && TICK_DLY3 == 3);
  static_assert(aaaaab == 1 && caaaaab == 1 && sizeof(spi_transfer_mode) == 4);
  SUCCEED();
}

// ---- crypto calls ------------------------------------------------------------

std::vector<uint8_t> unhex(const char* s) {
  std::vector<uint8_t> v;
  // Stops at the terminator and ignores an unpaired last digit; a pair that doesn't start with a
  // hex digit makes std::stoi throw.
  for (; s[0] && s[1]; s += 2) v.push_back(uint8_t(std::stoi(std::string(s, 2), nullptr, 16)));
  return v;
}

// Resets the crypto state on both sides of each test, because contexts, fixed random patterns and
// scheduled failures live outside the fixture object.
class CpCalls : public ::testing::Test {
 protected:
  void SetUp() override { teehost::cp_reset(); }
  void TearDown() override { teehost::cp_reset(); }
};

// RFC 4231 test cases 1, 2 and 6, the message fed in pieces of every size
// from 1 byte up.
TEST_F(CpCalls, HmacSha256MatchesRfc4231InPieces) {
  const std::string c2 = "what do ya want for nothing?";
  const std::string c6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct {
    std::vector<uint8_t> key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, c2,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(131, 0xaa), c6,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(3), size_t(7), c.data.size()}) {
      SCOPED_TRACE(std::string(c.mac) + " in pieces of " + std::to_string(piece));
      kx_pf_cp_ctx_t ctx = 0;
      ASSERT_EQ(kx_pf_cp_open(&ctx, 3, 0x3003, 32), 0);
      EXPECT_NE(ctx, 0u);
      ASSERT_EQ(kx_pf_cp_mc_start(ctx, c.key.data(), uint32_t(c.key.size()), nullptr, 0), 0);
      for (size_t at = 0; at < c.data.size(); at += piece) {
        // The last piece may be shorter: "Hi There" in pieces of 3 goes in as 3, 3 and 2 bytes.
        // The MAC must not depend on where the cuts fall.
        const size_t n = std::min(piece, c.data.size() - at);
        ASSERT_EQ(kx_pf_cp_mc_update(ctx, c.data.data() + at, uint32_t(n)), 0);
      }
      uint8_t mac[40] = {};
      // Carries the buffer's room in and the MAC's size out, so it starts at 40 and must come back
      // as 32.
      uint32_t len = sizeof mac;
      ASSERT_EQ(kx_pf_cp_mc_finish(ctx, mac, &len), 0);
      EXPECT_EQ(len, 32u);
      EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), unhex(c.mac));
      EXPECT_EQ(kx_pf_cp_close(ctx), 0);
    }
  }
  // Shows that each close released its context, whatever the piece size.
  EXPECT_EQ(teehost::cp_open_contexts(), 0u);
}

TEST_F(CpCalls, MisuseFailsWithNegativeResults) {
  kx_pf_cp_ctx_t mac = 0, rnd = 0;
  uint8_t buf[32];
  uint32_t len = 32;
  EXPECT_LT(kx_pf_cp_open(&mac, 3, 0x3003, 16), 0);   // only a 32-byte MAC
  EXPECT_LT(kx_pf_cp_open(&mac, 3, 0x3003), 0);
  EXPECT_LT(kx_pf_cp_open(&mac, 1, 0x1003, 32), 0);   // no hash class here
  EXPECT_LT(kx_pf_cp_open(&rnd, 7, 0x7001), 0);
  EXPECT_LT(kx_pf_cp_open(nullptr, 7, 0x7004), 0);
  // A refused open must not leave a context behind, whichever argument was wrong.
  EXPECT_EQ(teehost::cp_open_contexts(), 0u);
  // One context of each kind stays open, so that each can be passed to the other kind's calls
  // below.
  ASSERT_EQ(kx_pf_cp_open(&mac, 3, 0x3003, 32), 0);
  ASSERT_EQ(kx_pf_cp_open(&rnd, 7, 0x7004), 0);
  EXPECT_NE(mac, rnd);
  EXPECT_LT(kx_pf_cp_mc_update(mac, "x", 1), 0);      // not started
  EXPECT_LT(kx_pf_cp_mc_finish(mac, buf, &len), 0);
  EXPECT_LT(kx_pf_cp_mc_start(rnd, "k", 1, nullptr, 0), 0);  // not a MAC context
  EXPECT_LT(kx_pf_cp_rd_random(mac, buf, 4), 0);      // not a random context
  ASSERT_EQ(kx_pf_cp_mc_start(mac, "k", 1, nullptr, 0), 0);
  // One byte less than the MAC needs. The refusal must not end the calculation: the next finish,
  // with room for 32, succeeds without a new start.
  len = 31;
  EXPECT_LT(kx_pf_cp_mc_finish(mac, buf, &len), 0);   // no room
  len = 32;
  EXPECT_EQ(kx_pf_cp_mc_finish(mac, buf, &len), 0);
  EXPECT_LT(kx_pf_cp_mc_update(mac, "x", 1), 0);      // finished: start again first
  EXPECT_EQ(kx_pf_cp_close(mac), 0);
  EXPECT_LT(kx_pf_cp_close(mac), 0);
  // A closed handle stays invalid even for start, which would have been accepted on the open
  // context.
  EXPECT_LT(kx_pf_cp_mc_start(mac, "k", 1, nullptr, 0), 0);
  EXPECT_EQ(kx_pf_cp_close(rnd), 0);
  EXPECT_LT(kx_pf_cp_rd_random(rnd, buf, 4), 0);      // closed
  EXPECT_EQ(teehost::cp_open_contexts(), 0u);
}

TEST_F(CpCalls, RandomBytesWithOrWithoutAContextAndFixedByTests) {
  uint8_t a[64] = {}, b[64] = {};
  // Handle 0 stands for no context, which is why a successful open must give a nonzero one.
  EXPECT_EQ(kx_pf_cp_rd_random(0, a, sizeof a), 0);
  kx_pf_cp_ctx_t ctx = 0;
  ASSERT_EQ(kx_pf_cp_open(&ctx, 7, 0x7004), 0);
  EXPECT_EQ(kx_pf_cp_rd_random(ctx, b, sizeof b), 0);
  // Two independent 64-byte draws match with a chance of 1 in 2^512, so equality would mean the
  // bytes are not random.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(kx_pf_cp_rd_random(ctx, nullptr, 0), 0);

  teehost::cp_fix_random({0});
  // Filling the buffer with 0xEE first proves that the zeros come from the call. The one-byte
  // pattern repeats over all 64 bytes, and the OR below is 0 only if the first, middle and last
  // samples are all 0.
  memset(a, 0xEE, sizeof a);
  EXPECT_EQ(kx_pf_cp_rd_random(0, a, sizeof a), 0);
  EXPECT_EQ(a[0] | a[31] | a[63], 0);
  teehost::cp_fix_random({1, 2, 3});
  for (int call = 0; call < 2; ++call) {  // every call starts the pattern again
    EXPECT_EQ(kx_pf_cp_rd_random(ctx, b, 5), 0);
    // Three pattern bytes fill five places by wrapping round: 1, 2, 3, 1, 2. Had the second call
    // continued where the first stopped, it would begin with 3.
    EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{1, 2, 3, 1, 2}));
  }
  // An empty pattern brings back random bytes. b still holds 1, 2, 3, 1, 2, so the comparison
  // below could match by chance only once in 2^40.
  teehost::cp_fix_random({});
  EXPECT_EQ(kx_pf_cp_rd_random(ctx, a, sizeof a), 0);
  EXPECT_NE(memcmp(a, b, 5), 0);
  EXPECT_EQ(kx_pf_cp_close(ctx), 0);
}

TEST_F(CpCalls, TheNthCallOfAChosenKindFails) {
  uint8_t buf[8];
  // Counting starts when the failure is set and the failure is used once: calls 1 and 2 succeed,
  // call 3 answers -1234 and call 4 succeeds again.
  teehost::cp_fail_call(teehost::CpCall::RdRandom, 3, -1234);
  EXPECT_EQ(kx_pf_cp_rd_random(0, buf, 8), 0);
  EXPECT_EQ(kx_pf_cp_rd_random(0, buf, 8), 0);
  EXPECT_EQ(kx_pf_cp_rd_random(0, buf, 8), -1234);
  EXPECT_EQ(kx_pf_cp_rd_random(0, buf, 8), 0);
  // A failing open makes no context; a failing close still releases it.
  kx_pf_cp_ctx_t ctx = 0;
  teehost::cp_fail_call(teehost::CpCall::Open, 1, -5);
  EXPECT_EQ(kx_pf_cp_open(&ctx, 7, 0x7004), -5);
  EXPECT_EQ(teehost::cp_open_contexts(), 0u);
  ASSERT_EQ(kx_pf_cp_open(&ctx, 7, 0x7004), 0);
  teehost::cp_fail_call(teehost::CpCall::Close, 1, -6);
  // The error is reported although the context is gone, so a caller must not retry the close with
  // this handle.
  EXPECT_EQ(kx_pf_cp_close(ctx), -6);
  EXPECT_EQ(teehost::cp_open_contexts(), 0u);
  // Positive results are no failures and are ignored.
  teehost::cp_fail_call(teehost::CpCall::Open, 1, 5);
  EXPECT_EQ(kx_pf_cp_open(&ctx, 7, 0x7004), 0);
  EXPECT_EQ(kx_pf_cp_close(ctx), 0);
}

}  // namespace
