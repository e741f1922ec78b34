// The core daemon end to end: the test is the key library that hands the
// daemon the boot parameters and the client that reads keys and device facts.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/phys_mem_server.h"
#include "orvald.h"
#include "orvald_constants.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBootPhys = l4host::kPhysBase + 0x200000;
constexpr uint32_t kMagic = 0x434D4254;

// Written byte by byte, so the result does not depend on the host's byte order or on the alignment
// of p.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A boot-parameter region as the boot chain leaves it.
struct BootBlock {
  // The defaults form a block the daemon accepts; a test changes just the fields it is about.
  uint32_t magic = kMagic;
  uint32_t key_magic = kMagic;
  uint64_t flags = 0;
  uint32_t chip = 0x6789ABCD;
  // Keep these three at 32, 16 and 8 bytes: write() copies fixed lengths and would read past the
  // end of a shorter vector.
  Bytes boot_key = Bytes(32);
  Bytes seed = Bytes(16);
  Bytes device_id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

  // The bytes within each field differ from one another (boot_key runs from 0xC0 to 0xDF), so a
  // key read at a shifted offset cannot match.
  BootBlock() {
    for (int i = 0; i < 32; ++i) boot_key[i] = uint8_t(0xC0 + i);
    for (int i = 0; i < 16; ++i) seed[i] = uint8_t(0x5A ^ (i * 17));
  }

  void write(uint32_t phys) const {
    uint8_t* p = l4host::phys_view(phys, 0x1000);
    // The filler is not zero, so a field read from the wrong place does not pass for a cleared
    // one.
    std::memset(p, 0xCC, 0x1000);
    put_le32(p + 0x100, magic);
    // Eight bytes, lowest first, which end at 0x1F4 where the chip word starts.
    for (int i = 0; i < 8; ++i) p[0x1EC + i] = uint8_t(flags >> (8 * i));
    put_le32(p + 0x1F4, chip);
    put_le32(p + 0x200, key_magic);
    put_le32(p + 0x204, 0x01020304);
    std::memcpy(p + 0x208, boot_key.data(), 32);
    std::memcpy(p + 0x228, seed.data(), 16);
    std::memcpy(p + 0x238, device_id.data(), 8);
    put_le32(p + 0x240, 0xAAAAAAAA);
    // This word ends at 0x248, the smallest region size opcode 1 accepts;
    // RefusedBootParametersStayRetryable checks 0x247 against 0x248.
    put_le32(p + 0x244, 0xBBBBBBBB);
  }
};

