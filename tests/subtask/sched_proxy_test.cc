// The scheduling proxy: priority and CPU-set rules against the kernel
// scheduler's record, its interrupt-controller protocol, and the CPU-hotplug
// interrupt that makes proxies rescan and fire their client interrupt.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "l4host/clock.h"
#include "l4host/host.h"
#include "sched_proxy.h"
#include "thread_server.h"

namespace {

using namespace l4host;

struct Proxy : ::testing::Test {
  void SetUp() override {
    kernel_reset();
    clock::set_virtual(true, 0);
  }
  void TearDown() override { clock::set_virtual(false); }

  // A proxy in task `parent` (offset 10, limit 20, CPUs 0 and 1 allowed out
  // of the kernel's four) and its gate mapped to `client`.
  l4_cap_idx_t make_proxy(Task* parent, Task* client, uint32_t mask = 0x3) {
    l4_cap_idx_t gate = L4_INVALID_CAP;
    thread_run(parent, [&] {
      auto* p = new Sched_proxy();
      sched_proxy_set_param(p, 20, 10, mask);
      ASSERT_EQ(get_sched_cap(p, &gate), 0);
    });
    return task_map_object(client, task_object(parent, gate));
  }
};

long icu_call(l4_cap_idx_t gate, uint32_t op, uint32_t index, unsigned words = 2) {
  uint32_t* mr = l4_utcb_mr();
  mr[0] = op;
  mr[1] = index;
  l4_msgtag_t t = l4_ipc_call(gate, l4_msgtag(L4_PROTO_IRQ, words, 0, 0), L4_IPC_NEVER);
  return l4_msgtag_has_error(t) ? -2000 - long(l4_ipc_error_code()) : l4_msgtag_label(t);
}

TEST_F(Proxy, PriorityAndCpuRulesAgainstTheScheduler) {
  Task* parent = task_create("parent");
  Task* client = task_create("client");
  l4_cap_idx_t gate = make_proxy(parent, client);
  ThreadScope scope(client);
  l4_cap_idx_t self = l4re_thread_self();

  struct Run {
    unsigned prio;
    l4_sched_cpu_set_t cpus;
    unsigned want_prio;
    l4_sched_cpu_set_t want;
  } runs[] = {
      {5, l4_sched_cpu_set(0, 0, 0x1), 15, l4_sched_cpu_set(0, 0, 0x1)},
      {50, l4_sched_cpu_set(0, 0, 0xF), 20, l4_sched_cpu_set(0, 0, 0x3)},
      {0xFFFFFFFFu, l4_sched_cpu_set(0, 0, 0x3), 20, l4_sched_cpu_set(0, 0, 0x3)},
      // Outside the allowed CPUs: an empty set is forwarded.
      {1, l4_sched_cpu_set(0, 0, 0xC), 11, l4_sched_cpu_set(0, 0, 0)},
      {1, l4_sched_cpu_set(2, 0, 0x3), 11, l4_sched_cpu_set(2, 0, 0)},
      // Two CPUs per bit: bit 0 covers the allowed CPUs 0 and 1.
      {1, l4_sched_cpu_set(0, 1, 0x3), 11, l4_sched_cpu_set(0, 1, 0x1)},
      // Offsets 32 bits or more apart intersect to nothing.
      {1, l4_sched_cpu_set(40, 0, 0x1), 11, l4_sched_cpu_set(40, 0, 0)},
      // A granularity of 32 or more is an empty set, not a shift.
      {1, l4_sched_cpu_set(0, 32, 0x1), 11, l4_sched_cpu_set(0, 0, 0)},
      {1, l4_sched_cpu_set(0, 200, 0x1), 11, l4_sched_cpu_set(0, 0, 0)},
  };
  for (const Run& r : runs) {
    scheduler_runs_clear();
    ASSERT_EQ(l4_scheduler_run_thread_cpus(gate, self, r.prio, 1000, r.cpus), 0) << r.prio;
    auto rec = scheduler_runs();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].task, client);
    EXPECT_EQ(rec[0].thread, self);
    EXPECT_EQ(rec[0].prio, r.want_prio);
    EXPECT_EQ(rec[0].quantum, 1000u);
    EXPECT_EQ(rec[0].gran_offset, r.want.gran_offset) << std::hex << r.cpus.gran_offset;
    EXPECT_EQ(rec[0].map, r.want.map) << std::hex << r.cpus.gran_offset;
  }

  struct Info {
    l4_sched_cpu_set_t req;
    long result;
    uint32_t map;
  } infos[] = {
      {l4_sched_cpu_set(0, 0, 0), 0, 0x3},
      {l4_sched_cpu_set(1, 0, 0), 0, 0x1},
      {l4_sched_cpu_set(2, 0, 0), 0, 0x0},
      {l4_sched_cpu_set(0, 1, 0), 0, 0x1},
      {l4_sched_cpu_set(3, 2, 0), 0, 0x1},  // rounded down to 0
      {l4_sched_cpu_set(4, 0, 0), -34, 0},
      {l4_sched_cpu_set(5, 2, 0), -34, 0},  // rounded down to 4
      {l4_sched_cpu_set(0, 40, 0), 0, 0},
  };
  for (const Info& i : infos) {
    l4_sched_cpu_set_t cpus = i.req;
    uint32_t count = 0;
    EXPECT_EQ(l4_scheduler_info_cpus(gate, &cpus, &count), i.result) << std::hex << i.req.gran_offset;
    if (i.result == 0) {
      EXPECT_EQ(count, 4u);
      EXPECT_EQ(cpus.map, i.map) << std::hex << i.req.gran_offset;
    }
  }
  // A run request without a thread capability has nothing to run.
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 1;
  mr[1] = 0;
  mr[2] = 1;
  mr[3] = 1;
  mr[4] = 1;
  EXPECT_EQ(l4_msgtag_label(l4_ipc_call(gate, l4_msgtag(L4_PROTO_SCHEDULER, 5, 0, 0), L4_IPC_NEVER)),
            -22);
  mr[0] = 2;
  EXPECT_EQ(l4_msgtag_label(l4_ipc_call(gate, l4_msgtag(L4_PROTO_SCHEDULER, 3, 0, 0), L4_IPC_NEVER)),
            -38);
}

