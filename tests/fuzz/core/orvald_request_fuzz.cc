// Requests a client sends the core daemon on its gates TZ_key and TZ_devinf:
// every opcode with arbitrary words and typed items, on a daemon in its own
// secure world, with a boot-parameter region the input may have changed.
//
// Input: u8 flags (bit 0: a valid boot block at the region; bit 1: ask for a
// capability in the reply), u16 offset and u8 n, n bytes written into the
// region at offset (mod its page); then calls until the input ends, each
//   u8 gate (bit 0: TZ_devinf; bit 1: the daemon that has its boot block,
//   else the one that has none), u8 words (at most 63), u8 items, the words
//   and items as u32 (a missing word reads 0).
//
// Whatever the input: no fault; every reply fits the message registers and
// carries 0, -12 or -38; and afterwards the daemons still serve: the one
// with a boot block hands out a page, the public modulus in it and its chip
// code, the one without still answers.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/l4.h"
#include "l4host/phys_mem_server.h"
#include "orvald.h"
#include "orvald_constants.h"

namespace {

constexpr uint32_t kBootPhys = l4host::kPhysBase + 0x200000;
constexpr uint32_t kSparePhys = kBootPhys + 0x10000;
constexpr uint32_t kMagic = 0x434D4254;
constexpr uint32_t kChip = 0x6789ABCD;
const uint8_t kModulus[256] = ORVALD_RSA_MODULUS;

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A boot-parameter region as the boot chain leaves it.
void write_boot_block(uint32_t phys) {
  uint8_t* p = l4host::phys_view(phys, 0x1000);
  std::memset(p, 0xCC, 0x1000);
  put_le32(p + 0x100, kMagic);
  std::memset(p + 0x1EC, 0, 8);
  p[0x1EC] = 0xC0;
  put_le32(p + 0x1F4, kChip);
  put_le32(p + 0x200, kMagic);
  for (int i = 0; i < 56; ++i) p[0x204 + i] = uint8_t(0x40 + i);
  put_le32(p + 0x240, 0xAAAAAAAA);
  put_le32(p + 0x244, 0xBBBBBBBB);
}

struct Reader {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t u32() { return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
};

struct Reply {
  long label;
  bool ipc_error;
  unsigned words, items;
  uint32_t mr0;
};

// One daemon task serving its two gates, and the client's selectors of them.
struct Daemon {
  l4_cap_idx_t key = L4_INVALID_CAP;
  l4_cap_idx_t devinf = L4_INVALID_CAP;
  l4host::ObjectRef key_gate, dev_gate;
};

// One secure world for the whole process (threads blocked in the host
// kernel stay for good, so worlds are not made per input): the memory
// server, the client's task on the calling thread, a daemon that took a
// valid boot block at the start and one that has none yet, replaced by a
// new one (a bounded number of times) once an input gave it one.
class World {
 public:
  World() {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
    memory_ = std::make_unique<l4host::PhysMemServer>();
    client_ = l4host::task_create("keylib");
    scope_ = std::make_unique<l4host::ThreadScope>(client_);
    ready_ = start_daemon();
    write_boot_block(kSparePhys);
    FUZZ_CHECK(call(ready_.key, {1, kSparePhys, 0x1000}).label == 0);
    fresh_ = start_daemon();
  }

  const Daemon& ready() const { return ready_; }
  const Daemon& fresh() const { return fresh_; }

  // A request's items may give away the client's own capabilities of the
  // gates (a grant moves them); the client then gets them again.
  void keep_gates() {
    for (Daemon* d : {&ready_, &fresh_}) {
      if (!l4host::task_has_cap(client_, d->key)) d->key = l4host::task_map_object(client_, d->key_gate);
      if (!l4host::task_has_cap(client_, d->devinf))
        d->devinf = l4host::task_map_object(client_, d->dev_gate);
    }
  }

  // A new daemon in place of the one that took a boot block.
  void renew_fresh() {
    if (renewals_ >= kMaxRenewals) return;
    ++renewals_;
    fresh_ = start_daemon();
  }

  // A call with `words` untyped words and `items` typed items already in
  // the message registers.  A page a call was given is noted for release.
  Reply call_raw(l4_cap_idx_t gate, unsigned words, unsigned items, l4_cap_idx_t rcv_slot) {
    const uint32_t op = words > 0 ? l4_utcb_mr()[0] : 0;
    uint32_t* br = l4_utcb_br();
    br[0] = 0;
    br[1] = l4_is_valid_cap(rcv_slot) ? (rcv_slot | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP) : 0;
    l4_msgtag_t tag = l4_ipc_call(gate, l4_msgtag(0, words, items, 0), L4_IPC_NEVER);
    Reply r{l4_msgtag_label(tag), l4_msgtag_has_error(tag) != 0, l4_msgtag_words(tag),
            l4_msgtag_items(tag), l4_utcb_mr()[0]};
    if (!r.ipc_error) {
      FUZZ_CHECK(r.words + 2 * r.items <= L4_UTCB_MRS);
      FUZZ_CHECK(r.label == 0 || r.label == -12 || r.label == -38);
      if ((gate == ready_.key || gate == fresh_.key) && op == 2 && r.label == 0 && r.words >= 1)
        pages_.push_back({gate == ready_.key, r.mr0});
    }
    return r;
  }
  Reply call(l4_cap_idx_t gate, std::vector<uint32_t> words, l4_cap_idx_t rcv_slot = L4_INVALID_CAP) {
    uint32_t* mr = l4_utcb_mr();
    for (size_t i = 0; i < words.size(); ++i) mr[i] = words[i];
    return call_raw(gate, unsigned(words.size()), 0, rcv_slot);
  }

