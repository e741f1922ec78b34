// Requests a client sends a server that runs the tvm layer's request loop
// (tvm_reply): arbitrary message registers, word and item counts.  The
// server's handler answers as the request's data asks: data byte 0 gives
// the reply's word count (capabilities of the server, low four bits), byte 1
// its data length, the rest its data, so that replies of every size,
// oversized ones included, come back through the loop's packer.
//
// Input: u8 words (at most 63), u8 items, u8 flags (bit 0: the client offers
// a receive slot for a capability), then the registers as u32 (a missing
// word reads 0).
//
// Whatever the input: no fault; a request is handed to the handler exactly
// when it carries its header and all the data it claims, unpacked without
// words; the reply is the handler's, or a refusal (-4, empty) when it is
// oversized or the request was refused; every reply fits the registers; and
// the server's own capabilities stay what they were.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/l4.h"
#include "vexa_tvm.h"

namespace {

// What the handler saw and answered, read by the client after its call.
struct Seen {
  std::atomic<bool> called{false};
  uint8_t request[TVM_DEV_MSG_MAX];
  uint8_t reply[TVM_DEV_MSG_MAX];
  uint32_t label = 0;
};
Seen g_seen;
uint32_t g_caps[3];

int handler(uint32_t* label, uint8_t* p) {
  g_seen.label = *label;
  std::memcpy(g_seen.request, p, TVM_DEV_MSG_MAX);
  const unsigned len = p[1];
  uint8_t data[TVM_DEV_MSG_MAX];
  std::memcpy(data, p + 2, TVM_DEV_MSG_MAX - 2);
  const unsigned n = len > 0 ? data[0] & 0x0F : 0;
  const unsigned rlen = len > 1 ? data[1] : len;
  p[0] = uint8_t(0x10 | n);
  for (unsigned i = 0; i < n; ++i) std::memcpy(p + 1 + 4 * i, &g_caps[i % 3], 4);
  p[1 + 4 * n] = uint8_t(rlen);
  // The data as far as the buffer reaches; an oversized reply is refused by
  // the loop before it reads it.
  for (unsigned i = 0; i < rlen && 2 + 4 * n + i < TVM_DEV_MSG_MAX; ++i)
    p[2 + 4 * n + i] = i + 2 < len ? data[i + 2] : uint8_t(i);
  std::memcpy(g_seen.reply, p, TVM_DEV_MSG_MAX);
  g_seen.called = true;
  return 0;
}

uint8_t mr_byte(const uint32_t* mr, unsigned i) { return uint8_t(mr[i / 4] >> (8 * (i % 4))); }

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t u32() { return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
};

// The server task running the loop and the client task on the calling
// thread, made once per process.
struct World {
  l4host::Task* server = nullptr;
  l4host::Task* client = nullptr;
  l4host::ObjectRef server_gate;
  l4host::ObjectRef caps[3];  // the objects of the server's own capabilities
  l4_cap_idx_t gate = L4_INVALID_CAP;
  l4host::ThreadScope* scope = nullptr;

  // A request's items may give away the client's own capability of the
  // gate (a grant moves it); the client then gets it again.
  void keep_gate() {
    if (!l4host::task_has_cap(client, gate)) gate = l4host::task_map_object(client, server_gate);
  }

  World() {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true, 0);
    server = l4host::task_create("tvm-server");
    l4host::task_set_console_sink(server, [](std::string_view) {});
    l4host::ObjectRef g = l4host::gate_create();
    std::atomic<bool> ready{false};
    const l4_cap_idx_t th = l4host::thread_start(server, [&ready] {
      for (auto& c : g_caps) {
        c = l4re_util_cap_alloc();
        l4_factory_create_gate(l4re_env()->factory, c, L4_INVALID_CAP, 0);
      }
      ready = true;
      tvm_reply(handler);
    });
    while (!ready) l4host::clock::sleep_ms(1);
    FUZZ_CHECK(l4host::gate_bind(g, server, th, 0x40));
    server_gate = g;
    for (int i = 0; i < 3; ++i) caps[i] = l4host::task_object(server, g_caps[i]);
    FUZZ_CHECK(l4host::wait_until_receiving(server, th));
    client = l4host::task_create("client");
    gate = l4host::task_map_object(client, g);
    scope = new l4host::ThreadScope(client);
  }
};

