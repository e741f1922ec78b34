// Notification rings: the gate's ring code against the normal world's,
// which is written on its own from the same layout.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "l4host/host.h"
#include "nwmon/normal_world.h"
#include "shared_areas.h"

namespace {

using kxgate::notification_queue;
using kxgate::nq_ring_init;
using kxgate::nq_ring_pop;
using kxgate::nq_ring_push;
using nwmon::RingEntry;

// The rings are plain byte buffers with a 32-byte header followed by 32-byte entries, so each test
// can drive one side with the gate's code and the other with the normal world's, or write the
// header directly. The gate's code needs a current task, which the fixture provides through a
// ThreadScope for the length of each test.
class Rings : public ::testing::Test {
 protected:
  void SetUp() override {
    l4host::kernel_reset();
    task_ = l4host::task_create("gate");
    // The ring code's cache maintenance finds no mapping here and logs it.
    l4host::task_set_console_sink(task_, [](std::string_view) {});
    scope_ = std::make_unique<l4host::ThreadScope>(task_);
  }
  // The scope is ended here so that the thread has left the task before the next SetUp resets the
  // kernel.
  void TearDown() override { scope_.reset(); }

  // Gives each number its own bytes: entry(2) is 1, 15, 16 and so on. The pattern repeats only
  // after 256 numbers, more than a ring here can hold, so a lost or reordered entry shows up in a
  // comparison.
  static RingEntry entry(uint32_t n) {
    RingEntry e{};
    for (unsigned i = 0; i < 32; ++i) e[i] = uint8_t(n * 7 + i);
    e[0] = 1;
    return e;
  }
  // Header words are put together lowest byte first, so the check does not depend on the host's
  // byte order.
  static uint32_t word(const std::vector<uint8_t>& b, unsigned w) {
    return uint32_t(b[4 * w]) | uint32_t(b[4 * w + 1]) << 8 | uint32_t(b[4 * w + 2]) << 16 |
           uint32_t(b[4 * w + 3]) << 24;
  }
  static void set_word(std::vector<uint8_t>& b, unsigned w, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) b[4 * w + i] = uint8_t(v >> (8 * i));
  }

  l4host::Task* task_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
};

TEST_F(Rings, SizesAndCapacities) {
  struct Case {
    uint32_t size;
    int init;
    uint32_t capacity;
  };
  // Capacity is (size - 32) / 32 rounded down: 95 leaves 63 bytes and gives 1, 96 gives 2. At 63
  // no whole entry fits behind the header, so init refuses with -1.
  const Case cases[] = {{4096, 0, 127}, {64, 0, 1}, {95, 0, 1}, {96, 0, 2},
                        {63, -1, 0},    {31, -1, 0}, {0, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // At least one byte is allocated so that size 0 still has a valid pointer and a buf[0] to
    // check.
    std::vector<uint8_t> buf(std::max<uint32_t>(c.size, 1), 0xEE);
    notification_queue q;
    EXPECT_EQ(nq_ring_init(&q, buf.data(), c.size, 0), c.init);
    EXPECT_EQ(q.capacity, c.capacity);
    if (c.init == 0) {
      // Header bytes as the layout gives them: get 0, put 0, capacity.
      std::vector<uint8_t> head(buf.begin(), buf.begin() + 12);
      std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0, 0, 0, uint8_t(c.capacity), 0, 0, 0};
      EXPECT_EQ(head, want);
    } else {
      EXPECT_EQ(q.header, nullptr);
      EXPECT_EQ(buf[0], 0xEE) << "a refused buffer is not touched";
    }
  }
}

TEST_F(Rings, FourKilobytesHold126InUseAndWrap) {
  std::vector<uint8_t> t2n(4096);
  notification_queue q;
  ASSERT_EQ(nq_ring_init(&q, t2n.data(), 4096, 0), 0);
  // Equal indices mean an empty ring, so one of the 127 slots must stay unused to tell full from
  // empty.
  for (uint32_t i = 0; i < 126; ++i) ASSERT_EQ(nq_ring_push(&q, entry(i).data()), 0) << i;
  EXPECT_EQ(nq_ring_push(&q, entry(999).data()), -2) << "one slot stays free";
  // The normal world takes them in order; the gate wraps past entry 126.
  for (uint32_t i = 0; i < 126; ++i) {
    RingEntry e;
    ASSERT_TRUE(nwmon::ring::take(t2n.data(), 4096, &e));
    EXPECT_EQ(e, entry(i));
  }
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(nq_ring_push(&q, entry(200 + i).data()), 0);
  // After 126 pushes put is 126; three more move it to 0, 1 and 2. The 126 takes have left get at
  // 126.
  EXPECT_EQ(word(t2n, 1), 2u) << "put wrapped from 126 over 0 to 2";
  EXPECT_EQ(word(t2n, 0), 126u);
}

