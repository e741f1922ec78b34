// Pipe table, gates and dataspaces of the storage server's helper library.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hhci_util.h"
#include "l4host/host.h"

namespace {

// The least a gate server can be: dispatch is a stub because these tests never send a message to a
// gate. They use only the object's address as the label and the capability stored in it.
class Obj : public hhci::Gate_server {
 public:
  long dispatch(uintptr_t, kx::IpcFrame&) override { return 0; }
};

class Hhci : public testing::Test {
 protected:
  // The order matters: the task is made in the freshly reset kernel, the thread scope needs that
  // task, and the pipe table is set up last, from within the scope.
  void SetUp() override {
    l4host::kernel_reset();
    task_ = l4host::task_create("hhci");
    scope_ = std::make_unique<l4host::ThreadScope>(task_);
    hhci::init_pipes();
  }
  // Faults that a test injected but did not use up are cleared here, so they cannot hit the next
  // test.
  void TearDown() override {
    scope_.reset();
    l4host::clear_faults();
  }
  l4host::Task* task_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
};

TEST_F(Hhci, PipeGateIsBoundWithTheObjectAsLabel) {
  Obj obj;
  hhci::pipe_info info{};
  // The pipe calls return 1 for success and 0 for refusal, the reverse of the dataspace calls
  // below, where 0 is success.
  ASSERT_EQ(hhci::create_pipe(3, &obj, &info), 1);
  ASSERT_TRUE(l4_is_valid_cap(info.gate));
  EXPECT_EQ(obj.obj_cap(), info.gate);
  EXPECT_EQ(hhci::pipe_gate(3), info.gate);
  EXPECT_EQ(l4host::gate_bound_task(l4host::task_object(task_, info.gate)), task_);
  hhci::pipe_info copy{};
  EXPECT_EQ(hhci::get_pipe_info(3, &copy), 1);
  EXPECT_EQ(copy.gate, info.gate);
}

TEST_F(Hhci, SecondCreateReplacesTheEntryAndKeepsTheFirstGate) {
  Obj a, b;
  hhci::pipe_info first{}, second{};
  hhci::create_pipe(5, &a, &first);
  hhci::create_pipe(5, &b, &second);
  EXPECT_NE(first.gate, second.gate);
  EXPECT_EQ(hhci::pipe_gate(5), second.gate);
  // Replacing an entry does not delete the gate it held. The caller still owns the first gate, and
  // delete_pipe drops only the one now in the table.
  EXPECT_TRUE(l4host::task_has_cap(task_, first.gate));
  EXPECT_EQ(hhci::delete_pipe(5), 1);
  EXPECT_FALSE(l4host::task_has_cap(task_, second.gate));
  EXPECT_TRUE(l4host::task_has_cap(task_, first.gate));
  EXPECT_TRUE(l4_is_invalid_cap(hhci::pipe_gate(5)));
}

TEST_F(Hhci, PipeIdsOutsideTheTableCreateNothing) {
  Obj obj;
  hhci::pipe_info info{};
  // A preset value shows that a refused create_pipe still overwrites the gate with the invalid
  // capability.
  info.gate = 0x1000;
  EXPECT_EQ(hhci::create_pipe(50, &obj, &info), 0);
  EXPECT_TRUE(l4_is_invalid_cap(info.gate));
  EXPECT_EQ(hhci::delete_pipe(59), 0);
  EXPECT_EQ(hhci::get_pipe_info(50, &info), 0);
}

TEST_F(Hhci, NoFreeSlotGivesTheInvalidGateAndStillZero) {
  l4host::inject_fault(l4host::Fault::CapAlloc, 1);
  l4_cap_idx_t cap = 0;
  // The result is 0 even without a slot, so a caller has to check the capability itself.
  EXPECT_EQ(hhci::create_ipc_gate(&cap), 0);
  EXPECT_TRUE(l4_is_invalid_cap(cap));
  // Binding the invalid gate fails and leaves the object without a gate.
  Obj obj;
  obj.set_obj_cap(0x5000);
  EXPECT_TRUE(l4_is_invalid_cap(hhci::bind_gate(&obj, cap)));
  EXPECT_TRUE(l4_is_invalid_cap(obj.obj_cap()));
}

TEST_F(Hhci, ReleasedSlotIsFoundAgainBeforeHigherOnes) {
  l4_cap_idx_t a = 0, b = 0, c = 0;
  hhci::create_ipc_gate(&a);
  hhci::create_ipc_gate(&b);
  // Only a is freed while b stays in use, so getting a back shows that the search starts from the
  // low slots.
  hhci::delete_ipc_gate(a);
  hhci::create_ipc_gate(&c);
  EXPECT_EQ(c, a);
  EXPECT_NE(c, b);
}

TEST_F(Hhci, DataspacesAttachAndRelease) {
  l4_cap_idx_t ds = L4_INVALID_CAP;
  void* at = nullptr;
  ASSERT_EQ(hhci::create_dataspace(&ds, &at), 0);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(at) & 0xFFF, 0u);
  // Filling the whole size shows that every byte of it is mapped and writable.
  std::memset(at, 0xAB, hhci::kDataspaceSize);
  EXPECT_EQ(hhci::free_dataspace(ds, at), 0);
  EXPECT_FALSE(l4host::task_has_cap(task_, ds));

