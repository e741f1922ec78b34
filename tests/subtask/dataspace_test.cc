// The dataspace server: one task serves a region of its memory, another maps
// it page by page.
#include <string.h>

#include <gtest/gtest.h>

#include "l4host/clock.h"
#include "l4host/host.h"
#include "tvm_dataspace.h"
#include "vexa_tvm.h"

namespace {

using namespace l4host;

constexpr uint32_t kSize = 3 * 4096;
// Receive windows of the client, far above anything the tests attach.
constexpr uint32_t kWindow = 0x7E000000u;

struct Served : ::testing::Test {
  Task* server = nullptr;
  Task* client = nullptr;
  uint32_t region = 0;  // address of the served region in the server
  uint32_t ds = L4_INVALID_CAP;
  uint32_t gate = L4_INVALID_CAP;  // the server's selector of the dataspace gate
  l4_cap_idx_t client_gate = L4_INVALID_CAP;

  void SetUp() override {
    kernel_reset();
    clock::set_virtual(true, 0);
    server = task_create("server");
    client = task_create("client");
    thread_run(server, [&] {
      uint32_t size = kSize;
      ASSERT_EQ(tvm_create_ds(&ds, &region, &size, 1), 0);
      auto* p = reinterpret_cast<uint8_t*>(uintptr_t(region));
      for (uint32_t i = 0; i < kSize; ++i) p[i] = uint8_t(i * 7 + i / 4096);
      uint32_t addr = region;
      size = kSize;
      ASSERT_EQ(tvm_create_ds(&gate, &addr, &size, 3), 0);
    });
    client_gate = task_map_object(client, task_object(server, gate));
  }
  void TearDown() override { clock::set_virtual(false); }

  // One dataspace request of the client; the map request's page lands at
  // `window`.
  long call(uint32_t op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t window = 0,
            long proto = L4RE_PROTO_DATASPACE) {
    uint32_t* mr = l4_utcb_mr();
    uint32_t* br = l4_utcb_br();
    mr[0] = op;
    mr[1] = a;
    mr[2] = b;
    mr[3] = c;
    br[0] = 0;
    br[1] = window ? L4_ITEM_MAP : 0;
    br[2] = l4_mem_fpage(window, 12, L4_FPAGE_RW);
    l4_msgtag_t t = l4_ipc_call(client_gate, l4_msgtag(proto, 4, 0, 0), L4_IPC_NEVER);
    if (l4_msgtag_has_error(t)) return -2000 - long(l4_ipc_error_code());
    return l4_msgtag_label(t);
  }
};

TEST_F(Served, ClientMapsPagesThatShareTheServersBytes) {
  ThreadScope scope(client);
  const uint8_t* srv = reinterpret_cast<const uint8_t*>(uintptr_t(region));
  for (uint32_t page = 0; page < 3; ++page) {
    uint32_t window = kWindow + page * 4096;
    // An offset inside the page maps the whole page; the caching bits of the
    // flags travel in the send item.
    ASSERT_EQ(call(0, page * 4096 + 100, window, 0x30000, window), 0) << page;
    EXPECT_EQ(l4_utcb_mr()[0], L4_ITEM_MAP);
    EXPECT_EQ(memcmp(reinterpret_cast<void*>(uintptr_t(window)), srv + page * 4096, 4096), 0);
  }
  // Shared, not copied: a write of the client is seen by the server.
  reinterpret_cast<uint8_t*>(uintptr_t(kWindow))[5] = 0xA5;
  EXPECT_EQ(srv[5], 0xA5);
}

TEST_F(Served, OffsetsStatisticsAndUnservedOpcodes) {
  ThreadScope scope(client);
  uint32_t last = kWindow + 0x10000;
  ASSERT_EQ(call(0, kSize - 1, last, 0, last), 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(uintptr_t(last))[4095],
            reinterpret_cast<const uint8_t*>(uintptr_t(region))[kSize - 1]);
  EXPECT_EQ(call(0, kSize, kWindow, 0, kWindow), -34);
  EXPECT_EQ(call(0, 0xFFFFFFFFu, kWindow, 0, kWindow), -34);

  // Clear answers 0 and leaves the bytes alone.
  uint8_t before = reinterpret_cast<const uint8_t*>(uintptr_t(region))[10];
  EXPECT_EQ(call(1, 0, kSize), 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(uintptr_t(region))[10], before);

  ASSERT_EQ(call(2), 0);
  EXPECT_EQ(l4_utcb_mr()[0], kSize);
  EXPECT_EQ(l4_utcb_mr()[1], 1u);

  for (uint32_t op : {3u, 4u, 5u, 6u, 7u, 8u}) EXPECT_EQ(call(op), -38) << op;
  EXPECT_EQ(call(2, 0, 0, 0, 0, L4RE_PROTO_MEM_ALLOC), -39);
}

TEST_F(Served, RemovalAndItsResults) {
  uint32_t never = 0x123000;
  thread_run(server, [&] {
    uint32_t invalid = L4_INVALID_CAP;
    EXPECT_EQ(destory_memds(&invalid), -1);
    EXPECT_EQ(destory_memds(&never), -2);
    // Served dataspaces are removed through the dataspace server; the gate
    // goes with them.
    EXPECT_EQ(tvm_ds_ctrl(gate, region, 1), 0);
    uint32_t again = gate;
    EXPECT_EQ(destory_memds(&again), -2);
    // The memory itself is still the server's.
    EXPECT_EQ(tvm_ds_ctrl(ds, region, 1), 0);
  });
  ThreadScope scope(client);
  EXPECT_LE(call(2), -2000);  // the gate is gone
}

TEST(Dataspace, ServingNeedsPageAlignedRegionsAndARemovalNeedsACreation) {
  kernel_reset();
  clock::set_virtual(true, 0);
  Task* t = task_create("alone");
  thread_run(t, [&] {
    uint32_t gate = 0x400000;
    EXPECT_EQ(destory_memds(&gate), -3);  // nothing was ever served here
    EXPECT_EQ(create_memds(0x40001000u + 8, 4096, 0, &gate), -22);
    EXPECT_EQ(create_memds(0x40001000u, 4096 + 8, 0, &gate), -22);
    uint32_t addr = 0x40001010u, size = 4096;
    EXPECT_EQ(tvm_create_ds(&gate, &addr, &size, 3), -7);
  });
  clock::set_virtual(false);
}

}  // namespace