  // Gives back every page the input was handed (one it released already
  // answers -38).
  void release_pages() {
    std::vector<std::pair<bool, uint32_t>> pages;
    pages.swap(pages_);
    for (const auto& [of_ready, handle] : pages) {
      const Reply r = call(of_ready ? ready_.key : fresh_.key, {4, handle});
      if (r.ipc_error || (r.label != 0 && r.label != -38))
        std::fprintf(stderr, "release of page %#x (%s daemon): label %ld, IPC error %u\n", handle,
                     of_ready ? "ready" : "fresh", r.label, r.ipc_error ? l4_ipc_error_code() : 0u);
      FUZZ_CHECK(!r.ipc_error && (r.label == 0 || r.label == -38));
    }
    pages_.clear();
  }

 private:
  static constexpr int kMaxRenewals = 64;

  Daemon start_daemon() {
    l4host::Task* daemon = l4host::task_create("orvald");
    memory_->connect(daemon);
    auto key_gate = l4host::gate_create();
    auto dev_gate = l4host::gate_create();
    l4_cap_idx_t key_sel = l4host::task_add_initial_cap(daemon, "TZ_key", key_gate);
    l4_cap_idx_t dev_sel = l4host::task_add_initial_cap(daemon, "TZ_devinf", dev_gate);
    l4host::task_set_console_sink(daemon, [](std::string_view) {});
    l4host::thread_start(daemon, [] { orvald_main(0, nullptr); }, "orvald");
    FUZZ_CHECK(l4host::wait_until_receiving(daemon, key_sel));
    FUZZ_CHECK(l4host::wait_until_receiving(daemon, dev_sel));
    return {l4host::task_map_object(client_, key_gate), l4host::task_map_object(client_, dev_gate),
            key_gate, dev_gate};
  }

  std::unique_ptr<l4host::PhysMemServer> memory_;
  l4host::Task* client_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
  Daemon ready_, fresh_;
  int renewals_ = 0;
  std::vector<std::pair<bool, uint32_t>> pages_;  // {of the ready daemon, handle}
};

World& world() {
  static World* w = new World();  // lives as long as its threads
  return *w;
}

// The daemon still serves: it hands out a page, the public modulus in it
// and the chip code of its boot block.
void check_serves(World& w, const Daemon& d) {
  const Reply chip = w.call(d.devinf, {2});
  FUZZ_CHECK(!chip.ipc_error && chip.label == 0 && chip.words == 1);
  const l4_cap_idx_t ds = l4re_util_cap_alloc();
  FUZZ_CHECK(l4_is_valid_cap(ds));
  const Reply page = w.call(d.key, {2}, ds);
  FUZZ_CHECK(page.label == 0 && page.items == 1);
  const uint32_t handle = page.mr0;
  void* at = nullptr;
  FUZZ_CHECK(l4re_rm_attach(&at, 4096, L4RE_RM_SEARCH_ADDR, ds, 0, 12) == 0);
  const Reply got = w.call(d.key, {3, handle, 12});
  FUZZ_CHECK(got.label == 0 && got.words == 1 && got.mr0 == 256);
  FUZZ_CHECK(std::memcmp(at, kModulus, 256) == 0);
  FUZZ_CHECK(l4re_rm_detach(at) == 0);
  w.release_pages();
  l4re_util_cap_free_um(ds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  Reader in{data, size};
  const uint8_t flags = in.u8();
  if (flags & 1) {
    write_boot_block(kBootPhys);
  } else {
    std::memset(l4host::phys_view(kBootPhys, 0x1000), 0, 0x1000);
  }
  const uint32_t offset = (uint32_t(in.u8()) | uint32_t(in.u8()) << 8) % 0x1000;
  const unsigned patch = in.u8();
  uint8_t* region = l4host::phys_view(kBootPhys, 0x1000);
  for (unsigned i = 0; i < patch && !in.empty(); ++i) region[(offset + i) % 0x1000] = in.u8();

  l4_cap_idx_t slot = L4_INVALID_CAP;
  if (flags & 2) slot = l4re_util_cap_alloc();
  for (int calls = 0; !in.empty() && calls < 32; ++calls) {
    const uint8_t g = in.u8();
    const Daemon& d = (g & 2) ? w.ready() : w.fresh();
    const l4_cap_idx_t gate = (g & 1) ? d.devinf : d.key;
    const unsigned words = in.u8() % (L4_UTCB_MRS + 1);
    const unsigned items = in.u8() % ((L4_UTCB_MRS - words) / 2 + 1);
    uint32_t* mr = l4_utcb_mr();
    for (unsigned i = 0; i < words + 2 * items; ++i) mr[i] = in.u32();
    w.call_raw(gate, words, items, slot);
  }
  w.keep_gates();
  w.release_pages();
  if (l4_is_valid_cap(slot)) l4re_util_cap_free_um(slot);

  check_serves(w, w.ready());
  // The daemon without a boot block still answers; one that took a boot
  // block from the input serves and is then replaced.
  const Daemon fresh = w.fresh();
  const Reply state = w.call(fresh.devinf, {2});
  FUZZ_CHECK(!state.ipc_error && (state.label == 0 || state.label == -38));
  if (state.label == 0) {
    check_serves(w, fresh);
    w.renew_fresh();
  }
  return 0;
}
