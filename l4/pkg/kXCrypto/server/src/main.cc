// Crypto server: the session layer of TZ_crypto over the service callbacks.
#include <string.h>

#include <cstdlib>

#include "crypto_service.h"
#include "ipc_frame.h"
#include "kx_msg.h"
#include "kxcrypto_server.h"
#include "l4host/l4.h"
#include "log_msg.h"

// Serves clients over one IPC gate: each open pairs a callback session with a freshly allocated
// buffer that the client also maps, and hands back a handle naming the pair. Later requests pass
// that handle, which is looked up in a task-local linked list to find the callback's own handle
// and the buffer. Control runs from the wait loop through dispatch to a handler, and the loop
// sends the reply. Nothing locks the list, because one thread runs the loop and the handlers.
#define CRY_LOGD(fmt, ...) \
  log_msg(2, 2, "[D][%s:%d/%s]" fmt, "main", __LINE__, __func__, ##__VA_ARGS__)
#define CRY_LOGE(fmt, ...) \
  log_msg(2, 5, "[E][%s:%d/%s]" fmt, "main", __LINE__, __func__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kBufferSize = HWC_BUFFER_SIZE;
// The map item giving the client the buffer's dataspace: read and write
// rights, never the delete right.
constexpr uint32_t kMapControl = 0xE8;
constexpr unsigned kClientRights = L4_CAP_RIGHT_R | L4_CAP_RIGHT_W;

struct crypto_session {
  int32_t cb_handle;
  uint32_t handle;
  uint8_t* buffer;
  l4_cap_idx_t ds;
  crypto_session* next;
};

struct SessionList {
  crypto_session* head;
  uint32_t fallback;
};

SessionList& sessions() {
  return *static_cast<SessionList*>(l4host_task_local("kxcrypto.sessions", sizeof(SessionList)));
}

// Returns nullptr for an unknown handle, including 0, which new_handle never issues.
crypto_session* find(uint32_t handle) {
  for (crypto_session* s = sessions().head; s; s = s->next)
    if (s->handle == handle) return s;
  return nullptr;
}

// A handle a client cannot derive from its own: 31 bits of the true-random
// generator, non-zero and unique among the open sessions.  Without the
// generator, a counter scrambled by an invertible mix keeps them unique.
uint32_t trng_bits() {
  uint32_t w = 0;
  return crypto_random_word(&w) == 0 ? w : 0;
}

// Masking keeps 31 bits, so a random word of 0x80000005 gives handle 5. Zero means the generator
// failed or those bits were all clear, and then the counter supplies the value. The mask also
// drops a bit from the mixed counter, so the search of open sessions is still needed to reject a
// duplicate.
uint32_t new_handle() {
  for (;;) {
    uint32_t h = trng_bits() & 0x7FFFFFFFu;
    if (h == 0) {
      uint32_t x = ++sessions().fallback;
      x ^= x >> 16;
      x *= 0x7FEB352Du;
      x ^= x >> 15;
      x *= 0x846CA68Bu;
      x ^= x >> 16;
      h = x & 0x7FFFFFFFu;
    }
    if (h != 0 && !find(h)) return h;
  }
}

class TZ_crypto_server : public L4::Server_object {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& f) override;

 private:
  long open(kx::IpcFrame& f);
  long ioctl(kx::IpcFrame& f);
  long close(kx::IpcFrame& f);
};

long TZ_crypto_server::dispatch(uintptr_t, kx::IpcFrame& f) {
  uint32_t op = 0;
  f.get_u32(&op);
  switch (op) {
    case 1: return open(f);
    case 2: return ioctl(f);
    case 3: return close(f);
    default:
      CRY_LOGD("call dispatch failed !!!");
      f.reset_reply();
      return -38;
  }
}

// Failures of the callback or of memory travel as a negative code inside the reply while the
// return value stays 0. Only an unknown opcode or handle gives -38 with nothing in the frame.
long TZ_crypto_server::open(kx::IpcFrame& f) {
  uint32_t cls = 0, act = 0;
  f.get_u32(&cls);
  f.get_u32(&act);
  CRY_LOGD("__OPEN : cls=0x%X act=0x%X !!!", cls, act);
  int32_t cb = g_cb_func->open(cls, &act);
  if (cb < 0) {
    CRY_LOGD("call g_cb_func->open failed !!!");
    f.reset_reply();
    f.put_i32(cb);
    return 0;
  }
  auto* s = static_cast<crypto_session*>(calloc(1, sizeof(crypto_session)));
  l4_cap_idx_t ds = s ? l4re_util_cap_alloc() : L4_INVALID_CAP;
  void* at = nullptr;
  bool ok = s && l4_is_valid_cap(ds);
  bool allocated = ok && l4re_ma_alloc(kBufferSize, ds, 0) == 0;
  // A failed attach clears the address, so the single test below covers both a missing dataspace
  // and a missing mapping.
  if (allocated && l4re_rm_attach(&at, kBufferSize, L4RE_RM_SEARCH_ADDR, ds, 0, 12) != 0) at = nullptr;
  if (!allocated || at == nullptr) {
    // No buffer: the callback session goes again and the client is told.
    if (allocated) l4re_ma_free(ds);
    if (l4_is_valid_cap(ds)) l4re_util_cap_free_um(ds);
    free(s);
    g_cb_func->close(cb);
    f.reset_reply();
    f.put_i32(HWC_NO_MEMORY);
    return 0;
  }
  // The session is linked only once its buffer is mapped, so any session that find returns has a
  // usable buffer.
  s->cb_handle = cb;
  s->handle = new_handle();
  s->buffer = static_cast<uint8_t*>(at);
  s->ds = ds;
  s->next = sessions().head;
  sessions().head = s;
  CRY_LOGD("__OPEN : sid=%d session=%d!!!", cb, int(s->handle));
  f.reset_reply();
  f.put_u32(s->handle);
  f.put_item(kMapControl, l4_obj_fpage(ds, 0, kClientRights));
  return 0;
}

long TZ_crypto_server::ioctl(kx::IpcFrame& f) {
  uint32_t handle = 0, cmd = 0;
  f.get_u32(&handle);
  f.get_u32(&cmd);
  CRY_LOGD("__IOCTL: session=%d!!!", int(handle));
  crypto_session* s = find(handle);
  if (!s) {
    CRY_LOGD("call dispatch failed !!!");
    f.reset_reply();
    return -38;
  }
  // The callback works directly in the shared buffer, so bulk data never passes through the
  // message; only the command and the result do.
  int32_t r = g_cb_func->ioctl(s->cb_handle, cmd, s->buffer);
  if (r < 0)
    CRY_LOGD("call g_cb_func->ioctl failed !!!");
  else
    CRY_LOGD("__IOCTL : r=%d!!!", r);
  f.reset_reply();
  f.put_i32(r);
  return 0;
}

long TZ_crypto_server::close(kx::IpcFrame& f) {
  uint32_t handle = 0;
  f.get_u32(&handle);
  CRY_LOGD("__CLOSE: session=%d!!!", int(handle));
  crypto_session* s = find(handle);
  if (!s) {
    CRY_LOGD("call dispatch failed !!!");
    f.reset_reply();
    return -38;
  }
  int32_t r = g_cb_func->close(s->cb_handle);
  // When the callback refuses to close, the session stays listed with its buffer and the client
  // may send the close again with the same handle.
  if (r < 0) {
    CRY_LOGD("call g_cb_func->close failed !!!");
  } else {
    l4re_rm_detach(s->buffer);
    l4re_ma_free(s->ds);
    l4re_util_cap_free_um(s->ds);
    // Walking the link pointers rather than the nodes lets the head and a middle entry be unlinked
    // by the same assignment.
    for (crypto_session** p = &sessions().head; *p; p = &(*p)->next) {
      if (*p == s) {
        *p = s->next;
        break;
      }
    }
    free(s);
  }
  f.reset_reply();
  f.put_i32(r);
  return 0;
}

}  // namespace

