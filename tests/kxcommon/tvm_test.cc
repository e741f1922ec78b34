// tvm calls, tvm_reply, names and device channels against server tasks.
#include <string.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/standins.h"
#include "sub_pd.h"
#include "vexa_tvm.h"

namespace {

using namespace l4host;

// Virtual time lets the receive timeout test check an exact five seconds. The kernel reset gives
// each test fresh tasks and capability slots, which the slot comparisons below build on.
struct Tvm : ::testing::Test {
  void SetUp() override {
    kernel_reset();
    clock::set_virtual(true, 0);
  }
  void TearDown() override { clock::set_virtual(false); }
};

// The selector the task's slot allocator would hand out next.
l4_cap_idx_t next_free_slot() {
  // Takes a slot and returns it at once, so nothing is used up. Tests compare the value before and
  // after a call: a slot that was not given back makes the next free one differ.
  l4_cap_idx_t s = l4re_util_cap_alloc();
  l4re_util_cap_free(s);
  return s;
}

// A tvm_reply server: the request's first data byte is the number of
// capabilities to return (0xFF: a reply too large for the buffer); the reply
// data is the request data with every byte + 1.
struct ReplyServer {
  // The handler gets no context argument, so what it shares with the tests is static. That allows
  // one running server at a time.
  static inline uint32_t gates[3];
  static inline std::atomic<uint32_t> last_label{0};
  Task* task = task_create("tvm-server");
  ObjectRef gate = gate_create();

  static int handler(uint32_t* label, uint8_t* p) {
    last_label = *label;
    unsigned len = p[1];
    uint8_t data[200];
    // The reply is built in the same buffer, so the request data is copied out first. The handler
    // sees no capability words in a request: the length is at p[1] and the data starts at p + 2.
    memcpy(data, p + 2, len);
    unsigned caps = len ? data[0] : 0;
    if (caps == 0xFF) {
      // One capability puts the length byte at 1 + 4 = 5. The handler still returns 0, so it is
      // the reply loop that has to notice the size.
      p[0] = 0x11;
      p[5] = 199;  // 2 + 4 + 199 > 200
      return 0;
    }
    p[0] = uint8_t(0x10 | caps);
    // The gates array has three entries, so a test may ask for three capabilities at most.
    for (unsigned i = 0; i < caps; ++i) {
      uint32_t g = gates[i];
      memcpy(p + 1 + 4 * i, &g, 4);
    }
    p[1 + 4 * caps] = uint8_t(len);
    for (unsigned i = 0; i < len; ++i) p[2 + 4 * caps + i] = uint8_t(data[i] + 1);
    return 0;
  }

