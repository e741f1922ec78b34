// Monitor calls through the VM object: message layout and result rule.
#include <gtest/gtest.h>

#include "l4host/host.h"
#include "nwmon/monitor.h"
#include "ree_vm.h"

namespace {

// Each test starts from a reset host kernel with one installed monitor and one task. The tests run
// their VM calls through thread_run on that task and then check the result, the message registers
// or the monitor's trace. TearDown takes the handler out so that it does not outlive the monitor
// it points to.
class MonitorCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    l4host::kernel_reset();
    monitor_.install();
    task_ = l4host::task_create("caller");
  }
  void TearDown() override { l4host::vm_set_monitor_handler(nullptr); }
  nwmon::Monitor monitor_;
  l4host::Task* task_ = nullptr;
};

TEST_F(MonitorCalls, ResultRuleAndMessageLayout) {
  struct Case {
    const char* name;
    nwmon::MonitorFault fault;
    bool with_arg;
    int want;
    unsigned order;
  };
  auto fault = [](std::optional<long> label, unsigned ipc) {
    nwmon::MonitorFault f;
    f.id = T_SCHED_NT;
    f.occurrence = 0;
    f.label = label;
    f.ipc_error = ipc;
    return f;
  };
  // The label is read as a signed 16-bit number, so 0xFFFF gives -1 while 0x7FFF stays 32767. An
  // IPC error e gives -2000 - e, so 5 becomes -2005, and it hides any label.
  const Case cases[] = {
      {"label 0", fault(std::nullopt, 0), false, 0, 12},
      {"label 0xFFFF is -1", fault(0xFFFF, 0), false, -1, 12},
      {"label 0x7FFF stays positive", fault(0x7FFF, 0), false, 0x7FFF, 12},
      {"IPC error 5", fault(std::nullopt, 5), false, -2005, 12},
      {"IPC error 3 wins over the label", fault(7, 3), true, -2003, 16},
      {"with an argument", fault(std::nullopt, 0), true, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A monitor per case keeps the trace to this case's single call.
    nwmon::Monitor m;
    m.add_fault(c.fault);
    m.install();
    l4host::thread_run(task_, [&] {
      l4_cap_idx_t vm = L4_INVALID_CAP;
      // Success is 1 here, not 0; a failure is negative.
      ASSERT_EQ(ree_vm_create(&vm), 1);
      int r = c.with_arg ? t_send_2_vm_arg(vm, T_SCHED_NT, 0x1D) : t_send_2_vm(vm, T_SCHED_NT);
      EXPECT_EQ(r, c.want);
    });
    auto trace = m.trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].id, T_SCHED_NT);
    EXPECT_EQ(trace[0].order, c.order);
    if (c.with_arg) {
      EXPECT_EQ(trace[0].arg, 0x1Du);
    }
  }
}

TEST_F(MonitorCalls, ReplyWordsStayInTheMessageRegisters) {
  nwmon::MonitorConfig cfg;
  cfg.cfg = 0x28000000;
  cfg.drv = 0x28001000;
  cfg.irq_status = 0;
  cfg.irq_rev = 35;
  cfg.irq_fch = 33;
  cfg.irq_drv = 34;
  monitor_.set_config(cfg);
  l4host::thread_run(task_, [&] {
    l4_cap_idx_t vm = L4_INVALID_CAP;
    ASSERT_EQ(ree_vm_create(&vm), 1);
    ASSERT_EQ(t_send_2_vm(vm, T_ACK_N_KERNEL_OK), 0);
    // The reply is read straight from the thread's message registers, so it has to be checked
    // before the next call overwrites them.
    EXPECT_EQ(l4_utcb_mr()[4], 0x28000000u);
    EXPECT_EQ(l4_utcb_mr()[5], 0x28001000u);
    ASSERT_EQ(t_send_2_vm(vm, T_LOCAL_GET_IRQ_NO), 0);
    const uint32_t* mr = l4_utcb_mr();
    EXPECT_EQ((std::vector<uint32_t>{mr[0], mr[1], mr[2], mr[3]}),
              (std::vector<uint32_t>{0, 35, 33, 34}));
  });
}

TEST_F(MonitorCalls, CreationFailsWithoutAFreeSlot) {
  l4host::thread_run(task_, [&] {
    // The handle must still be invalid after the failed allocation, so a caller can test either
    // the result or the handle.
    l4host::inject_fault(l4host::Fault::CapAlloc, 1);
    l4_cap_idx_t vm = L4_INVALID_CAP;
    EXPECT_LT(ree_vm_create(&vm), 0);
    EXPECT_TRUE(l4_is_invalid_cap(vm));
  });
}

}  // namespace