TEST_F(Proxy, InterruptControllerProtocol) {
  Task* parent = task_create("parent");
  Task* client = task_create("client");
  l4_cap_idx_t gate = make_proxy(parent, client);
  ThreadScope scope(client);
  l4_cap_idx_t irq = l4re_util_cap_alloc();
  ASSERT_EQ(l4_factory_create_irq(l4re_env()->factory, irq), 0);

  EXPECT_EQ(l4_icu_bind(gate, Sched_proxy::kIrqs, irq), -22);  // index = table size
  EXPECT_EQ(icu_call(gate, 0, 0), -22);                        // no capability
  EXPECT_EQ(l4_icu_bind(gate, 0, irq), 0);
  EXPECT_EQ(icu_call(gate, 1, 1), -22);
  EXPECT_EQ(icu_call(gate, 1, 0), 0);
  ASSERT_EQ(icu_call(gate, 2, 0, 1), 0);
  EXPECT_EQ(l4_utcb_mr()[0], 0u);
  EXPECT_EQ(l4_utcb_mr()[1], Sched_proxy::kIrqs);
  EXPECT_EQ(l4_utcb_mr()[2], 0u);
  EXPECT_EQ(icu_call(gate, 3, 0), -22);
  EXPECT_EQ(icu_call(gate, 9, 0), -38);
  // Opcodes 4 and 5 have no reply: a send goes through, nothing comes back.
  l4_utcb_mr()[0] = 4;
  EXPECT_FALSE(l4_msgtag_has_error(
      l4_ipc_send(gate, l4_msgtag(L4_PROTO_IRQ, 2, 0, 0), L4_IPC_NEVER)));
  l4_utcb_mr()[0] = 0;
  EXPECT_EQ(l4_msgtag_label(l4_ipc_call(gate, l4_msgtag(L4_PROTO_LOG, 1, 0, 0), L4_IPC_NEVER)), -39);
}

// The parent program of the hotplug test: a proxy for all CPUs, then the
// main thread's server loop, which receives the hotplug interrupt.
std::atomic<l4_cap_idx_t> g_hotplug_gate{L4_INVALID_CAP};
std::atomic<bool> g_hotplug_bound{false};

int hotplug_parent(int, char**) {
  g_hotplug_bound = cpu_hotplug_server() != nullptr;
  auto* p = new Sched_proxy();
  sched_proxy_set_param(p, 255, 0, 0xF);
  l4_cap_idx_t gate = L4_INVALID_CAP;
  if (get_sched_cap(p, &gate) != 0) return 1;
  g_hotplug_gate = gate;
  kx::Server_loop loop;
  loop.setup();
  loop.run();
}

bool wait_for_gate() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_hotplug_gate.load() == L4_INVALID_CAP) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(Proxy, HotplugMakesProxiesRescanAndFireTheClientInterrupt) {
  g_hotplug_gate = L4_INVALID_CAP;
  Task* parent = task_create("parent");
  Task* client = task_create("client");
  ProgramImage img;
  img.name = "hotplug-parent";
  img.entry = hotplug_parent;
  l4_cap_idx_t main_thread = program_start(parent, img);
  ASSERT_TRUE(wait_for_gate());
  EXPECT_TRUE(g_hotplug_bound);
  l4_cap_idx_t gate = task_map_object(client, task_object(parent, g_hotplug_gate.load()));

  ThreadScope scope(client);
  l4_cap_idx_t irq[2] = {l4re_util_cap_alloc(), l4re_util_cap_alloc()};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(l4_factory_create_irq(l4re_env()->factory, irq[i]), 0);
    ASSERT_EQ(l4_irq_attach(irq[i], 0x100 + 4 * i, l4re_thread_self()), 0);
  }
  ASSERT_EQ(l4_icu_bind(gate, 0, irq[0]), 0);
  uint32_t count = 0, map = 0;
  ASSERT_EQ(l4_scheduler_info(gate, &count, &map), 0);
  EXPECT_EQ(map, 0xFu);

  ASSERT_TRUE(wait_until_receiving(parent, main_thread));
  // Two CPUs go away: the parent's proxy rescans and passes the event on.
  EXPECT_EQ(scheduler_set_cpus(4, 0x5), 1u);
  EXPECT_FALSE(l4_msgtag_has_error(l4_irq_receive(irq[0], l4_timeout(0, 1000000))));
  ASSERT_EQ(l4_scheduler_info(gate, &count, &map), 0);
  EXPECT_EQ(map, 0x5u);

  // Binding index 0 again gives up the first interrupt.
  ASSERT_EQ(l4_icu_bind(gate, 0, irq[1]), 0);
  EXPECT_EQ(scheduler_set_cpus(4, 0xF), 1u);
  EXPECT_FALSE(l4_msgtag_has_error(l4_irq_receive(irq[1], l4_timeout(0, 1000000))));
  EXPECT_TRUE(l4_msgtag_has_error(l4_irq_receive(irq[0], l4_timeout(0, 0))));
  ASSERT_EQ(l4_scheduler_info(gate, &count, &map), 0);
  EXPECT_EQ(map, 0xFu);
}

}  // namespace