  void start() {
    // This local flag is captured by reference. That works because start() returns only after the
    // thread has set it, and the thread does not touch it afterwards.
    std::atomic<bool> ready{false};
    l4_cap_idx_t th = thread_start(task, [&ready] {
      for (auto& g : gates) {
        g = l4re_util_cap_alloc();
        l4_factory_create_gate(l4re_env()->factory, g, L4_INVALID_CAP, 0);
      }
      ready = true;
      tvm_reply(handler);
    });
    while (!ready) clock::sleep_ms(1);
    // Binding comes last, so no request can reach the handler before the gates it hands out exist.
    gate_bind(gate, task, th, 0x40);
  }
};

// The request header's count says how many receive slots the call sets up, and the same number of
// words is reserved before the length byte. The reply carries its own count, so the length and
// data move. For {3, 1, 1} the length goes out at p[13] and comes back at p[5].
TEST_F(Tvm, CallMapsTheCapabilitiesTheReplyCarries) {
  ReplyServer s;
  s.start();
  Task* c = task_create("client");
  l4_cap_idx_t g = task_add_initial_cap(c, "srv", s.gate);
  ThreadScope scope(c);
  struct Case {
    unsigned asked, given;
    unsigned expect_count;
  } cases[] = {{2, 2, 2}, {3, 1, 1}, {0, 0, 0}, {1, 2, 1}};
  for (auto& k : cases) {
    uint8_t p[200] = {};
    p[0] = uint8_t(k.asked);
    p[1 + 4 * k.asked] = 2;
    p[2 + 4 * k.asked] = uint8_t(k.given);
    p[3 + 4 * k.asked] = 0x20;
    l4_cap_idx_t first = next_free_slot();
    ASSERT_EQ(tvm_call(g, p, 0), 0) << k.asked;
    EXPECT_EQ(p[0], 0x10 | k.expect_count);
    unsigned n = k.expect_count;
    EXPECT_EQ(p[1 + 4 * n], 2);
    EXPECT_EQ(p[2 + 4 * n], uint8_t(k.given + 1));
    EXPECT_EQ(p[3 + 4 * n], 0x21);
    for (unsigned i = 0; i < n; ++i) {
      uint32_t w;
      memcpy(&w, p + 1 + 4 * i, 4);
      // Received capabilities fill the slots in order; neighbouring selectors differ by 1 << 12.
      EXPECT_EQ(w, first + (i << 12));
      EXPECT_TRUE(task_has_cap(c, w));
    }
    // Surplus slots went back: the next free slot follows the kept ones.
    EXPECT_EQ(next_free_slot(), first + (n << 12)) << k.asked;
    // Unmapping and freeing the kept slots lets the next case start from the same first free slot.
    for (unsigned i = 0; i < n; ++i) {
      uint32_t w;
      memcpy(&w, p + 1 + 4 * i, 4);
      l4re_util_cap_free_um(w);
    }
  }
  // The handler receives the gate's label without its low two bits: 0x40 arrives as 0x10.
  EXPECT_EQ(ReplyServer::last_label.load(), 0x40u >> 2);
}

TEST_F(Tvm, RequestSizeLimitAndFailuresGiveSlotsBack) {
  ReplyServer s;
  s.start();
  Task* c = task_create("client");
  l4_cap_idx_t g = task_add_initial_cap(c, "srv", s.gate);
  l4_cap_idx_t unbound = task_add_initial_cap(c, "unbound", gate_create());
  ThreadScope scope(c);
  l4_cap_idx_t first = next_free_slot();
  uint8_t p[200] = {};
  // 2 + 4 + 194 = 200 bytes are sent.
  p[0] = 1;
  p[5] = 194;
  p[6] = 0;
  EXPECT_EQ(tvm_call(g, p, 0), 0);
  // The first data byte is 0, so the reply has no capabilities and its length byte moves from p[5]
  // to p[1].
  EXPECT_EQ(p[1], 194);
  memset(p, 0, sizeof p);
  p[0] = 1;
  p[5] = 195;
  EXPECT_EQ(tvm_call(g, p, 0), -2);  // 201 bytes
  struct Case {
    const char* what;
    l4_cap_idx_t gate;
    uint8_t first_data;
    int expect;
  } cases[] = {
      {"invalid selector", L4_INVALID_CAP, 0, -34},
      {"unbound gate", unbound, 0, -2},
      {"reply too large: negative label", g, 0xFF, -2},
  };
  // Each request asks for two slots, and every failure has to give both back. Only the invalid
  // selector has a code of its own; the other failures share -2.
  for (auto& k : cases) {
    memset(p, 0, sizeof p);
    p[0] = 2;
    p[9] = 1;
    p[10] = k.first_data;
    EXPECT_EQ(tvm_call(k.gate, p, 0), k.expect) << k.what;
    EXPECT_EQ(next_free_slot(), first) << k.what;
  }
  // The slot allocator is exhausted: the call fails without a receive window.
  std::vector<l4_cap_idx_t> all;
  // Takes slots until the allocator returns an invalid selector and keeps them in a list, so that
  // they can be returned after the check.
  for (l4_cap_idx_t s2; l4_is_valid_cap(s2 = l4re_util_cap_alloc());) all.push_back(s2);
  memset(p, 0, sizeof p);
  p[0] = 1;
  p[5] = 1;
  EXPECT_EQ(tvm_call(g, p, 0), -2);
  for (auto x : all) l4re_util_cap_free(x);
  EXPECT_EQ(next_free_slot(), first);
}

// The loop's requests carry no capabilities: a map item a client sends
// along is dropped, never received into the slot the server last made an
// object in (its third gate here).
TEST_F(Tvm, CapabilitySentToTheReplyLoopIsDropped) {
  ReplyServer s;
  s.start();
  ObjectRef own[3];
  // Remembers which objects the server's gate slots hold. If the loop received the client's item,
  // one of these slots would name a different object at the end.
  for (int i = 0; i < 3; ++i) own[i] = task_object(s.task, ReplyServer::gates[i]);
  Task* c = task_create("client");
  l4_cap_idx_t g = task_add_initial_cap(c, "srv", s.gate);
  l4_cap_idx_t mine = task_add_initial_cap(c, "mine", gate_create());
  ThreadScope scope(c);
  uint32_t* mr = l4_utcb_mr();
  // The message is built by hand because tvm_call is not used to send capabilities here. In
  // little-endian order the word is 10 01 00: header, length 1 and data byte 0, so the handler
  // returns no capabilities. The item then takes two registers, and the tag announces one word and
  // one item.
  mr[0] = 0x0110;  // header 0x10, one data byte
  mr[1] = L4_ITEM_MAP;
  mr[2] = l4_obj_fpage(mine, 0, L4_CAP_RIGHTS_ALL);
  l4_msgtag_t tag = l4_ipc_call(g, l4_msgtag(0, 1, 1, 0), L4_IPC_NEVER);
  ASSERT_FALSE(l4_msgtag_has_error(tag));
  EXPECT_EQ(l4_msgtag_label(tag), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(task_object(s.task, ReplyServer::gates[i]), own[i]) << i;
}

TEST_F(Tvm, ReceiveTimeoutWithTimeoutSetTakesFiveSecondsAndNoSlot) {
  Task* srv = task_create("silent");
  ObjectRef gate = gate_create();
  l4_cap_idx_t th = thread_start(srv, [] {
    uintptr_t lbl;
    for (;;) l4_ipc_wait(&lbl, L4_IPC_NEVER);  // takes requests, never answers
  });
  gate_bind(gate, srv, th, 0x80);
  Task* c = task_create("client");
  l4_cap_idx_t g = task_add_initial_cap(c, "silent", gate);
  ThreadScope scope(c);
  l4_cap_idx_t first = next_free_slot();
  uint8_t p[200] = {};
  // Asks for two slots, so the check after the timeout shows that both were given back.
  p[0] = 2;
  p[9] = 0;
  uint64_t t0 = clock::now_ns();
  EXPECT_EQ(tvm_call(g, p, 1), -1);
  EXPECT_EQ(clock::now_ns() - t0, 5000000000ull);
  EXPECT_EQ(next_free_slot(), first);
}

// Names are compared as a whole: neither the 15-character beginning of a known name nor a name one
// character longer matches it. The last three names were not added by the test and come from the
// task's environment.
TEST_F(Tvm, GetFindsNamesOfSixteenCharactersAndNoLonger) {
  Task* c = task_create("client");
  l4_cap_idx_t g16 = task_add_initial_cap(c, "abcdefghijklmnop", gate_create());
  l4_cap_idx_t gs = task_add_initial_cap(c, "TZ_log", gate_create());
  ThreadScope scope(c);
  struct Case {
    const char* name;
    int result;
    l4_cap_idx_t cap;
  } cases[] = {
      {"abcdefghijklmnop", 0, g16},
      {"abcdefghijklmnopq", -3, L4_INVALID_CAP},
      {"abcdefghijklmno", -3, L4_INVALID_CAP},
      {"TZ_log", 0, gs},
      {"TZ_lo", -3, L4_INVALID_CAP},
      {"missing", -3, L4_INVALID_CAP},
      {"Current_PD", 0, l4re_env()->task},
      {"Main_EC", 0, l4re_env()->main_thread},
      {"Scheduler", 0, l4re_env()->scheduler},
  };
  for (auto& k : cases) {
    // Starts at 0, so the invalid selector expected for a missing name must have been written by
    // tvm_get.
    uint32_t cap = 0;
    EXPECT_EQ(tvm_get(&cap, k.name), k.result) << k.name;
    EXPECT_EQ(cap, k.cap) << k.name;
  }
  EXPECT_EQ(tvm_get(nullptr, "TZ_log"), -4);
  EXPECT_EQ(tvm_lookup(gs), 0);
  EXPECT_EQ(tvm_lookup(L4_INVALID_CAP), -3);
  // A well-formed selector whose slot is empty gives the same result as an invalid one.
  EXPECT_EQ(tvm_lookup(0x900u << 12), -3);
}

// Opening a channel puts a new capability into the first free slot, operations go to that
// capability, and closing removes it and frees the slot. The device gate itself stays in use for
// the open and the close.
TEST_F(Tvm, DeviceChannelOpenOperateClose) {
  Task* c = task_create("client");
  Task* st = standins::serve(c, {"time_client"});
  ASSERT_NE(st, nullptr);
  ThreadScope scope(c);
  uint32_t dev = 0;
  ASSERT_EQ(tvm_get(&dev, "time_client"), 0);
  l4_cap_idx_t first = next_free_slot();
  uint32_t op = 0;
  ASSERT_EQ(tvm_open_dev(dev, &op), 0);
  EXPECT_EQ(op, first);
  EXPECT_EQ(tvm_lookup(op), 0);
  // A packed message with no words: header 0x00, length 1 and the command byte 5, which the
  // service records.
  uint8_t p[200] = {0x00, 1, 5};
  ASSERT_EQ(tvm_op_dev(op, p, 0), 0);
  EXPECT_EQ(p[0], 0x10);
  EXPECT_EQ(p[1], 13);
  EXPECT_EQ(p[2], 5);  // echo
  EXPECT_EQ(tvm_close_dev(dev, op), 0);
  EXPECT_NE(tvm_lookup(op), 0);
  EXPECT_EQ(next_free_slot(), first);
  auto stats = standins::stats(st);
  EXPECT_EQ(stats.opens, 1u);
  EXPECT_EQ(stats.closes, 1u);
  EXPECT_EQ(stats.commands, (std::vector<uint8_t>{5}));
}

TEST_F(Tvm, DeviceChannelFailures) {
  Task* c = task_create("client");
  Task* st = standins::serve(c, {"time_client"});
  ThreadScope scope(c);
  uint32_t dev = 0;
  ASSERT_EQ(tvm_get(&dev, "time_client"), 0);
  l4_cap_idx_t first = next_free_slot();
  uint32_t op = 0;
  EXPECT_EQ(tvm_open_dev(dev, nullptr), -4);
  EXPECT_EQ(tvm_open_dev(0x777u << 12, &op), -340);
  // The fault applies to one open only, so the attempt after it succeeds. A refusal by the service
  // gives the same -340 as a selector without an object.
  standins::time_fault(st, standins::TimeFault::RefuseOpen, 1);
  EXPECT_EQ(tvm_open_dev(dev, &op), -340);
  EXPECT_EQ(next_free_slot(), first);
  ASSERT_EQ(tvm_open_dev(dev, &op), 0);
  uint8_t p[200] = {0x00, 1, 0};
  EXPECT_EQ(tvm_op_dev(0x777u << 12, p, 0), -342);
  EXPECT_EQ(tvm_op_dev(op, nullptr, 0), -4);
  uint8_t big[200] = {0x00, 199};  // 201 packed bytes
  EXPECT_EQ(tvm_op_dev(op, big, 0), -4);
  // The code tells which selector was bad: -340 for the device gate and -342 for the channel.
  // Neither failed attempt closes the channel, so the proper close that follows still works.
  EXPECT_EQ(tvm_close_dev(0x777u << 12, op), -340);
  EXPECT_EQ(tvm_close_dev(dev, 0x777u << 12), -342);
  EXPECT_EQ(tvm_close_dev(dev, op), 0);
}

// The caller's channel capability is removed whatever the device answers. The close returns 0, and
// the refusal only shows as a warning on the console.
TEST_F(Tvm, CloseSucceedsEvenWhenTheDeviceGateRefuses) {
  // A device gate that opens channels but answers the close with a failure.
  Task* srv = task_create("dev");
  ObjectRef gate = gate_create();
  l4_cap_idx_t th = thread_start(srv, [] {
    uintptr_t lbl;
    l4_msgtag_t t = l4_ipc_wait(&lbl, L4_IPC_NEVER);
    for (;;) {
      uint32_t* mr = l4_utcb_mr();
      l4_msgtag_t r;
      // A first word of 0 is treated as the open request. It is answered with one word and a map
      // item for a new gate bound to this same thread; any other request gets the label -5.
      if (mr[0] == 0) {
        l4_cap_idx_t ch = l4re_util_cap_alloc();
        l4_factory_create_gate(l4re_env()->factory, ch, l4re_thread_self(), 0x100);
        mr[0] = 0;
        mr[1] = L4_ITEM_MAP;
        mr[2] = l4_obj_fpage(ch, 0, L4_CAP_RIGHTS_ALL);
        r = l4_msgtag(0, 1, 1, 0);
      } else {
        mr[0] = 1;
        r = l4_msgtag(-5, 1, 0, 0);
      }
      (void)t;
      t = l4_ipc_reply_and_wait(r, &lbl, L4_IPC_NEVER);
    }
  });
  gate_bind(gate, srv, th, 0x10);
  Task* c = task_create("client");
  l4_cap_idx_t dev = task_add_initial_cap(c, "dev", gate);
  ThreadScope scope(c);
  uint32_t op = 0;
  ASSERT_EQ(tvm_open_dev(dev, &op), 0);
  EXPECT_EQ(tvm_close_dev(dev, op), 0);
  EXPECT_NE(tvm_lookup(op), 0);
  // The text is matched exactly, including the leading space and the double space before "fail".
  EXPECT_NE(task_console_text(c).find(" Warning :connect to device  fail error code = -5\n"),
            std::string::npos);
}

TEST_F(Tvm, ObjectCallsCreateAndBindGates) {
  Task* t = task_create("objs");
  thread_run(t, [] {
    uint32_t pt = 0;
    // A missing output pointer gives -4, while a selector without an object gives a code that
    // depends on the call: -3 here, -32 from tvm_pt_ctrl and -33 from tvm_sc_ctrl.
    EXPECT_EQ(tvm_create_pt(nullptr, l4re_thread_self(), 1), -4);
    EXPECT_EQ(tvm_create_pt(&pt, 0x777u << 12, 1), -3);
    ASSERT_EQ(tvm_create_pt(&pt, l4re_thread_self(), 5), 0);
    EXPECT_EQ(tvm_lookup(pt), 0);
    EXPECT_EQ(tvm_pt_ctrl(pt, l4re_thread_self(), 6), 0);
    EXPECT_EQ(tvm_pt_ctrl(pt, 0x777u << 12, 6), -32);
    EXPECT_EQ(tvm_sc_ctrl(0x777u << 12, l4re_thread_self(), 3), -33);
    EXPECT_EQ(tvm_sc_ctrl(l4re_env()->scheduler, l4re_thread_self(), 3), 0);
    uint32_t sg = 0;
    EXPECT_EQ(tvm_create_sg(&sg, l4re_env()->task, l4re_thread_self()), 0);
    // The address starts at 0, so a nonzero value afterwards was written by the call. The control
    // call below needs that address.
    uint32_t ds = 0, addr = 0, size = 8192;
    ASSERT_EQ(tvm_create_ds(&ds, &addr, &size, 1), 0);
    EXPECT_NE(addr, 0u);
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(tvm_ds_ctrl(ds, addr, 1), 0);
    uint32_t pd = 0;
    sub_pd_cap_info no_image{};  // a table without a program image starts nothing
    EXPECT_EQ(tvm_create_pd(&pd, &no_image, 1), -7);
  });
}

}  // namespace