TEST_F(Rings, CapacityOneIsAlwaysFullAndEmpty) {
  std::vector<uint8_t> buf(64);
  notification_queue q;
  ASSERT_EQ(nq_ring_init(&q, buf.data(), 64, 0), 0);
  uint8_t e[32] = {1};
  // With a single slot, get and put are both 0: a push finds no spare slot and a pop finds no
  // entry, so both answer -2.
  EXPECT_EQ(nq_ring_push(&q, e), -2);
  EXPECT_EQ(nq_ring_pop(&q, e), -2);
  EXPECT_FALSE(nwmon::ring::put(buf.data(), 64, entry(1)));
}

TEST_F(Rings, NotSetUpAndHostileIndices) {
  notification_queue none;
  uint8_t e[32] = {};
  // A queue that was never set up gives -1, which keeps it apart from the -2 of a full or empty
  // ring.
  EXPECT_EQ(nq_ring_push(&none, e), -1);
  EXPECT_EQ(nq_ring_pop(&none, e), -1);

  struct Case {
    uint32_t get, put, capacity_word;
  };
  // Valid indices are 0 to 126, so 127 is the first one refused. The last two rows also raise the
  // capacity word, under which 5000 would pass if the gate used that word instead of its own 127.
  const Case cases[] = {{0, 127, 127}, {127, 0, 127}, {0xFFFFFFFF, 0, 127},
                        {0, 0x80000000u, 0xFFFFFFFF}, {5000, 5000, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.get);
    // Exactly the buffer's bytes: the sanitizer build catches any access
    // outside it.
    std::vector<uint8_t> buf(4096);
    notification_queue q;
    ASSERT_EQ(nq_ring_init(&q, buf.data(), 4096, 0), 0);
    set_word(buf, 0, c.get);
    set_word(buf, 1, c.put);
    set_word(buf, 2, c.capacity_word);
    // The copy is taken after the bad words are written, so the comparison shows whether push or
    // pop changed anything.
    std::vector<uint8_t> before = buf;
    uint8_t out[32] = {};
    EXPECT_EQ(nq_ring_push(&q, entry(1).data()), -1);
    EXPECT_EQ(nq_ring_pop(&q, out), -1);
    EXPECT_EQ(buf, before) << "a refused push or pop leaves the ring as it was";
    EXPECT_EQ(q.capacity, 127u) << "the header's capacity word is never trusted";
  }
}

// Random interleavings of the normal world's producer (N2T) and consumer
// (T2N) with the gate's consumer and producer, checked against a queue
// model.
TEST_F(Rings, RandomInterleavingsMatchAQueueModel) {
  // The capacities are 127, 2, 1 and 9. Small rings wrap and fill often, and with capacity 1 every
  // put must be refused.
  for (uint32_t size : {4096u, 96u, 64u, 32u * 9 + 32}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> n2t(size), t2n(size);
    notification_queue qn, qt;
    ASSERT_EQ(nq_ring_init(&qn, n2t.data(), size, 0), 0);
    ASSERT_EQ(nq_ring_init(&qt, t2n.data(), size, 0), 0);
    std::deque<RingEntry> model_n2t, model_t2n;
    uint32_t cap = (size - 32) / 32;
    // Seeding with the size makes a failing run repeat exactly.
    std::mt19937 rng(size);
    uint32_t next = 0;
    for (int step = 0; step < 4000; ++step) {
      // Values 2 and 3 both fall to the default case, so responses are taken about twice as often
      // as requests are put.
      switch (rng() % 4) {
        case 0: {  // the normal world puts a request
          RingEntry e = entry(next++);
          bool ok = nwmon::ring::put(n2t.data(), size, e);
          ASSERT_EQ(ok, model_n2t.size() < cap - 1);
          if (ok) model_n2t.push_back(e);
          break;
        }
        case 1: {  // the gate takes it and answers it
          RingEntry e;
          int r = nq_ring_pop(&qn, e.data());
          ASSERT_EQ(r, model_n2t.empty() ? -2 : 0);
          if (r == 0) {
            ASSERT_EQ(e, model_n2t.front());
            model_n2t.pop_front();
            // The request has already left its ring, so when the response ring is full the answer
            // is dropped, and the model drops it too.
            int p = nq_ring_push(&qt, e.data());
            ASSERT_EQ(p, model_t2n.size() < cap - 1 ? 0 : -2);
            if (p == 0) model_t2n.push_back(e);
          }
          break;
        }
        default: {  // the normal world takes a response
          RingEntry e;
          bool ok = nwmon::ring::take(t2n.data(), size, &e);
          ASSERT_EQ(ok, !model_t2n.empty());
          if (ok) {
            ASSERT_EQ(e, model_t2n.front());
            model_t2n.pop_front();
          }
          break;
        }
      }
    }
  }
}

}  // namespace
