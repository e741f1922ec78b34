// Memory-mapping client against the physical-memory server stand-in.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "kx_pf_mm.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/phys_mem_server.h"

namespace {

using l4host::kPhysBase;
using l4host::kPhysNormalBase;

// Each test gets a reset kernel, a new server and a new client task, so mapping lists and view
// counts do not carry over. The body runs as a thread of client_, which is why it can call the
// kx_pf_mm functions directly.
class MmClient : public testing::Test {
 protected:
  // The kernel is reset before the tasks and the server exist, and the client is connected before
  // the test thread enters it. Clearing the cache log comes last, so a test counts just its own
  // operations.
  void SetUp() override {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
    server_ = std::make_unique<l4host::PhysMemServer>();
    client_ = l4host::task_create("client");
    server_->connect(client_);
    scope_ = std::make_unique<l4host::ThreadScope>(client_);
    l4host::cache_ops_clear();
  }
  // The thread scope ends first, while the client task and server_ still exist: server_ is a
  // member and goes after TearDown. The virtual clock is switched off so it does not leak into
  // later tests.
  void TearDown() override {
    scope_.reset();
    l4host::clock::set_virtual(false);
  }

  // Fills physical memory with a pattern that depends on the address.
  static void fill(uint32_t phys, uint32_t size) {
    uint8_t* p = l4host::phys_view(phys, size);
    // The shifted term tells apart bytes that lie 256 apart. 31 * 256 is a multiple of 256, so the
    // product alone repeats every 256 bytes and a mapping off by one page would still match.
    for (uint32_t i = 0; i < size; ++i) p[i] = uint8_t((phys + i) * 31 + ((phys + i) >> 8));
  }
  // Must stay the same formula as in fill(), since the tests compare mapped bytes with it.
  static uint8_t expected(uint32_t phys) { return uint8_t(phys * 31 + (phys >> 8)); }