  // Here the caller brings the slot, whereas create_dataspace finds its own and returns it.
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  ASSERT_EQ(hhci::alloc_dataspace(slot, 0x2000), 0);
  void* at2 = nullptr;
  ASSERT_EQ(hhci::get_dataspace_addr(slot, &at2), 0);
  // 0x1FFF is the last byte of the 0x2000 requested.
  static_cast<uint8_t*>(at2)[0x1FFF] = 1;
  EXPECT_EQ(hhci::release_dataspace(slot, at2), 0);
  // A second release of the region fails at the detach.
  EXPECT_NE(hhci::release_dataspace(slot, at2), 0);
}

TEST_F(Hhci, FailedAllocationsReleaseTheSlot) {
  l4host::inject_fault(l4host::Fault::MemAlloc, 1);
  l4_cap_idx_t ds = L4_INVALID_CAP;
  void* at = nullptr;
  EXPECT_EQ(hhci::create_dataspace(&ds, &at), 1);
  l4host::inject_fault(l4host::Fault::Attach, 1);
  EXPECT_EQ(hhci::create_dataspace(&ds, &at), 1);
  // Both slots went back: the next gate takes the lowest slot again.
  l4_cap_idx_t first = l4re_util_cap_alloc();
  // Taking and freeing a slot only learns which one is lowest. The allocation two lines down gets
  // the same slot again.
  l4re_util_cap_free(first);
  l4host::inject_fault(l4host::Fault::MemAlloc, 1);
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  EXPECT_EQ(hhci::alloc_dataspace(slot, 64), 1);
  // The failed alloc_dataspace gave back the slot its caller had brought, so the caller must not
  // free it a second time.
  EXPECT_EQ(l4re_util_cap_alloc(), first);
}

TEST_F(Hhci, PipeMessagesNeedABufferAndAWholeMessage) {
  hhci::pipe_message m{};
  uint8_t data[4] = {1, 2, 3, 4};
  // The length counts the whole message: 4 bytes of length, 4 of word1 and 4 of data make 12.
  m.length = 12;
  m.word1 = 7;
  m.data = data;
  // No buffer: nothing is read or written.
  EXPECT_EQ(hhci::write_pipe_message(2, &m), -1);
  EXPECT_EQ(hhci::read_pipe_message(2, &m, 9), -1);

  std::vector<uint8_t> buf(16, 0);
  hhci::set_pipe_buffer(2, buf.data(), uint32_t(buf.size()));
  EXPECT_EQ(hhci::write_pipe_message(2, &m), 0);
  hhci::pipe_message r{};
  // On success the read returns its third argument unchanged, here 9.
  EXPECT_EQ(hhci::read_pipe_message(2, &r, 9), 9);
  EXPECT_EQ(r.length, 12u);
  EXPECT_EQ(r.word1, 7u);
  EXPECT_EQ(std::memcmp(r.data, data, 4), 0);

  // 0 and 7 are shorter than the 8 bytes before the data, 17 is one more than the 16-byte buffer,
  // and the last is the largest 32-bit value.
  struct Case {
    uint32_t length;
  } bad[] = {{0}, {7}, {17}, {0xFFFFFFFF}};
  for (const Case& c : bad) {
    m.length = c.length;
    EXPECT_EQ(hhci::write_pipe_message(2, &m), -1) << c.length;
    uint32_t len = c.length;
    // The writer has just refused this length, so it is put into the buffer by hand to reach the
    // reader's own check.
    std::memcpy(buf.data(), &len, 4);
    EXPECT_EQ(hhci::read_pipe_message(2, &r, 9), -1) << c.length;
  }
}

}  // namespace