// The derivation as documented, computed with OpenSSL: SHA-256 over key,
// counter word (little endian), "orvald" and the label.
Bytes derive(const Bytes& key, const char* label) {
  Bytes in = key;
  for (int i = 0; i < 4; ++i) in.push_back(uint8_t(ORVALD_KDF_COUNTER >> (8 * i)));
  for (char c : std::string("orvald")) in.push_back(uint8_t(c));
  // Takes six characters without the terminating zero, so a label must have at least six. A
  // 32-byte key therefore hashes 32 + 4 + 6 + 6 = 48 bytes, the 16-byte seed 32.
  in.insert(in.end(), label, label + 6);
  Bytes out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

// A copy of the answer, because the next call reuses the same message registers. label holds the
// daemon's status and ipc_error tells whether the call itself failed, so the two are checked
// separately.
struct Reply {
  long label;
  bool ipc_error;
  unsigned words, items;
  std::vector<uint32_t> mr;
};

// One secure world: the memory server, the daemon's task running orvald and
// the client's task, whose thread the test runs on.
class World {
 public:
  // with_devinf false leaves "TZ_devinf" out of the daemon's table.
  explicit World(bool with_devinf = true) {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
    memory_ = std::make_unique<l4host::PhysMemServer>();
    daemon_ = l4host::task_create("orvald");
    memory_->connect(daemon_);
    auto key_gate = l4host::gate_create();
    auto dev_gate = l4host::gate_create();
    l4_cap_idx_t key_sel = l4host::task_add_initial_cap(daemon_, "TZ_key", key_gate);
    l4_cap_idx_t dev_sel = L4_INVALID_CAP;
    if (with_devinf) dev_sel = l4host::task_add_initial_cap(daemon_, "TZ_devinf", dev_gate);
    // The sink discards the output as it arrives; the text can still be read with
    // task_console_text().
    l4host::task_set_console_sink(daemon_, [](std::string_view) {});
    // Started after the memory server is connected and the gates are in the daemon's table, since
    // orvald needs both from its first steps on.
    l4host::thread_start(daemon_, [] { orvald_main(0, nullptr); }, "orvald");
    // A call on a gate that no thread is bound to fails at once, so the constructor waits until
    // the daemon receives on it. Without this the first call of a test would race with the
    // daemon's start.
    EXPECT_TRUE(l4host::wait_until_receiving(daemon_, key_sel));
    if (with_devinf) {
      EXPECT_TRUE(l4host::wait_until_receiving(daemon_, dev_sel));
    }
    client_ = l4host::task_create("keylib");
    l4host::task_add_initial_cap(client_, "TZ_key", key_gate);
    // The client gets this gate even when the daemon does not, so its call reaches a real but
    // unbound gate instead of an empty capability slot.
    l4host::task_add_initial_cap(client_, "TZ_devinf", dev_gate);
    scope_ = std::make_unique<l4host::ThreadScope>(client_);
  }
  ~World() {
    // The test thread leaves the client's task before the members, the memory server among them,
    // are destroyed.
    scope_.reset();
    l4host::clock::set_virtual(false);
  }

  // Sends words as the untyped part of a message, with the opcode in words[0], and waits without a
  // timeout: a daemon that never answers hangs the test. Opcodes that hand back a capability need
  // rcv_slot.
  Reply call(const char* gate, std::vector<uint32_t> words, l4_cap_idx_t rcv_slot = L4_INVALID_CAP) {
    uint32_t* mr = l4_utcb_mr();
    for (size_t i = 0; i < words.size(); ++i) mr[i] = words[i];
    uint32_t* br = l4_utcb_br();
    br[0] = 0;
    // A zero here means that no capability is accepted. Otherwise the buffer register names one
    // slot for a single mapped capability.
    br[1] = l4_is_valid_cap(rcv_slot) ? (rcv_slot | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP) : 0;
    l4_msgtag_t tag = l4_ipc_call(l4re_env_get_cap(gate), l4_msgtag(0, unsigned(words.size()), 0, 0),
                                  L4_IPC_NEVER);
    Reply r{l4_msgtag_label(tag), l4_msgtag_has_error(tag) != 0, l4_msgtag_words(tag),
            l4_msgtag_items(tag), {}};
    // Typed items follow the untyped words and take two registers each. The answer to opcode 2 has
    // one word and one item, so three registers are copied and the handle is mr[0].
    for (unsigned i = 0; i < r.words + 2 * r.items; ++i) r.mr.push_back(mr[i]);
    return r;
  }

  Reply init(uint32_t phys = kBootPhys, uint32_t size = 0x1000) {
    return call("TZ_key", {1, phys, size});
  }

  // Opcode 2: a shared page, attached in the client.
  struct Page {
    uint32_t handle = 0;
    l4_cap_idx_t ds = L4_INVALID_CAP;
    const uint8_t* at = nullptr;
  };
  // Asks for a page, receives its dataspace into a new slot and attaches it. The handle names the
  // page to the daemon in opcodes 3 and 4. On a refusal at stays null, so callers that read the
  // page should check it first.
  Page page() {
    Page p;
    p.ds = l4re_util_cap_alloc();
    Reply r = call("TZ_key", {2}, p.ds);
    EXPECT_EQ(r.label, 0);
    EXPECT_EQ(r.items, 1u);
    if (r.label != 0 || r.mr.empty()) return p;
    p.handle = r.mr[0];
    void* at = nullptr;
    // The region manager picks the address; 12 asks for an alignment of 2^12 = 4096 bytes.
    EXPECT_EQ(l4re_rm_attach(&at, 4096, L4RE_RM_SEARCH_ADDR, p.ds, 0, 12), 0);
    p.at = static_cast<const uint8_t*>(at);
    return p;
  }

  l4host::PhysMemServer& memory() { return *memory_; }
  l4host::Task* daemon() { return daemon_; }
  l4host::Task* client() { return client_; }

 private:
  std::unique_ptr<l4host::PhysMemServer> memory_;
  l4host::Task* daemon_ = nullptr;
  l4host::Task* client_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
};

// Until opcode 1 has succeeded, both gates answer -38, for known opcodes as well as for the
// unknown 9.
TEST(Orvald, NothingButOpcodeOneBeforeTheBootParameters) {
  World w;
  EXPECT_EQ(w.call("TZ_key", {2}).label, -38);
  EXPECT_EQ(w.call("TZ_key", {3, 1, 1}).label, -38);
  EXPECT_EQ(w.call("TZ_key", {4, 1}).label, -38);
  EXPECT_EQ(w.call("TZ_key", {9}).label, -38);
  EXPECT_EQ(w.call("TZ_devinf", {1}).label, -38);
  EXPECT_EQ(w.call("TZ_devinf", {2}).label, -38);
}

TEST(Orvald, MissingGateIsLoggedAndTheOtherServiceRuns) {
  World w(false);
  BootBlock b;
  b.write(kBootPhys);
  EXPECT_EQ(w.init().label, 0);
  // The device-information thread found no gate; a call on the unbound gate
  // fails at once.
  EXPECT_TRUE(w.call("TZ_devinf", {2}).ipc_error);
  // The device-information thread logs on its own time: wait for the line,
  // a bounded while of real time.
  std::string console;
  // At most 500 waits of 10 ms, about five seconds. If the line never comes, the loop just ends
  // and the expectations below fail.
  for (int i = 0; i < 500; ++i) {
    console = l4host::task_console_text(w.daemon());
    if (console.find("TZ_devinf") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(console.find("[E][main:"), std::string::npos);
  EXPECT_NE(console.find("Couldn't register TZ_devinf service !!!\n"), std::string::npos);
  EXPECT_EQ(console.find("Couldn't register TZ_seckey service"), std::string::npos);
}

TEST(Orvald, KeysAndDeviceFactsFromTheBootBlock) {
  World w;
  BootBlock b;
  // Bits 6 and 7 together switch on the flag record. Bit 13 is set and bit 12 is not, so sub-ops
  // 16 and 17 must differ and a mix-up between them shows.
  b.flags = (1u << 6) | (1u << 7) | (1u << 13);
  b.write(kBootPhys);
  Reply r = w.init();
  ASSERT_EQ(r.label, 0);
  ASSERT_EQ(r.words, 1u);
  EXPECT_EQ(r.mr[0], 0u);
  // The block's mapping went once the records were built.
  EXPECT_EQ(w.memory().views(), 0u);

  const char* labels[8] = ORVALD_KEY_LABELS;
  // The derivation has two stages: the seed gives the root key, and the root key gives the eight
  // labelled keys. boot_key takes no part in it and is handed out as it is.
  Bytes root = derive(b.seed, ORVALD_ROOT_LABEL);
  const uint8_t modulus[256] = ORVALD_RSA_MODULUS;
  Bytes flag_record(32, 0);
  for (int i = 0; i < 4; ++i) flag_record[i] = 0x80;

  struct Item {
    uint32_t sub_op;
    Bytes want;
  };
  // Expected bytes for each sub-op. Numbers lie in the page with the lowest byte first: chip
  // 0x6789ABCD reads CD AB 89 67, and sub-op 13 is 0x00010001.
  std::vector<Item> items = {
      {1, b.boot_key},
      {2, root},
      {11, b.device_id},
      {12, Bytes(modulus, modulus + 256)},
      {13, {0x01, 0x00, 0x01, 0x00}},
      {14, flag_record},
      {15, {0xCD, 0xAB, 0x89, 0x67}},
      {16, {0}},
      {17, {1}},
  };
  // Key n sits at sub-op n + 2, so the eight keys fill sub-ops 3 to 10, between the root key and
  // the device id.
  for (uint32_t n = 1; n <= 8; ++n) items.push_back({n + 2, derive(root, labels[n - 1])});

  World::Page p = w.page();
  ASSERT_NE(p.at, nullptr);
  for (const Item& it : items) {
    SCOPED_TRACE(it.sub_op);
    Reply g = w.call("TZ_key", {3, p.handle, it.sub_op});
    ASSERT_EQ(g.label, 0);
    ASSERT_EQ(g.words, 1u);
    // The answer's single word is the length; the bytes themselves are in the shared page. Each
    // item is written at the page's start over the previous one, so it must be compared before the
    // next call.
    EXPECT_EQ(g.mr[0], it.want.size());
    EXPECT_EQ(Bytes(p.at, p.at + it.want.size()), it.want);
  }
  // An unknown sub-op writes nothing and answers an empty frame.
  std::vector<uint8_t> before(p.at, p.at + 64);
  Reply g = w.call("TZ_key", {3, p.handle, 18});
  EXPECT_EQ(g.label, 0);
  EXPECT_EQ(g.words, 0u);
  EXPECT_EQ(Bytes(p.at, p.at + 64), before);

  Reply id = w.call("TZ_devinf", {1});
  ASSERT_EQ(id.label, 0);
  ASSERT_EQ(id.words, 3u);
  EXPECT_EQ(id.mr[0], 8u);
  uint8_t id_bytes[8];
  // The eight id bytes fill two message registers. Copying them as memory keeps their order, with
  // no byte swapping.
  std::memcpy(id_bytes, &id.mr[1], 8);
  EXPECT_EQ(Bytes(id_bytes, id_bytes + 8), b.device_id);
  Reply chip = w.call("TZ_devinf", {2});
  ASSERT_EQ(chip.label, 0);
  ASSERT_EQ(chip.words, 1u);
  EXPECT_EQ(chip.mr[0], 0x6789ABCDu);
  EXPECT_EQ(w.call("TZ_devinf", {3}).label, -38);
}

// set is the expected state of the flag record: four bytes of 0x80 at its start, or all 32 bytes
// zero.
struct FlagCase {
  uint64_t flags;
  bool set;
};

class OrvaldFlags : public testing::TestWithParam<FlagCase> {};

TEST_P(OrvaldFlags, FlagRecordNeedsBothBootFlags) {
  const FlagCase c = GetParam();
  World w;
  BootBlock b;
  b.flags = c.flags;
  b.write(kBootPhys);
  ASSERT_EQ(w.init().label, 0);
  World::Page p = w.page();
  ASSERT_EQ(w.call("TZ_key", {3, p.handle, 14}).mr[0], 32u);
  Bytes want(32, 0);
  if (c.set)
    for (int i = 0; i < 4; ++i) want[i] = 0x80;
  EXPECT_EQ(Bytes(p.at, p.at + 32), want);
  for (uint32_t sub : {16u, 17u}) {
    ASSERT_EQ(w.call("TZ_key", {3, p.handle, sub}).mr[0], 1u);
    // Sub-op 16 gives boot flag 12 and sub-op 17 boot flag 13, each as a single byte of 0 or 1.
    EXPECT_EQ(p.at[0], (c.flags >> (sub == 16 ? 12 : 13)) & 1);
  }
}

// No flag, each of the two alone, both together, and every bit set: the third and fourth show that
// one flag is not enough, the last that other bits do not disturb the record.
INSTANTIATE_TEST_SUITE_P(BootFlags, OrvaldFlags,
                         testing::Values(FlagCase{0, false}, FlagCase{1u << 6, false},
                                         FlagCase{1u << 7, false},
                                         FlagCase{(1u << 6) | (1u << 7), true},
                                         FlagCase{~uint64_t{0}, true}));

TEST(Orvald, RefusedBootParametersStayRetryable) {
  World w;
  BootBlock b;
  struct Case {
    const char* what;
    uint32_t phys, size;
    uint32_t magic, key_magic;
  };
  // Each case breaks one condition and keeps the rest valid, so the refusal can be traced to it.
  // 0x247 is one byte short.
  const Case cases[] = {
      {"region smaller than the block", kBootPhys, 0x247, kMagic, kMagic},
      {"wrong boot magic", kBootPhys, 0x1000, 0x12345678, kMagic},
      {"key magic differs", kBootPhys, 0x1000, kMagic, kMagic + 1},
      {"memory the server refuses", l4host::kPhysNormalBase, 0x1000, kMagic, kMagic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b.magic = c.magic;
    b.key_magic = c.key_magic;
    b.write(kBootPhys);
    // A valid block is put at the refused address too, so the refusal cannot come from its
    // contents.
    if (c.phys != kBootPhys) b.write(c.phys);
    EXPECT_EQ(w.init(c.phys, c.size).label, -38);
    EXPECT_EQ(w.memory().views(), 0u);  // a failed opcode 1 releases its mapping
    EXPECT_EQ(w.call("TZ_key", {2}).label, -38);
    EXPECT_EQ(w.call("TZ_devinf", {2}).label, -38);
  }
  b.magic = b.key_magic = kMagic;
  b.write(kBootPhys);
  // After four refusals a good block is still accepted, here with the smallest region that holds
  // it.
  EXPECT_EQ(w.init(kBootPhys, 0x248).label, 0);
  EXPECT_EQ(w.call("TZ_devinf", {2}).mr[0], b.chip);
}

TEST(Orvald, SecondOpcodeOneChangesNothing) {
  World w;
  BootBlock b;
  b.write(kBootPhys);
  ASSERT_EQ(w.init().label, 0);
  World::Page p = w.page();
  ASSERT_EQ(w.call("TZ_key", {3, p.handle, 2}).mr[0], 32u);
  Bytes root(p.at, p.at + 32);

  // The second block is valid too and differs in seed and chip, so had the daemon taken it, both
  // the root key and the chip word below would change.
  BootBlock other;
  other.seed[0] ^= 0xFF;
  other.chip = 1;
  other.write(kBootPhys);
  EXPECT_EQ(w.init().label, -38);
  EXPECT_EQ(w.memory().views(), 0u);
  ASSERT_EQ(w.call("TZ_key", {3, p.handle, 2}).mr[0], 32u);
  EXPECT_EQ(Bytes(p.at, p.at + 32), root);
  EXPECT_EQ(w.call("TZ_devinf", {2}).mr[0], b.chip);
}

// Requests carry no capabilities: one a client sends along anyway is
// dropped, never received into the slot of the daemon's newest page.
TEST(Orvald, CapabilitySentWithARequestIsDropped) {
  World w;
  BootBlock b;
  b.write(kBootPhys);
  ASSERT_EQ(w.init().label, 0);
  World::Page p = w.page();
  ASSERT_NE(p.at, nullptr);
  // The message is built by hand because call() sends untyped words alone. Three words come first,
  // then one typed item in the next two registers: the map marker and the capability to send.
  uint32_t* mr = l4_utcb_mr();
  mr[0] = 3;
  mr[1] = p.handle;
  mr[2] = 12;
  mr[3] = L4_ITEM_MAP;
  mr[4] = l4_obj_fpage(l4re_env_get_cap("TZ_devinf"), 0, L4_CAP_RIGHTS_ALL);
  l4_msgtag_t tag = l4_ipc_call(l4re_env_get_cap("TZ_key"), l4_msgtag(0, 3, 1, 0), L4_IPC_NEVER);
  ASSERT_FALSE(l4_msgtag_has_error(tag));
  EXPECT_EQ(l4_msgtag_label(tag), 0);
  // The request itself is served as usual: sub-op 12 answers with the 256 bytes of the modulus.
  EXPECT_EQ(l4_utcb_mr()[0], 256u);
  // The page's dataspace is still the daemon's: it frees it, and the next
  // page works.
  EXPECT_EQ(l4re_rm_detach(const_cast<uint8_t*>(p.at)), 0);
  EXPECT_EQ(w.call("TZ_key", {4, p.handle}).label, 0);
  World::Page q = w.page();
  ASSERT_NE(q.at, nullptr);
  EXPECT_EQ(w.call("TZ_key", {3, q.handle, 15}).label, 0);
  EXPECT_EQ(w.call("TZ_key", {4, q.handle}).label, 0);
}

TEST(Orvald, PageAllocationFailuresAnswerMinus12) {
  World w;
  BootBlock b;
  b.write(kBootPhys);
  ASSERT_EQ(w.init().label, 0);
  // Each fault strikes once, at a different step of making a page, and each must give the same
  // -12. The opcode is sent with call() and not page(), whose own slot allocation in the client
  // could use up the fault.
  for (l4host::Fault f : {l4host::Fault::CapAlloc, l4host::Fault::MemAlloc, l4host::Fault::Attach}) {
    l4host::inject_fault(f, 1);
    EXPECT_EQ(w.call("TZ_key", {2}).label, -12);
  }
  // Nothing may be left over to strike the allocations of page() below. That page then shows that
  // the failures did not spoil the daemon's bookkeeping.
  l4host::clear_faults();
  World::Page p = w.page();
  EXPECT_EQ(w.call("TZ_key", {3, p.handle, 15}).label, 0);
}

TEST(Orvald, ReleasingAPageRevokesItAndItsHandle) {
  World w;
  BootBlock b;
  b.write(kBootPhys);
  ASSERT_EQ(w.init().label, 0);
  World::Page p = w.page();
  ASSERT_NE(p.at, nullptr);
  EXPECT_TRUE(l4host::task_has_cap(w.client(), p.ds));
  // Detached before opcode 4, since the release takes the dataspace away from the client.
  EXPECT_EQ(l4re_rm_detach(const_cast<uint8_t*>(p.at)), 0);

  Reply r = w.call("TZ_key", {4, p.handle});
  EXPECT_EQ(r.label, 0);
  EXPECT_FALSE(l4host::task_has_cap(w.client(), p.ds));  // the client's mapping is revoked
  // The old handle is refused for reading and for a second release, so one page cannot be freed
  // twice.
  EXPECT_EQ(w.call("TZ_key", {3, p.handle, 1}).label, -38);
  EXPECT_EQ(w.call("TZ_key", {4, p.handle}).label, -38);

  // The slot is used again under a new handle; the old one stays unknown.
  World::Page q = w.page();
  EXPECT_NE(q.handle, p.handle);
  EXPECT_EQ(w.call("TZ_key", {3, p.handle, 1}).label, -38);
  EXPECT_EQ(w.call("TZ_key", {3, q.handle, 1}).label, 0);
  // Besides plain nonsense values this tries near misses of the live handle: its neighbour and the
  // same value with bit 16 flipped. A handle has to match in full.
  for (uint32_t bogus : {0u, 1u, 0xFFFFFFFFu, q.handle + 1, q.handle ^ 0x10000u})
    EXPECT_EQ(w.call("TZ_key", {3, bogus, 1}).label, -38) << bogus;
}

}  // namespace