  std::unique_ptr<l4host::PhysMemServer> server_;
  l4host::Task* client_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
};

TEST_F(MmClient, MapsPhysicalMemoryBothWays) {
  const uint32_t phys = kPhysBase + 0x40000;
  fill(phys, 4096);
  uintptr_t virt = 0;
  ASSERT_EQ(kx_pf_mm_map(phys, 4096, 5, &virt), 0);
  ASSERT_NE(virt, 0u);
  EXPECT_LT(virt, uintptr_t{1} << 31);  // 32-bit addresses stay valid
  auto* v = reinterpret_cast<volatile uint8_t*>(virt);
  EXPECT_EQ(v[0], expected(phys));
  EXPECT_EQ(v[4095], expected(phys + 4095));
  v[10] = 0xA7;
  // The byte was written through the client's mapping and is read back through the physical view,
  // so the mapping is no copy.
  EXPECT_EQ(l4host::phys_view(phys, 4096)[10], 0xA7);
  EXPECT_EQ(kx_pf_mm_unmap(virt), 0);
  EXPECT_EQ(server_->views(), 0u);
}

// Two maps of one range give one address and one server view, but count two references. Unmapping
// then answers -2, 0, -2: reference dropped, mapping gone, address unknown. Since -2 has both
// meanings, the flush in between is what proves that the mapping still exists.
TEST_F(MmClient, SameRangeIsSharedAndNeedsAsManyUnmaps) {
  const uint32_t phys = kPhysBase + 0x80000;
  uintptr_t a = 0, b = 0, c = 0;
  ASSERT_EQ(kx_pf_mm_map(phys, 0x1000, 5, &a), 0);
  ASSERT_EQ(kx_pf_mm_map(phys, 0x1000, 5, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(server_->views(), 1u);
  // A different size is a mapping of its own.
  ASSERT_EQ(kx_pf_mm_map(phys, 0x2000, 5, &c), 0);
  EXPECT_NE(c, a);
  EXPECT_EQ(server_->views(), 2u);

  EXPECT_EQ(kx_pf_mm_unmap(a), -2);  // only a reference dropped
  EXPECT_EQ(server_->views(), 2u);
  EXPECT_EQ(kx_pf_mm_flush(a), 0);  // still mapped
  EXPECT_EQ(kx_pf_mm_unmap(a), 0);
  EXPECT_EQ(kx_pf_mm_unmap(a), -2);  // gone
  EXPECT_EQ(kx_pf_mm_unmap(c), 0);
  EXPECT_EQ(server_->views(), 0u);
}

TEST_F(MmClient, ZeroSizeMapsThirtyTwoBytes) {
  const uint32_t phys = kPhysBase + 0x90000;
  uintptr_t a = 0, b = 0;
  ASSERT_EQ(kx_pf_mm_map(phys, 0, 5, &a), 0);
  // Asking for 32 bytes outright hits the mapping made with size 0, so the size is replaced before
  // the list is searched.
  ASSERT_EQ(kx_pf_mm_map(phys, 32, 5, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(server_->views(), 1u);
  ASSERT_EQ(kx_pf_mm_flush(a), 0);
  auto ops = l4host::cache_ops();
  ASSERT_EQ(ops.size(), 1u);
  // The cache range follows the 32 bytes, although the attachment covers a whole page.
  EXPECT_EQ(ops[0].end - ops[0].start, 32u);
  EXPECT_EQ(kx_pf_mm_unmap(a), -2);
  EXPECT_EQ(kx_pf_mm_unmap(a), 0);
}

TEST_F(MmClient, AttachmentsCoverWholePagesOrMegabytes) {
  // Secure memory: 4097 bytes attach two pages.
  const uint32_t phys = kPhysBase + 0x100000;
  fill(phys, 0x2000);
  uintptr_t virt = 0;
  ASSERT_EQ(kx_pf_mm_map(phys, 4097, 5, &virt), 0);
  // 4097 rounds up to 0x2000, so the last byte of the second page must be readable.
  EXPECT_EQ(reinterpret_cast<volatile uint8_t*>(virt)[0x1FFF], expected(phys + 0x1FFF));
  EXPECT_EQ(virt % 0x100000, 0u);  // 1 MB alignment
  EXPECT_EQ(kx_pf_mm_unmap(virt), 0);

  // Normal-world memory: 4097 bytes attach a whole megabyte.
  const uint32_t nphys = kPhysNormalBase + 0x200000;
  // The whole megabyte is filled because the check below reads its last byte, far beyond the 4097
  // bytes asked for.
  fill(nphys, 0x100000);
  uintptr_t nvirt = 0;
  ASSERT_EQ(kx_pf_mm_map_ns(nphys, 4097, 5, &nvirt), 0);
  EXPECT_EQ(reinterpret_cast<volatile uint8_t*>(nvirt)[0xFFFFF], expected(nphys + 0xFFFFF));
  EXPECT_EQ(kx_pf_mm_unmap_ns(nvirt), 0);
  EXPECT_EQ(server_->views(), 0u);
}

// These are the smallest sizes whose rounding overflows 32 bits: 0xFFFFF001 + 0xFFF and 0xFFF00001
// + 0xFFFFF both give 0x100000000, which would wrap to 0 and look like an empty attachment.
TEST_F(MmClient, RoundUpNeverWraps) {
  uintptr_t virt = 0;
  // Rounded up, these sizes pass 4 GiB; they are refused before the server
  // is asked.
  EXPECT_EQ(kx_pf_mm_map(kPhysBase, 0xFFFFF001u, 5, &virt), -3);
  EXPECT_EQ(kx_pf_mm_map_ns(kPhysNormalBase, 0xFFF00001u, 5, &virt), -3);
  EXPECT_EQ(server_->views(), 0u);
}

// Flush and invalidate find a mapping by its exact start address in the secure list. An address 4
// bytes in, or one from the normal-world call, answers -2 and leaves the cache log empty.
TEST_F(MmClient, CacheOperationsOnlyAtTheStartOfASecureMapping) {
  const uint32_t phys = kPhysBase + 0x300000;
  uintptr_t virt = 0, nvirt = 0;
  ASSERT_EQ(kx_pf_mm_map(phys, 0x1800, 5, &virt), 0);
  ASSERT_EQ(kx_pf_mm_map_ns(kPhysNormalBase, 0x1000, 5, &nvirt), 0);

  EXPECT_EQ(kx_pf_mm_flush(virt + 4), -2);
  EXPECT_EQ(kx_pf_mm_invalid(virt + 4), -2);
  EXPECT_EQ(kx_pf_mm_flush(nvirt), -2);  // normal-world mappings are not looked at
  EXPECT_TRUE(l4host::cache_ops().empty());

  EXPECT_EQ(kx_pf_mm_flush(virt), 0);
  EXPECT_EQ(kx_pf_mm_invalid(virt), 0);
  auto ops = l4host::cache_ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, l4host::CacheOp::Clean);
  EXPECT_EQ(ops[1].kind, l4host::CacheOp::Invalidate);
  for (auto& op : ops) {
    EXPECT_EQ(op.start, virt);
    EXPECT_EQ(op.end, virt + 0x1800);  // the requested size, not the attachment
  }
  EXPECT_EQ(kx_pf_mm_unmap(virt), 0);
  EXPECT_EQ(kx_pf_mm_unmap_ns(nvirt), 0);
}

// With a single reference, -2 here means that the server said no. The entry has to survive that,
// or the view could never be given back; the successful flush and the second unmap show that it
// did.
TEST_F(MmClient, RefusedUnmapKeepsTheMappingForARetry) {
  const uint32_t phys = kPhysBase + 0x400000;
  uintptr_t virt = 0;
  ASSERT_EQ(kx_pf_mm_map(phys, 0x1000, 5, &virt), 0);
  server_->refuse_unmaps(1);
  EXPECT_EQ(kx_pf_mm_unmap(virt), -2);
  EXPECT_EQ(server_->views(), 1u);
  EXPECT_EQ(kx_pf_mm_flush(virt), 0);
  EXPECT_EQ(kx_pf_mm_unmap(virt), 0);
  EXPECT_EQ(server_->views(), 0u);
}

TEST_F(MmClient, ServerFailures) {
  uintptr_t virt = 0;
  // The refusal is used up by the first map. The second failure below comes from the address
  // alone.
  server_->refuse_maps(1);
  EXPECT_EQ(kx_pf_mm_map(kPhysBase + 0x500000, 0x1000, 5, &virt), -2);
  // The secure server does not hand out normal-world memory.
  EXPECT_EQ(kx_pf_mm_map(kPhysNormalBase, 0x1000, 5, &virt), -2);
  EXPECT_EQ(server_->views(), 0u);
  // A failed map leaves nothing behind: the same range maps afresh.
  ASSERT_EQ(kx_pf_mm_map(kPhysBase + 0x500000, 0x1000, 5, &virt), 0);
  EXPECT_EQ(kx_pf_mm_unmap(virt), 0);
}

// A failed attach answers -3, where a server refusal answers -2. The last two unmaps check the
// count: had the failed attempt left an entry behind, the second map would hold a second reference
// and the first unmap would answer -2 instead of 0.
TEST_F(MmClient, AttachFailureLeavesNoMapping) {
  const uint32_t phys = kPhysBase + 0x700000;
  uintptr_t virt = 0;
  l4host::inject_fault(l4host::Fault::Attach, 1);
  EXPECT_EQ(kx_pf_mm_map(phys, 0x1000, 5, &virt), -3);
  EXPECT_EQ(kx_pf_mm_map(phys, 0x1000, 5, &virt), 0);
  EXPECT_EQ(kx_pf_mm_unmap(virt), 0);
  EXPECT_EQ(kx_pf_mm_unmap(virt), -2);
}

// The bare task was never connected to the server. Address 0x1000 is not mapped either, yet the
// answer is -1 and not the -2 of an unknown address, so the missing capability is noticed before
// the list is searched.
TEST_F(MmClient, NoServerCapability) {
  l4host::Task* bare = l4host::task_create("bare");
  int map_r = 0, unmap_r = 0, flush_r = 0;
  l4host::thread_run(bare, [&] {
    uintptr_t virt = 0;
    map_r = kx_pf_mm_map(kPhysBase, 0x1000, 5, &virt);
    unmap_r = kx_pf_mm_unmap(0x1000);
    flush_r = kx_pf_mm_flush(0x1000);
  });
  EXPECT_EQ(map_r, -1);
  EXPECT_EQ(unmap_r, -1);
  EXPECT_EQ(flush_r, -1);
}

TEST_F(MmClient, ThreadsOfOneProgramShareTheLists) {
  const uint32_t phys = kPhysBase + 0x600000;
  std::vector<uintptr_t> got(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value so that each thread keeps its own slot, and got has its full size
    // beforehand so the slots do not move.
    l4host::thread_run(client_, [&, i] { kx_pf_mm_map(phys, 0x1000, 5, &got[i]); });
  }
  for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i], got[0]);
  EXPECT_EQ(server_->views(), 1u);
  // The references were taken by four other threads and are dropped here by the test's thread:
  // three answers of -2, then 0 for the last one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kx_pf_mm_unmap(got[0]), -2);
  EXPECT_EQ(kx_pf_mm_unmap(got[0]), 0);
}

}  // namespace