World& world() {
  static World* w = new World();  // lives as long as its threads
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  w.keep_gate();
  Reader in{data, size};
  const unsigned words = in.u8() % (L4_UTCB_MRS + 1);
  const unsigned items = in.u8() % ((L4_UTCB_MRS - words) / 2 + 1);
  const uint8_t flags = in.u8();
  uint32_t* mr = l4_utcb_mr();
  std::vector<uint32_t> sent(L4_UTCB_MRS, 0);
  for (unsigned i = 0; i < words + 2 * items; ++i) sent[i] = mr[i] = in.u32();

  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  br[1] = 0;
  l4_cap_idx_t slot = L4_INVALID_CAP;
  if (flags & 1) {
    slot = l4re_util_cap_alloc();
    br[1] = L4_ITEM_MAP;
    br[2] = (slot & ~0xFFFu) | 0x3F;
  }
  g_seen.called = false;
  const l4_msgtag_t tag = l4_ipc_call(w.gate, l4_msgtag(0, words, items, 0), L4_IPC_NEVER);
  const bool called = g_seen.called;

  const unsigned received = words * 4;
  const unsigned len = mr_byte(sent.data(), 1);
  const bool taken = received >= 2 && 2 + len <= TVM_DEV_MSG_MAX && 2 + len <= received;
  if (!l4_msgtag_has_error(tag)) {
    const long label = l4_msgtag_label(tag);
    FUZZ_CHECK(l4_msgtag_words(tag) + 2 * l4_msgtag_items(tag) <= L4_UTCB_MRS);
    FUZZ_CHECK(called == taken);
    if (called) {
      // Unpacked without words: the type kept, the data as sent.
      FUZZ_CHECK(g_seen.label == 0x40u >> 2);
      FUZZ_CHECK(g_seen.request[0] == ((mr_byte(sent.data(), 0) & 0xF0) | 0x10));
      FUZZ_CHECK(g_seen.request[1] == len);
      for (unsigned i = 0; i < len; ++i) FUZZ_CHECK(g_seen.request[2 + i] == mr_byte(sent.data(), 2 + i));
    }
    const unsigned n = g_seen.reply[0] & 0x0F;
    const unsigned rlen = called ? g_seen.reply[1 + 4 * n] : 0;
    if (!called || 2 + 4 * n + rlen > TVM_DEV_MSG_MAX) {
      FUZZ_CHECK(label == -4);
      FUZZ_CHECK(l4_msgtag_words(tag) == 1 && l4_msgtag_items(tag) == 0);
      FUZZ_CHECK(mr_byte(mr, 0) == 0x10 && mr_byte(mr, 1) == 0);
    } else {
      FUZZ_CHECK(label == 0);
      FUZZ_CHECK(mr_byte(mr, 0) == (g_seen.reply[0] | 0x10) && mr_byte(mr, 1) == rlen);
      for (unsigned i = 0; i < rlen; ++i) FUZZ_CHECK(mr_byte(mr, 2 + i) == g_seen.reply[2 + 4 * n + i]);
    }
  } else {
    // Only a request whose items the kernel cannot take fails as a call.
    FUZZ_CHECK(items > 0 && !called);
  }
  if (l4_is_valid_cap(slot)) l4re_util_cap_free_um(slot);
  // Requests carry no capabilities: none the client sent replaced one of
  // the server's own.
  for (int i = 0; i < 3; ++i) FUZZ_CHECK(l4host::task_object(w.server, g_caps[i]) == w.caps[i]);
  return 0;
}
