// The host kernel: IPC, capabilities, interrupts, memory, devices, threads.
#include <pthread.h>
#include <string.h>

#include <atomic>

#include <gtest/gtest.h>

#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/l4.h"

namespace {

using namespace l4host;

// Each test gets an empty kernel and a clock at zero, which lets the tests compare elapsed times
// exactly.
struct Kernel : ::testing::Test {
  void SetUp() override {
    kernel_reset();
    clock::set_virtual(true, 0);
  }
  void TearDown() override { clock::set_virtual(false); }
};

// A server thread in its own task that answers every request on a gate with
// the request's first word plus one and the label it saw in words 1-2.
struct EchoServer {
  // The task and the gate are created together with the object, so an EchoServer must be made
  // inside a test body, after SetUp() has reset the kernel.
  Task* task = task_create("server");
  ObjectRef gate = gate_create();
  l4_cap_idx_t thread = L4_INVALID_CAP;
  // Written by the server thread and read by the test thread, hence atomic.
  std::atomic<int> served{0};
  bool reply = true;

  // The thread is started first because gate_bind() needs its capability. Until the gate is bound,
  // calls through it fail at once.
  void start(uintptr_t label) {
    thread = thread_start(task, [this] {
      uintptr_t lbl = 0;
      l4_msgtag_t t = l4_ipc_wait(&lbl, L4_IPC_NEVER);
      for (;;) {
        uint32_t* mr = l4_utcb_mr();
        ++served;
        if (!reply) {  // never answers
          t = l4_ipc_wait(&lbl, L4_IPC_NEVER);
          continue;
        }
        // Request and reply use the same registers, so both words are saved before the reply
        // overwrites them.
        uint32_t w0 = mr[0], w5 = mr[5];
        mr[0] = w0 + 1;
        mr[1] = uint32_t(lbl);
        // Widening to 64 bits first keeps the shift by 32 defined even where uintptr_t has only 32
        // bits.
        mr[2] = uint32_t(uint64_t(lbl) >> 32);
        mr[3] = l4_msgtag_words(t);
        mr[4] = w5;  // past the request's words: must read 0
        // Replies with label 7 and five words and then waits for the next request in one
        // operation, so t becomes the tag of that next request.
        t = l4_ipc_reply_and_wait(l4_msgtag(7, 5, 0, 0), &lbl, L4_IPC_NEVER);
      }
    });
    gate_bind(gate, task, thread, label);
  }
};

TEST_F(Kernel, CallThroughGateDeliversLabelWithRightsAndZeroedTail) {
  EchoServer s;
  // The two low bits of the label are zero, because the kernel puts the caller's rights there; the
  // server then sees 0x1000 combined with the W right.
  s.start(0x1000);
  Task* client = task_create("client");
  l4_cap_idx_t g = task_add_initial_cap(client, "TZ_test", s.gate, L4_CAP_RIGHT_W | L4_CAP_RIGHT_R);
  ThreadScope scope(client);
  EXPECT_EQ(l4re_env_get_cap("TZ_test"), g);
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 41;
  mr[5] = 0xDEAD;  // stale, not sent
  l4_msgtag_t t = l4_ipc_call(g, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
  ASSERT_FALSE(l4_msgtag_has_error(t));
  EXPECT_EQ(l4_msgtag_label(t), 7);
  EXPECT_EQ(l4_msgtag_words(t), 5u);
  EXPECT_EQ(mr[0], 42u);
  EXPECT_EQ(mr[1], 0x1000u | L4_CAP_RIGHT_W);  // the caller's rights in bits 0-1
  EXPECT_EQ(mr[3], 1u);
  EXPECT_EQ(mr[4], 0u);
  EXPECT_EQ(mr[6], 0u);  // past the reply's words
}

TEST_F(Kernel, LabelsAreSixteenBitsSignExtended) {
  EXPECT_EQ(l4_msgtag_label(l4_msgtag(0xFFFF, 0, 0, 0)), -1);
  EXPECT_EQ(l4_msgtag_label(l4_msgtag(-38, 0, 0, 0)), -38);
  // The label takes the upper 16 bits, the number of items starts at bit 6 and the number of words
  // at bit 0: 0x40040000 + (2 << 6) + 3 = 0x40040083.
  l4_msgtag_t t = l4_msgtag(0x4004, 3, 2, 0);
  EXPECT_EQ(t, 0x40040083u);
}

TEST_F(Kernel, CallToUnboundGateOrEmptySlotFailsAtOnce) {
  Task* client = task_create("client");
  l4_cap_idx_t g = task_add_initial_cap(client, "TZ_none", gate_create());
  ThreadScope scope(client);
  // Three ways of having no partner: a gate without a thread, a slot that holds nothing and the
  // invalid capability.
  struct Case {
    l4_cap_idx_t cap;
  } cases[] = {{g}, {0x7000u << 12}, {L4_INVALID_CAP}};
  for (auto& c : cases) {
    l4_msgtag_t t = l4_ipc_call(c.cap, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
    EXPECT_TRUE(l4_msgtag_has_error(t));
    EXPECT_EQ(l4_ipc_error_code(), L4_IPC_ENOT_EXISTENT);
  }
  // The calls allow an endless wait, yet no virtual time may pass, which shows that they failed
  // without blocking.
  EXPECT_EQ(clock::now_ns(), 0u);
}

TEST_F(Kernel, ZeroTimeoutSendNeedsAReceiverThatWaits) {
  Task* server = task_create("server");
  // Keeps the server out of its receive until the first send has been checked.
  std::atomic<bool> go{false};
  std::atomic<uint32_t> got{0};
  l4_cap_idx_t th = thread_start(server, [&] {
    while (!go) clock::sleep_ms(1);
    uintptr_t lbl;
    l4_msgtag_t t = l4_ipc_wait(&lbl, L4_IPC_NEVER);
    if (!l4_msgtag_has_error(t)) got = l4_utcb_mr()[0];
  });
  Task* client = task_create("client");
  // The client gets a capability for the thread itself, so these sends do not pass through a gate.
  l4_cap_idx_t sel = task_map_object(client, task_object(server, th));
  ThreadScope scope(client);
  l4_utcb_mr()[0] = 5;
  l4_msgtag_t t = l4_ipc_send(sel, l4_msgtag(0, 1, 0, 0), L4_IPC_BOTH_TIMEOUT_0);
  EXPECT_TRUE(l4_msgtag_has_error(t));
  EXPECT_EQ(l4_ipc_error_code(), L4_IPC_SETIMEOUT);
  go = true;
  // Setting go does not mean that the server is already waiting. Without this line the second send
  // could time out like the first.
  ASSERT_TRUE(wait_until_receiving(server, th));
  l4_utcb_mr()[0] = 6;
  t = l4_ipc_send(sel, l4_msgtag(0, 1, 0, 0), L4_IPC_BOTH_TIMEOUT_0);
  EXPECT_FALSE(l4_msgtag_has_error(t));
  // A successful send does not show that the server has stored the word yet, so the value is
  // polled for a limited number of rounds.
  for (int i = 0; i < 1000 && got == 0; ++i) clock::sleep_ms(1);
  EXPECT_EQ(got.load(), 6u);
}

TEST_F(Kernel, ReceiveTimeoutPassesInVirtualTime) {
  EchoServer s;
  // The server takes the request but stays silent, so the send part of the call succeeds and only
  // the receive part can time out.
  s.reply = false;
  s.start(0x2000);
  Task* client = task_create("client");
  l4_cap_idx_t g = task_add_initial_cap(client, "g", s.gate);
  ThreadScope scope(client);
  uint64_t t0 = clock::now_ns();
  // The timeouts are in microseconds: 5000000 is 5 s, or 5000000000 ns on the clock. RETIMEOUT
  // names the receive part, where SETIMEOUT would name the send.
  l4_msgtag_t t = l4_ipc_call(g, l4_msgtag(0, 1, 0, 0), l4_timeout(5000000, 5000000));
  EXPECT_TRUE(l4_msgtag_has_error(t));
  EXPECT_EQ(l4_ipc_error_code(), L4_IPC_RETIMEOUT);
  EXPECT_EQ(clock::now_ns() - t0, 5000000000ull);
  EXPECT_EQ(s.served.load(), 1);
}

TEST_F(Kernel, SleepersWakeInDeadlineOrderWhenAllBlock) {
  Task* t = task_create("sleepers");
  std::vector<int> order;
  std::mutex m;
  // Time jumps to the nearest deadline once all threads are blocked. The 30 ms sleeper is created
  // first, but the one with 10 ms must wake first. The sleeps overlap, so the clock ends at 50 ms
  // and not at the sum of 90 ms.
  thread_run(t, [&] {
    pthread_t a, b;
    struct Arg {
      std::vector<int>* order;
      std::mutex* m;
      int ms;
    } a1{&order, &m, 30}, a2{&order, &m, 10};
    auto fn = [](void* p) -> void* {
      auto* x = static_cast<Arg*>(p);
      l4_sleep(x->ms);
      std::lock_guard<std::mutex> l(*x->m);
      x->order->push_back(x->ms);
      return nullptr;
    };
    pthread_create(&a, nullptr, fn, &a1);
    pthread_create(&b, nullptr, fn, &a2);
    l4_sleep(50);
    // The threads use a1, a2, order and m through pointers, so both must have ended before these
    // go out of scope.
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
  });
  EXPECT_EQ(order, (std::vector<int>{10, 30}));
  EXPECT_EQ(clock::now_ns(), 50000000ull);
}

TEST_F(Kernel, ThreadsMadeWithPthreadJoinTheCreatingTask) {
  Task* t = task_create("prog");
  task_add_initial_cap(t, "TZ_x", gate_create());
  std::atomic<uint32_t> seen{0};
  // A thread made with pthread_create() must share the task's capabilities, shown by the lookup of
  // TZ_x, but have message registers of its own, shown by word 62 staying 0 in the creating
  // thread.
  thread_run(t, [&] {
    pthread_t p;
    pthread_create(
        &p, nullptr,
        [](void* s) -> void* {
          static_cast<std::atomic<uint32_t>*>(s)->store(l4re_env_get_cap("TZ_x"));
          l4_utcb_mr()[62] = 1;  // own registers
          return nullptr;
        },
        &seen);
    pthread_join(p, nullptr);
    EXPECT_EQ(l4_utcb_mr()[62], 0u);
  });
  // A capability index is the slot number shifted left by 12 bits. The first initial capability of
  // this task sits in slot 0x10.
  EXPECT_EQ(seen.load(), 0x10u << 12);
}

// A map item moves a capability with reduced rights; revoking the sender's
// capability removes it from the receiver.
TEST_F(Kernel, MapItemReducesRightsAndRevocationRemovesIt) {
  EchoServer target;
  target.start(0x3000);
  Task* a = task_create("a");
  Task* b = task_create("b");
  // The sender holds all rights, so any reduction seen by the receiver comes from the map item.
  l4_cap_idx_t mine = task_add_initial_cap(a, "obj", target.gate, L4_CAP_RIGHTS_ALL);
  std::atomic<uint32_t> received{0};
  ObjectRef bgate = gate_create();
  l4_cap_idx_t bth = thread_start(b, [&] {
    l4_cap_idx_t slot = l4re_util_cap_alloc();
    uint32_t* br = l4_utcb_br();
    // The buffer registers say where an arriving capability may land, so they must be filled
    // before the wait. Here that is one freshly allocated slot.
    br[0] = 0;
    br[1] = L4_ITEM_MAP;
    br[2] = l4_obj_fpage(slot, 0, L4_CAP_RIGHTS_ALL);
    uintptr_t lbl;
    l4_msgtag_t t = l4_ipc_wait(&lbl, L4_IPC_NEVER);
    uint32_t* mr = l4_utcb_mr();
    EXPECT_EQ(l4_msgtag_items(t), 1u);
    // The single plain word is in mr[0], so the item that follows it takes mr[1] and mr[2].
    received = mr[2];  // {0x8, flexpage of the slot}
    // After the reply the thread goes on waiting, so task b stays alive while its slot is
    // examined.
    t = l4_ipc_reply_and_wait(l4_msgtag(0, 0, 0, 0), &lbl, L4_IPC_NEVER);
  });
  gate_bind(bgate, b, bth, 0x100);
  l4_cap_idx_t to_b = task_add_initial_cap(a, "b", bgate);
  {
    ThreadScope scope(a);
    uint32_t* mr = l4_utcb_mr();
    mr[0] = 99;
    mr[1] = L4_ITEM_MAP;
    mr[2] = l4_obj_fpage(mine, 0, L4_CAP_RIGHT_R | L4_CAP_RIGHT_W);
    // The tag announces one word and one item; the item's own two words are not part of the word
    // count.
    l4_msgtag_t t = l4_ipc_call(to_b, l4_msgtag(0, 1, 1, 0), L4_IPC_NEVER);
    ASSERT_FALSE(l4_msgtag_has_error(t));
    // The low 12 bits of the flexpage hold rights and size, and clearing them leaves the index of
    // the slot.
    l4_cap_idx_t in_b = received.load() & ~0xFFFu;
    ASSERT_TRUE(task_has_cap(b, in_b));
    EXPECT_EQ(task_cap_rights(b, in_b), L4_CAP_RIGHT_R | L4_CAP_RIGHT_W);
    EXPECT_EQ(l4_fpage_rights(received.load()), L4_CAP_RIGHT_R | L4_CAP_RIGHT_W);
    // Revocation: what was mapped from our capability goes, ours stays.
    EXPECT_EQ(l4_task_unmap(l4re_env()->task, l4_obj_fpage(mine, 0, L4_CAP_RIGHTS_ALL),
                            L4_FP_OTHER_SPACES),
              0);
    EXPECT_FALSE(task_has_cap(b, in_b));
    EXPECT_EQ(l4_task_cap_valid(l4re_env()->task, mine), 1);
    // Deleting differs from the unmap above: it removes the task's own capability, which had
    // survived the revocation.
    EXPECT_EQ(l4_task_delete_cap(l4re_env()->task, mine), 0);
    EXPECT_EQ(l4_task_cap_valid(l4re_env()->task, mine), 0);
  }
}

TEST_F(Kernel, InterruptRaisedByNumberWakesItsHandler) {
  Task* t = task_create("drv");
  std::atomic<int> hits{0};
  std::atomic<uintptr_t> label{0};
  std::atomic<bool> ready{false};
  l4_cap_idx_t th = thread_start(t, [&] {
    l4_cap_idx_t irq = l4re_util_cap_alloc();
    ASSERT_EQ(l4_factory_create_irq(l4re_env()->factory, irq), 0);
    // The label given here comes back with each interrupt message. Shifting by 2 keeps its two low
    // bits free.
    ASSERT_EQ(l4_irq_attach(irq, 0x77 << 2, l4re_thread_self()), 0);
    ASSERT_EQ(l4_icu_bind(l4re_env()->icu, 42, irq), 0);
    // Set only after the interrupt is bound to number 42; before that, raise(42) would find no
    // handler.
    ready = true;
    for (;;) {
      uintptr_t lbl = 0;
      l4_msgtag_t tag = l4_ipc_wait(&lbl, L4_IPC_NEVER);
      if (l4_msgtag_has_error(tag)) continue;
      EXPECT_EQ(l4_msgtag_label(tag), L4_PROTO_IRQ);
      label = lbl;
      ++hits;
    }
  });
  while (!ready) clock::sleep_ms(1);
  ASSERT_TRUE(wait_until_receiving(t, th));
  // Nothing is bound to 41, so raise() reports false and the handler must not count it.
  EXPECT_FALSE(l4host::raise(41));
  EXPECT_TRUE(l4host::raise(42));
  for (int i = 0; i < 2000 && hits == 0; ++i) clock::sleep_ms(1);
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(label.load(), uintptr_t(0x77 << 2));
}

TEST_F(Kernel, SemaphoreTimedWaitAndPost) {
  Task* t = task_create("sem");
  thread_run(t, [&] {
    l4_cap_idx_t s = l4re_util_cap_alloc();
    // The semaphore starts with a count of 1, so the first wait passes at once and the second
    // finds 0. That one ends with -110 after 15000000 microseconds, exactly 15 s of virtual time.
    // The post is remembered, so the last wait succeeds even with a zero timeout.
    ASSERT_EQ(l4_factory_create_semaphore(l4re_env()->factory, s, 1), 0);
    EXPECT_EQ(l4_sem_wait(s, L4_TIMEOUT_NEVER), 0);
    uint64_t t0 = clock::now_ns();
    EXPECT_EQ(l4_sem_wait(s, 15000000), -110);
    EXPECT_EQ(clock::now_ns() - t0, 15000000000ull);
    EXPECT_EQ(l4_sem_post(s), 0);
    EXPECT_EQ(l4_sem_wait(s, 0), 0);
  });
}

// A device with one readable register at offset 4; other offsets read as 0. Writing 1 to offset 0
// changes that register from 0x5A to 0xA5, which plain memory would not do, so the test can tell
// that accesses really reach the model.
struct RecordingDevice : DeviceModel {
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  uint32_t status = 0x5A;
  uint32_t read32(uint32_t off) override { return off == 4 ? status : 0; }
  void write32(uint32_t off, uint32_t v) override {
    writes.push_back({off, v});
    if (off == 0 && v == 1) status = 0xA5;  // a write with a side effect
  }
};

TEST_F(Kernel, RegisterAccessesReachTheDeviceModel) {
  auto dev = std::make_shared<RecordingDevice>();
  io_add_device("spi0", 0x11000000, 0x1000, 55, dev);
  Task* t = task_create("drv");
  thread_run(t, [&] {
    uint32_t phys, size;
    unsigned irq;
    ASSERT_EQ(l4io_lookup_device("spi0", &phys, &size, &irq), 0);
    EXPECT_EQ(irq, 55u);
    uintptr_t v;
    ASSERT_EQ(l4io_request_iomem(phys, size, &v), 0);
    // The mapped address lies below 2 GiB and therefore fits into 32 bits.
    EXPECT_LT(v, 0x80000000u);
    EXPECT_EQ(l4io_read32(v + 4), 0x5Au);
    l4io_write32(v, 1);
    EXPECT_EQ(l4io_read32(v + 4), 0xA5u);
    // An unknown device name gives -19.
    EXPECT_EQ(l4io_lookup_device("spi9", &phys, &size, &irq), -19);
  });
  // Reads are not recorded, so only the one write may appear.
  ASSERT_EQ(dev->writes.size(), 1u);
  EXPECT_EQ(dev->writes[0], (std::pair<uint32_t, uint32_t>{0, 1}));
}

TEST_F(Kernel, ContiguousDataspaceSharesBytesWithPhysicalView) {
  Task* t = task_create("mem");
  thread_run(t, [&] {
    l4_cap_idx_t ds = l4re_util_cap_alloc();
    ASSERT_EQ(l4re_ma_alloc(8192, ds, L4RE_MA_CONTINUOUS | L4RE_MA_PINNED), 0);
    EXPECT_EQ(l4re_ds_size(ds), 8192);
    uint32_t phys = 0, psize = 0;
    // Asking at offset 4096 of 8192 bytes returns the physical address of the second page and the
    // 4096 bytes that remain from there.
    ASSERT_EQ(l4re_ds_phys(ds, 4096, &phys, &psize), 0);
    EXPECT_EQ(psize, 4096u);
    EXPECT_GE(phys, kPhysBase);
    EXPECT_LT(phys, 0x40000000u);
    void* addr = nullptr;
    // The last argument is the alignment as a power of two: 20 asks for a multiple of 1 MiB.
    ASSERT_EQ(l4re_rm_attach(&addr, 8192, L4RE_RM_SEARCH_ADDR, ds, 0, 20), 0);
    EXPECT_LT(reinterpret_cast<uintptr_t>(addr), 0x7fff8000u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(addr) % (1u << 20), 0u);
    // phys belongs to offset 4096, so byte 4096 + 3 of the mapping is byte 3 of the physical view.
    // The write in the other direction uses byte 0 in the same way.
    static_cast<uint8_t*>(addr)[4096 + 3] = 0xC3;
    EXPECT_EQ(phys_view(phys, 4)[3], 0xC3);
    phys_view(phys, 4)[0] = 0x3C;
    EXPECT_EQ(static_cast<uint8_t*>(addr)[4096], 0x3C);
    EXPECT_EQ(l4re_rm_detach(addr), 0);
    EXPECT_EQ(l4re_ma_free(ds), 0);
    EXPECT_LT(l4re_ds_size(ds), 0);  // freed: the capability names nothing
  });
}

TEST_F(Kernel, FaultInjectionFailsTheNextOperations) {
  Task* t = task_create("faults");
  thread_run(t, [&] {
    // The count says how many operations of that kind fail. With 1, the next one fails and the one
    // after it works again, which each pair below checks.
    inject_fault(Fault::CapAlloc, 1);
    EXPECT_EQ(l4re_util_cap_alloc(), L4_INVALID_CAP);
    l4_cap_idx_t ds = l4re_util_cap_alloc();
    EXPECT_TRUE(l4_is_valid_cap(ds));
    inject_fault(Fault::MemAlloc, 1);
    EXPECT_EQ(l4re_ma_alloc(4096, ds, 0), -12);
    // The failed allocation leaves the slot usable, so the retry takes the same ds.
    ASSERT_EQ(l4re_ma_alloc(4096, ds, 0), 0);
    inject_fault(Fault::Attach, 1);
    void* a = nullptr;
    EXPECT_EQ(l4re_rm_attach(&a, 4096, 0, ds, 0, 12), -12);
    EXPECT_EQ(l4re_rm_attach(&a, 4096, 0, ds, 0, 12), 0);
  });
  EchoServer s;
  s.start(0x4000);
  Task* c = task_create("c");
  l4_cap_idx_t g = task_add_initial_cap(c, "g", s.gate);
  ThreadScope scope(c);
  // For IPC the third argument picks the error code that the failed call reports.
  inject_fault(Fault::Ipc, 1, L4_IPC_SECANCELED);
  EXPECT_TRUE(l4_msgtag_has_error(l4_ipc_call(g, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER)));
  EXPECT_EQ(l4_ipc_error_code(), L4_IPC_SECANCELED);
  EXPECT_FALSE(l4_msgtag_has_error(l4_ipc_call(g, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER)));
}

TEST_F(Kernel, ConsoleOutputKeepsOrScribblesMessageRegisters) {
  Task* t = task_create("con");
  thread_run(t, [&] {
    uint32_t* mr = l4_utcb_mr();
    mr[0] = 0x11111111;
    mr[1] = 0x22222222;
    l4re_console_write("hello\n", 6);
    EXPECT_EQ(mr[0], 0x11111111u);
    EXPECT_EQ(mr[1], 0x22222222u);
    // With scribbling on, console output overwrites the message registers. This catches programs
    // that fill in a message, print something and then send.
    set_console_scribble(true);
    l4re_console_write("again\n", 6);
    EXPECT_NE(mr[0], 0x11111111u);
    set_console_scribble(false);
  });
  EXPECT_EQ(task_console_text(t), "hello\nagain\n");
}

TEST_F(Kernel, VmCallRunsTheMonitorHandlerOnTheCaller) {
  Task* t = task_create("vm");
  thread_run(t, [&] {
    l4_cap_idx_t vm = l4re_util_cap_alloc();
    ASSERT_EQ(l4_factory_create_vm(l4re_env()->factory, vm), 0);
    uint32_t* mr = l4_utcb_mr();
    // Word 2 carries the function id, which is the value that vm_recorded_calls() returns. With no
    // handler set by this test, the call is recorded and answered with label 0.
    mr[0] = 0;
    mr[1] = l4_mem_fpage(0x1000, 12, 0);
    mr[2] = 0x33000000;
    l4_msgtag_t r = l4_ipc_call(vm, l4_msgtag(L4_PROTO_TASK, 3, 0, 0), L4_IPC_NEVER);
    EXPECT_EQ(l4_msgtag_label(r), 0);
    EXPECT_EQ(vm_recorded_calls(), (std::vector<uint32_t>{0x33000000}));
    // The handler works directly on the caller's registers, so its word 4 is visible after the
    // call, and its return value becomes the label of the reply.
    vm_set_monitor_handler([](uint32_t* m, unsigned) {
      m[4] = 0xCAFE;
      return -1L;
    });
    mr[2] = 0x33000008;
    r = l4_ipc_call(vm, l4_msgtag(L4_PROTO_TASK, 3, 0, 0), L4_IPC_NEVER);
    EXPECT_EQ(l4_msgtag_label(r), -1);
    EXPECT_EQ(mr[4], 0xCAFEu);
  });
}

TEST_F(Kernel, CacheOperationsAreRecorded) {
  // Empties the record first, so that the two operations below are its only entries.
  cache_ops_clear();
  l4_cache_clean_data(0x1000, 0x2000);
  l4_cache_inv_data(0x3000, 0x3100);
  auto ops = cache_ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, CacheOp::Clean);
  EXPECT_EQ(ops[1].kind, CacheOp::Invalidate);
  EXPECT_EQ(ops[1].start, 0x3000u);
}

}  // namespace

namespace {

// Globals, because the entry function and the start hook are plain functions without a context
// argument to return results through.
int g_entry_seen = 0;
uint32_t g_uptime[2] = {};

// Each failure has its own negative result, and success gives argc + 40, so the 41 in the test
// proves both that the call worked and that argc was passed on.
extern "C" int sample_main(int argc, char**) {
  l4_cap_idx_t g = l4re_env_get_cap("TZ_reetime");
  if (l4_is_invalid_cap(g)) return -1;
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 1;
  l4_msgtag_t t = l4_ipc_call(g, l4_msgtag(0, 1, 0, 0), L4_IPC_NEVER);
  if (l4_msgtag_has_error(t) || l4_msgtag_label(t) != 0) return -2;
  g_uptime[0] = mr[0];
  g_uptime[1] = mr[1];
  return argc + 40;
}

void sample_start_hook() { g_entry_seen = 1; }

TEST_F(Kernel, HostStartPathRunsTheProgramWithItsStandIns) {
  // 3 s and 2.5 ms since time zero, which the program must read back as 3 seconds and 2500
  // microseconds.
  clock::advance_ns(3000000000ull + 2500000ull);
  ProgramImage img;
  img.name = "sample";
  img.entry = sample_main;
  // Names that the program can look up with l4re_env_get_cap(); sample_main() depends on
  // TZ_reetime being among them.
  img.caps = {"TZ_reetime", "TZ_log"};
  img.start_hooks = {sample_start_hook};
  char arg0[] = "sample";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(host_main(img, 1, argv), 41);
  EXPECT_EQ(g_entry_seen, 1);
  EXPECT_EQ(g_uptime[0], 3u);
  EXPECT_EQ(g_uptime[1], 2500u);
  ASSERT_NE(program_find("sample"), nullptr);
}

}  // namespace

namespace {

TEST_F(Kernel, MemoryFlexpageSharesTheServersPage) {
  Task* srv = task_create("ds-server");
  std::atomic<uint32_t> page{0};
  ObjectRef gate = gate_create();
  l4_cap_idx_t th = thread_start(srv, [&] {
    l4_cap_idx_t ds = l4re_util_cap_alloc();
    ASSERT_EQ(l4re_ma_alloc(4096, ds, 0), 0);
    void* at = nullptr;
    ASSERT_EQ(l4re_rm_attach(&at, 4096, 0, ds, 0, 12), 0);
    static_cast<uint8_t*>(at)[10] = 0xAB;
    // Stored last, because a nonzero page tells the test that the memory is mapped and filled and
    // that the gate may be bound.
    page = uint32_t(reinterpret_cast<uintptr_t>(at));
    uintptr_t lbl;
    l4_msgtag_t t = l4_ipc_wait(&lbl, L4_IPC_NEVER);
    for (;;) {
      uint32_t* mr = l4_utcb_mr();
      (void)t;
      // The reply has no plain words, so the map item begins at mr[0].
      mr[0] = L4_ITEM_MAP;
      mr[1] = l4_mem_fpage(page, 12, L4_FPAGE_RW);
      t = l4_ipc_reply_and_wait(l4_msgtag(0, 0, 1, 0), &lbl, L4_IPC_NEVER);
    }
  });
  while (page == 0) clock::sleep_ms(1);
  gate_bind(gate, srv, th, 0x10);
  Task* c = task_create("client");
  l4_cap_idx_t g = task_add_initial_cap(c, "ds", gate);
  thread_run(c, [&] {
    l4_cap_idx_t mine = l4re_util_cap_alloc();
    ASSERT_EQ(l4re_ma_alloc(4096, mine, 0), 0);
    // The client first attaches memory of its own to get a valid address range. The server's page
    // then appears at that address in place of the client's.
    void* window = nullptr;
    ASSERT_EQ(l4re_rm_attach(&window, 4096, 0, mine, 0, 12), 0);
    uint32_t* br = l4_utcb_br();
    br[0] = 0;
    br[1] = L4_ITEM_MAP;
    // Offers the window as the place for an incoming page; 12 is the size as a power of two, 4096
    // bytes.
    br[2] = l4_mem_fpage(uint32_t(reinterpret_cast<uintptr_t>(window)), 12, L4_FPAGE_RW);
    l4_msgtag_t t = l4_ipc_call(g, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
    ASSERT_FALSE(l4_msgtag_has_error(t));
    EXPECT_EQ(l4_msgtag_items(t), 1u);
    EXPECT_EQ(static_cast<uint8_t*>(window)[10], 0xAB);
    // A write through the window must show at the server's own address, which proves that the page
    // is shared with write access and not copied.
    static_cast<uint8_t*>(window)[11] = 0xCD;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(uintptr_t(page.load()))[11], 0xCD);
  });
}

TEST_F(Kernel, CpuHotplugTriggersTheBoundIrq) {
  Task* t = task_create("sched");
  std::atomic<int> hits{0};
  std::atomic<bool> ready{false};
  thread_start(t, [&] {
    l4_cap_idx_t irq = l4re_util_cap_alloc();
    ASSERT_EQ(l4_factory_create_irq(l4re_env()->factory, irq), 0);
    ASSERT_EQ(l4_irq_attach(irq, 0x40, l4re_thread_self()), 0);
    ASSERT_EQ(l4_scheduler_bind_hotplug_irq(l4re_env()->scheduler, irq), 0);
    // Set after the interrupt is bound, so that the event below cannot come before there is
    // anything to trigger.
    ready = true;
    for (;;)
      if (!l4_msgtag_has_error(l4_irq_receive(irq, L4_IPC_NEVER))) ++hits;
  });
  while (!ready) clock::sleep_ms(1);
  EXPECT_TRUE(cpu_hotplug_event());
  for (int i = 0; i < 1000 && hits == 0; ++i) clock::sleep_ms(1);
  EXPECT_EQ(hits.load(), 1);
}

}  // namespace

namespace {

TEST_F(Kernel, CallerOfAThreadThatEndsGetsAnError) {
  Task* srv = task_create("short-lived");
  ObjectRef gate = gate_create();
  std::atomic<bool> got{false};
  // The thread returns while its caller still waits for the reply, and the kernel has to end that
  // wait with RECANCELED. The gate then has no live thread behind it, so the second call fails
  // with ENOT_EXISTENT, as on an unbound gate.
  l4_cap_idx_t th = thread_start(srv, [&] {
    uintptr_t lbl;
    l4_ipc_wait(&lbl, L4_IPC_NEVER);
    got = true;  // takes the request and ends without a reply
  });
  gate_bind(gate, srv, th, 0x10);
  Task* c = task_create("client");
  l4_cap_idx_t g = task_add_initial_cap(c, "g", gate);
  ThreadScope scope(c);
  l4_msgtag_t t = l4_ipc_call(g, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(l4_msgtag_has_error(t));
  EXPECT_EQ(l4_ipc_error_code(), L4_IPC_RECANCELED);
  t = l4_ipc_call(g, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
  EXPECT_EQ(l4_ipc_error_code(), L4_IPC_ENOT_EXISTENT);
}

// Both the result and the sign that the program ran, so the test must pass an argc other than 0.
int g_started_argc = 0;
extern "C" int started_main(int argc, char**) {
  g_started_argc = argc;
  return 0;
}

TEST_F(Kernel, ProgramStartRunsTheImageWithoutWaiting) {
  ProgramImage img;
  img.name = "svc";
  img.entry = started_main;
  Task* t = task_create("svc");
  program_start(t, img, 3, nullptr);
  // program_start() returns without waiting for the program, so the test polls for its effect.
  for (int i = 0; i < 1000 && g_started_argc == 0; ++i) clock::sleep_ms(1);
  EXPECT_EQ(g_started_argc, 3);
}

}  // namespace

#include "l4host/standins.h"

namespace {

// The loader starts one service per message; the service reports to the
// waiting main thread of the program that asked.
TEST_F(Kernel, LoaderStartsTheNextServicePerMessage) {
  Task* gate = task_create("gate");
  std::atomic<unsigned> started{0};
  std::atomic<l4_cap_idx_t> main_in_service{L4_INVALID_CAP};
  ObjectRef main_obj;
  std::atomic<l4_cap_idx_t> main_sel{L4_INVALID_CAP};
  // The callback gets a number counted from 0. Service 0 reports 0 and service 1 reports 0xAA55,
  // which the loop below takes as the last status.
  standins::serve_loader(gate, [&](unsigned n) {
    started = n + 1;
    Task* svc = task_create("svc" + std::to_string(n));
    // The service's task starts without access to the main thread, so it is given a capability to
    // send its status with.
    l4_cap_idx_t to_main = task_map_object(svc, main_obj);
    thread_start(svc, [to_main, n, gate, &main_sel] {
      // The status goes out with a zero timeout: it needs the main thread waiting.
      wait_until_receiving(gate, main_sel.load());
      l4_utcb_mr()[0] = n == 1 ? 0xAA55u : 0u;
      l4_ipc_send(to_main, l4_msgtag(0, 1, 0, 0), l4_timeout(0, 0));
    });
  });
  std::vector<uint32_t> statuses;
  thread_run(gate, [&] {
    // Both must be set before the first message to the loader, because its callback maps main_obj
    // and the service waits on main_sel.
    main_obj = task_object(gate, l4re_env()->main_thread);
    main_sel = l4re_env()->main_thread;
    l4_cap_idx_t loader = l4re_env_get_cap("ned_goon_signal");
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(l4_msgtag_has_error(l4_ipc_send(loader, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER)));
      uintptr_t lbl;
      // Sending may take forever, but the wait for a status is limited to 15 s.
      l4_msgtag_t t = l4_ipc_wait(&lbl, l4_timeout(L4_TIMEOUT_NEVER, 15000000));
      if (l4_msgtag_has_error(t)) {
        // Marks a timeout with a value that no service sends, so the comparison at the end fails
        // instead of the test hanging.
        statuses.push_back(0xFFFFFFFF);
        break;
      }
      statuses.push_back(l4_utcb_mr()[0]);
      if (statuses.back() == 0xAA55u) break;
    }
  });
  EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 0xAA55u}));
  // The loop would allow three services, but 0xAA55 ends it after the second, so the loader must
  // not have been asked for another.
  EXPECT_EQ(started.load(), 2u);
}

}  // namespace