extern "C" int kxcrypto_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  CRY_LOGD("kXCrypto server start !!!");
  if (!g_cb_func || !g_cb_func->init || g_cb_func->init() < 0) {
    CRY_LOGE("kXCrypto server start failed !!!");
    return -1;
  }
  sessions().head = nullptr;
  // The object's address becomes the gate label, so it must outlive the loop; it can sit on this
  // stack because the loop never ends.
  TZ_crypto_server server;
  l4_cap_idx_t gate = l4re_env_get_cap("TZ_crypto");
  if (l4_is_valid_cap(gate))
    l4_ipc_gate_bind_thread(gate, l4re_thread_self(), reinterpret_cast<uintptr_t>(&server));
  send_msg_2_reeagent(1, nullptr);

  uintptr_t label = 0;
  l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
  for (;;) {
    if (l4_msgtag_has_error(tag)) {
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    kx::IpcFrame frame(l4_utcb_mr(), tag);
    long r;
    // The low two bits of a received label carry the sender's rights on the gate, so they are
    // masked off: an object at 0x1000 also matches label 0x1003.
    if ((label & ~uintptr_t{3}) != reinterpret_cast<uintptr_t>(&server)) {
      r = -2;
    } else {
      r = server.dispatch(label, frame);
    }
    // A result of -1000 means no reply is sent, so the loop goes straight back to waiting.
    if (r == -1000) {
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    // The zero send timeout drops the reply if the client is not ready to receive, so one client
    // cannot stall the server.
    tag = l4_ipc_reply_and_wait(frame.reply_tag(r), &label, L4_IPC_SEND_TIMEOUT_0);
  }
  return 0;
}

namespace kxcrypto {

l4host::ProgramImage image() {
  l4host::ProgramImage img;
  img.name = "kXCrypto";
  img.entry = kxcrypto_main;
  img.caps = {"TZ_crypto", "TZ_msg"};
  return img;
}

unsigned open_sessions() {
  unsigned n = 0;
  for (crypto_session* s = sessions().head; s; s = s->next) ++n;
  return n;
}

}  // namespace kxcrypto
