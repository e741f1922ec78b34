// Failures of the engine, the random generator, memory and devices: the
// stated answer or exit, the server serving on, nothing left behind.
#include <climits>

#include "crypto_platform.h"
#include "crypto_service.h"
#include "kx_pf_cp_hwc.h"
#include "kxcrypto_fixture.h"
#include "kxcrypto_server.h"
#include "vexa_tvm_dev_op.h"

namespace kxtest {
namespace {

// Start is left to the tests, because StartFailures has to launch the server itself with devices
// missing or faults armed.
class Faults : public CryptoServer {
 protected:
  // Two results are kept apart: label 0 says the server answered the request, while the command's
  // own outcome is in the first word. A failing command therefore still has label 0.
  uint32_t Ioctl(uint32_t handle, uint32_t cmd) {
    Reply r = Call({2, handle, cmd});
    EXPECT_EQ(r.label, 0);
    return r.mr[0];
  }
  // Goes through the crypto client instead of raw requests, so open, a hash start and close must
  // work for a new session after the fault.
  void ExpectServing() {
    kx_pf_cp_hwc_context* ctx = nullptr;
    ASSERT_EQ(kx_pf_cp_hwc_open(&ctx, 1, 0x1003), 0);
    EXPECT_EQ(kx_pf_cp_hwc_md_starts(ctx), 0);
    EXPECT_EQ(kx_pf_cp_hwc_close(ctx), 0);
  }
  std::pair<unsigned, unsigned> ServerCounts() {
    unsigned s = 0, c = 0;
    // The counts belong to the task that asks, so they are read in the server's name; the client
    // task would see its own.
    l4host::thread_run(server_.task, [&] {
      s = kxcrypto::open_sessions();
      c = crypto_service_contexts();
    });
    return {s, c};
  }
};

TEST_F(Faults, EngineThatNeverCompletes) {
  Start();
  uint8_t* buf = nullptr;
  const uint32_t h = Open(1, 0x1003, &buf);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(Ioctl(h, 1), 0u);
  put_le32(buf, 0x201);
  // 64 bytes are one whole SHA-256 block, so this update has to run the engine and meets the
  // fault.
  put_le32(buf + 4, 64);
  dev_.engine->inject(sochost::CryptoEngineModel::Fault::NeverComplete, 1);
  // An update or finish on an idle context gives this same code, so the finish below is what shows
  // that the hash was dropped.
  EXPECT_EQ(Ioctl(h, 2), 0xFFFF21FBu);
  EXPECT_EQ(Ioctl(h, 3), 0xFFFF21FBu);  // the context went idle
  EXPECT_EQ(Ioctl(h, 1), 0u);
  // The record is still in the shared buffer, so the same update is repeated and now succeeds.
  EXPECT_EQ(Ioctl(h, 2), 0u);
  EXPECT_EQ(Call({3, h}).mr[0], 0u);
  ExpectServing();
}

TEST_F(Faults, GeneratorHealthFailure) {
  Start();
  uint8_t* buf = nullptr;
  const uint32_t h = Open(7, 0x7004, &buf);
  ASSERT_NE(buf, nullptr);
  dev_.trng->set_health_failure(true);
  put_le32(buf, 0x101);
  put_le32(buf + 4, 8);
  EXPECT_EQ(Ioctl(h, 10), 0xFFFF21FBu);
  // Sessions still open, with handles unique among the open ones.
  uint32_t a = Open(1, 0x1001), b = Open(1, 0x1001);
  // Handles are normally drawn from the generator too, so these opens show that its failure does
  // not stop new sessions.
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  dev_.trng->set_health_failure(false);
  // The failed request left its record rewritten as a data record.
  EXPECT_EQ(get_le32(buf), 0x201u);
  // Command 10 refuses a record tagged 0x201, so the request tag has to be put back before the
  // retry.
  put_le32(buf, 0x101);
  EXPECT_EQ(Ioctl(h, 10), 0u);
  ExpectServing();
}

TEST_F(Faults, OpenWithoutABuffer) {
  Start();
  for (auto f : {l4host::Fault::MemAlloc, l4host::Fault::Attach, l4host::Fault::CapAlloc}) {
    // The client's own receive slot is taken before the fault is armed.
    rcv_ = l4re_util_cap_alloc();
    l4host::inject_fault(f, 1);
    Reply r = Call({1, 1, 0x1003}, /*new_slot=*/false);
    l4host::clear_faults();
    EXPECT_EQ(r.label, 0);
    EXPECT_EQ(r.items, 0u);
    // The failure comes back as an ordinary answer with no capability attached, and the zero
    // counts below show that the half-made session and context were both undone.
    EXPECT_EQ(r.mr[0], 0xFFFF21FDu) << int(f);
    EXPECT_EQ(ServerCounts(), std::make_pair(0u, 0u));
  }
  ExpectServing();
}

TEST_F(Faults, ContiguousMemoryHelperLeavesNothingBehind) {
  Start();
  uint32_t base = 0, count = 0;
  l4re_util_cap_range(&base, &count);
  // Allocating and freeing at once reveals which slot comes next. If a failed call kept a slot,
  // the allocation after it would return a different index.
  l4_cap_idx_t probe = l4re_util_cap_alloc();
  l4re_util_cap_free(probe);
  struct Case {
    l4host::Fault fault;
    const char* what;
  } cases[] = {{l4host::Fault::CapAlloc, "slot"},
               {l4host::Fault::MemAlloc, "dataspace"},
               {l4host::Fault::Attach, "attach"},
               {l4host::Fault::DsPhys, "physical address"},
               {l4host::Fault::DsPhysShort, "not contiguous"}};
  for (const Case& c : cases) {
    l4host::inject_fault(c.fault, 1);
    l4_cap_idx_t cap = L4_INVALID_CAP;
    void* virt = nullptr;
    uint32_t phys = 0;
    EXPECT_EQ(tvm_create_cmem(0x10000, &cap, &virt, &phys), -1) << c.what;
    l4host::clear_faults();
    // The same slot is free again.
    l4_cap_idx_t again = l4re_util_cap_alloc();
    EXPECT_EQ(again, probe) << c.what;
    l4re_util_cap_free(again);
  }
  l4_cap_idx_t cap = L4_INVALID_CAP;
  void* virt = nullptr;
  uint32_t phys = 0;
  ASSERT_EQ(tvm_create_cmem(0x10000, &cap, &virt, &phys), 0);
  // Written through the virtual address and read through the physical one, to show that both name
  // the same memory.
  static_cast<uint8_t*>(virt)[5] = 0x77;
  EXPECT_EQ(l4host::phys_view(phys, 16)[5], 0x77);
  EXPECT_EQ(tvm_distroy_mem_space(cap, virt), 0);
}

TEST_F(Faults, StartFailures) {
  struct Case {
    const char* what;
    bool engine, trng, power;
    // Used only if inject is true; the Ipc entries in the first three rows just fill the field.
    l4host::Fault fault;
    bool inject;
  } cases[] = {
      {"no CRYPTO", false, true, true, l4host::Fault::Ipc, false},
      {"no TRNG", true, false, true, l4host::Fault::Ipc, false},
      {"no CP_POWER", true, true, false, l4host::Fault::Ipc, false},
      {"no DMA buffer", true, true, true, l4host::Fault::MemAlloc, true},
      {"DMA buffer not contiguous", true, true, true, l4host::Fault::DsPhysShort, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole test, so each case clears away the previous server and devices
    // itself.
    l4host::kernel_reset();
    if (c.inject) l4host::inject_fault(c.fault, 1);
    dev_ = sochost::add_crypto_devices(true, kSeed, c.engine, c.trng, c.power);
    kxcrypto::Running r = kxcrypto::start();
    l4host::clear_faults();
    EXPECT_FALSE(r.serving);
    EXPECT_EQ(r.exit_code->load(), -1);
    EXPECT_NE(l4host::task_console_text(r.task).find("kXCrypto server start failed !!!"),
              std::string::npos);
    // A server that failed to start must not have announced itself.
    EXPECT_TRUE(l4host::standins::stats(r.msg).messages.empty());
  }
}

TEST_F(Faults, MissingGateIsNotReported) {
  Start(true, true, true, /*gate=*/false);
  EXPECT_TRUE(server_.serving);
  // A failed start leaves -1 here, so INT_MIN tells that no such exit was recorded.
  EXPECT_EQ(server_.exit_code->load(), INT_MIN);
  // The announcement goes out all the same; a client finds no gate.
  auto msgs = Announced();
  ASSERT_EQ(msgs.size(), 1u);
  kx_pf_cp_hwc_context* ctx = nullptr;
  EXPECT_NE(kx_pf_cp_hwc_open(&ctx, 1, 0x1003), 0);
}

}  // namespace
}  // namespace kxtest
