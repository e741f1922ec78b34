// TZ_crypto requests and shared-buffer records in any order and content,
// sent to a running crypto server.  Whatever the input: no sanitizer report,
// nothing outside the 32 KB buffers touched, every session the input opened
// closable, and afterwards a new session still hashes correctly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kx_pf_cp_hwc.h"
#include "kxcrypto_host.h"
#include "l4host/host.h"
#include "sochost/crypto_devices.h"

namespace {

// One session the server has granted. The entry owns both the capability slot and the mapping of
// the 0x8000-byte buffer until drop() releases them.
struct Session {
  uint32_t handle;
  l4_cap_idx_t ds;
  uint8_t* buffer;
};

struct World {
  kxcrypto::Running server;
  l4host::Task* client = nullptr;
};

// The server and the client task are made on the first input and kept for the life of the process,
// so server state carries over from one input to the next. That is why run() must close every
// session it opened.
World& world() {
  static World* w = [] {
    auto* w = new World;
    l4host::set_console_fd(2);
    sochost::add_crypto_devices(true, 42);
    w->server = kxcrypto::start();
    if (!w->server.serving) abort();
    w->client = l4host::task_create("fuzz-client");
    kxcrypto::connect(w->server, w->client);
    return w;
  }();
  return *w;
}

// Reads past the end give 0, so a step cut short by the end of the input still runs, with zeros
// for its missing arguments.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return n_ == 0; }
  uint8_t u8() {
    if (!n_) return 0;
    --n_;
    return *d_++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

struct Answer {
  long label;
  unsigned items;
  uint32_t w0;
  l4_cap_idx_t slot;
};

// The caller takes over the returned slot and has to free it or keep it on every path. A failed
// IPC becomes label -2000, so it can't pass for a success, which is label 0.
Answer call(const std::vector<uint32_t>& words) {
  uint32_t* mr = l4_utcb_mr();
  for (size_t i = 0; i < words.size(); ++i) mr[i] = words[i];
  l4_cap_idx_t slot = l4re_util_cap_alloc();
  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  br[1] = (slot & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  br[2] = 0;
  l4_cap_idx_t gate = l4re_env_get_cap("TZ_crypto");
  l4_msgtag_t t = l4_ipc_call(gate, l4_msgtag(0, unsigned(words.size()), 0, 0), L4_IPC_NEVER);
  Answer a{l4_msgtag_has_error(t) ? -2000 : l4_msgtag_label(t), l4_msgtag_items(t), mr[0], slot};
  return a;
}

// Takes over the answer's slot: a success with exactly one item becomes an open session, and in
// every other case the slot is freed here.
void track(std::vector<Session>& open, const Answer& a) {
  if (a.label == 0 && a.items == 1) {
    void* at = nullptr;
    if (l4re_rm_attach(&at, 0x8000, L4RE_RM_SEARCH_ADDR, a.slot, 0, 12) != 0) abort();
    open.push_back({a.w0, a.slot, static_cast<uint8_t*>(at)});
  } else {
    l4re_util_cap_free(a.slot);
  }
}

// Call this only once the server has confirmed the close. Later entries move down by one, so
// indices past i are stale afterwards.
void drop(std::vector<Session>& open, size_t i) {
  l4re_rm_detach(open[i].buffer);
  l4re_util_cap_free_um(open[i].ds);
  open.erase(open.begin() + long(i));
}

void run(Input in) {
  std::vector<Session> open;
  int steps = 0;
  while (!in.empty() && steps++ < 64) {
    uint8_t c = in.u8();
    switch (c % 5) {
      case 0: {  // OPEN
        uint32_t cls = in.u32(), act = in.u32();
        // The top bit swaps random arguments for fixed pairs: c = 0xA0 gives 1 and 0x1001, c =
        // 0xC3 gives 7 and 0x7004. The eight argument bytes are consumed either way.
        if (c & 0x80) {
          cls = (c & 0x40) ? 7 : 1;
          act = (c & 0x40) ? 0x7004 : ((c & 0x20) ? 0x1001 : 0x1003);
        }
        track(open, call({1, cls, act}));
        break;
      }
      case 1: {  // IOCTL on one of the open sessions, or on a raw handle
        uint8_t k = in.u8();
        // With three sessions open, k = 5 picks index 2.
        uint32_t h = open.empty() || (k & 0x80) ? in.u32() : open[k % open.size()].handle;
        Answer a = call({2, h, uint32_t(in.u8() % 12)});
        l4re_util_cap_free(a.slot);
        break;
      }
      case 2: {  // CLOSE
        if (open.empty()) break;
        size_t i = in.u8() % open.size();
        Answer a = call({3, open[i].handle});
        l4re_util_cap_free(a.slot);
        if (a.label != 0) abort();  // an open session is known to the server
        // A non-zero first word leaves the session in the list, to be closed again later.
        if (a.w0 == 0) drop(open, i);
        break;
      }
      case 3: {  // write into a session's shared buffer
        if (open.empty()) break;
        Session& s = open[in.u8() % open.size()];
        uint32_t off = (uint32_t(in.u8()) | uint32_t(in.u8()) << 8) % 0x8000;
        uint32_t len = in.u8();
        // The header always goes to the start of the buffer; off and len are read but not used.
        if (c & 0x40) {  // a record header
          uint32_t tag = (c & 0x20) ? 0x201 : 0x101;
          uint32_t n = in.u32();
          // Keeps n within 0 to 0x800F, so lengths just below and just past the buffer size come
          // up often.
          if (c & 0x10) n %= 0x8010;
          std::memcpy(s.buffer, &tag, 4);
          std::memcpy(s.buffer + 4, &n, 4);
          break;
        }
        // Stops at the buffer's end before taking another input byte: off 0x7FF0 with len 0xFF
        // writes 16 bytes, and the rest of the input serves the next steps.
        for (uint32_t i = 0; i < len && off + i < 0x8000; ++i) s.buffer[off + i] = in.u8();
        break;
      }
      default: {  // a raw request of up to four words
        std::vector<uint32_t> w(in.u8() % 5);
        for (auto& x : w) x = in.u32();
        // Random words can form a valid open request, so the answer may carry a session that needs
        // tracking.
        track(open, call(w));
        break;
      }
    }
  }
  while (!open.empty()) {
    Answer a = call({3, open.back().handle});
    l4re_util_cap_free(a.slot);
    if (a.label != 0 || a.w0 != 0) abort();
    drop(open, open.size() - 1);
  }
  // A new session still hashes "abc" correctly.
  static const uint8_t kAbc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                   0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                   0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  kx_pf_cp_hwc_context* ctx = nullptr;
  if (kx_pf_cp_hwc_open(&ctx, 1, 0x1003) != 0) abort();
  uint8_t out[32];
  uint32_t len = sizeof out;
  if (kx_pf_cp_hwc_md_starts(ctx) != 0 || kx_pf_cp_hwc_md_update(ctx, (const uint8_t*)"abc", 3) != 0 ||
      kx_pf_cp_hwc_md_finish(ctx, out, &len) != 0 || len != 32 || std::memcmp(out, kAbc, 32) != 0)
    abort();
  if (kx_pf_cp_hwc_close(ctx) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  // call() uses the calling thread's message registers and named capabilities, so the thread has
  // to act as the client before run() starts.
  l4host::ThreadScope scope(w.client);
  run(Input(data, size));
  return 0;
}
