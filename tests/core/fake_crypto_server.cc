// A small TZ_crypto server for the crypto client's tests (see the header).

#include "fake_crypto_server.h"

#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace coretest {

namespace {

// A record's 8-byte header leaves 0x7FF8 (32760) bytes for data.
constexpr uint32_t kBufferSize = 0x8000;
constexpr uint32_t kUnsupported = 0xFFFF21FF;
constexpr uint32_t kBadRecord = 0xFFFF21FE;

// Reading single bytes works at any alignment and on any host byte order. Each is widened to
// unsigned first, so the shift by 24 cannot overflow a signed int.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Digests over SHA-256 and deterministic random bytes.
uint32_t default_engine(Session& s, uint32_t cmd) {
  uint8_t* b = s.buffer;
  // Command 1 empties the collected input, 2 appends one 0x201 record to it, and 3 answers with
  // the digest of everything collected. Finishing does not clear the input; only the next command
  // 1 does.
  if (s.cls == 1) {
    if (cmd == 1) {
      s.digest_input.clear();
      return 0;
    }
    if (cmd == 2) {
      if (get_le32(b) != 0x201) return kBadRecord;
      uint32_t len = get_le32(b + 4);
      // Eight is taken from the constant and not added to `len`, because a length near 0xFFFFFFFF
      // would wrap around and pass.
      if (len > kBufferSize - 8) return kBadRecord;
      s.digest_input.insert(s.digest_input.end(), b + 8, b + 8 + len);
      return 0;
    }
    if (cmd == 3) {
      put_le32(b, 0x201);
      put_le32(b + 4, 32);
      SHA256(s.digest_input.data(), s.digest_input.size(), b + 8);
      return 0;
    }
    return kUnsupported;
  }
  if (s.cls == 7 && cmd == 10) {
    if (get_le32(b) != 0x101) return kBadRecord;
    uint32_t n = get_le32(b + 4);
    if (n > kBufferSize - 8) return kBadRecord;
    // The reply overwrites the request at offset 0, so `n` had to be read before this.
    put_le32(b, 0x201);
    put_le32(b + 4, n);
    // Gives 7, 20, 33 and so on, cut to a byte; the client tests compute the same values to check
    // what arrives.
    for (uint32_t i = 0; i < n; ++i) b[8 + i] = uint8_t(i * 13 + 7);
    return 0;
  }
  return kUnsupported;
}

}  // namespace

// Shared between the FakeCryptoServer object and its server thread, so it lives until both have
// let go. `lock` guards the fields, as test and server run on different threads.
struct FakeCryptoServer::State {
  mutable std::mutex lock;
  Engine engine = default_engine;
  std::map<uint32_t, Session> sessions;
  std::map<uint32_t, l4_cap_idx_t> ds_of;
  uint32_t next_handle = 1;
  // A one-shot setting, like ioctl_label: the next matching request uses it up, and 0 means
  // nothing is set.
  uint32_t close_word = 0;
  long ioctl_label = 0;
  unsigned ioctls = 0;
  uint32_t last_command = 0;
};

namespace {

// Handles one request whose operation is in the first message word. The same registers carry the
// reply, so arguments are read before results are stored. A request with too few words or an
// unknown operation gets label -38.
l4_msgtag_t serve_one(FakeCryptoServer::State& st, l4_msgtag_t req) {
  uint32_t* mr = l4_utcb_mr();
  unsigned words = l4_msgtag_words(req);
  uint32_t op = words > 0 ? mr[0] : 0;
  std::unique_lock<std::mutex> g(st.lock);
  if (op == 1 && words >= 3) {
    uint32_t cls = mr[1], act = mr[2];
    bool served = (cls == 1 && (act == 0x1001 || act == 0x1003)) || (cls == 7 && act == 0x7004);
    if (!served) {
      mr[0] = kUnsupported;
      return l4_msgtag(0, 1, 0, 0);
    }
    // The server attaches the buffer at its first command, so that an
    // attach fault injected by a test hits the client's attach.
    l4_cap_idx_t ds = l4re_util_cap_alloc();
    if (l4re_ma_alloc(kBufferSize, ds, 0) < 0) {
      mr[0] = 0xFFFF21FD;
      return l4_msgtag(0, 1, 0, 0);
    }
    uint32_t h = st.next_handle++;
    st.sessions[h] = Session{h, cls, act, nullptr, {}};
    st.ds_of[h] = ds;
    mr[0] = h;
    // The capability travels as a two-word map item after the one plain word, which is why the tag
    // below counts one word and one item.
    mr[1] = L4_ITEM_MAP;
    mr[2] = l4_obj_fpage(ds, 0, L4_CAP_RIGHTS_ALL);
    return l4_msgtag(0, 1, 1, 0);
  }
  if (op == 2 && words >= 3) {
    auto it = st.sessions.find(mr[1]);
    if (it == st.sessions.end()) return l4_msgtag(-38, 0, 0, 0);
    // Counted before a planned refusal is looked at, so refused ioctls also show in ioctls() and
    // last_command().
    ++st.ioctls;
    st.last_command = mr[2];
    if (st.ioctl_label != 0) {
      long label = st.ioctl_label;
      st.ioctl_label = 0;
      return l4_msgtag(label, 0, 0, 0);
    }
    // Copied under the lock, so that set_engine() can replace the hook while this call still runs.
    FakeCryptoServer::Engine engine = st.engine;
    Session& s = it->second;
    uint32_t cmd = mr[2];
    if (s.buffer == nullptr) {
      void* at = nullptr;
      if (l4re_rm_attach(&at, kBufferSize, L4RE_RM_SEARCH_ADDR, st.ds_of[s.handle], 0, 12) < 0) {
        mr[0] = 0xFFFF21FD;
        return l4_msgtag(0, 1, 0, 0);
      }
      s.buffer = static_cast<uint8_t*>(at);
    }
    // The engine is the test's code and may call methods of the server that take this same
    // non-recursive mutex. The reference `s` stays valid: map nodes do not move, and sessions are
    // erased only on this thread.
    g.unlock();
    uint32_t result = engine(s, cmd);
    mr[0] = result;
    return l4_msgtag(0, 1, 0, 0);
  }
  if (op == 3 && words >= 2) {
    auto it = st.sessions.find(mr[1]);
    if (it == st.sessions.end()) return l4_msgtag(-38, 0, 0, 0);
    // A planned failure returns before anything is released, so the session stays open on the
    // server's side.
    if (st.close_word != 0) {
      mr[0] = st.close_word;
      st.close_word = 0;
      return l4_msgtag(0, 1, 0, 0);
    }
    // The buffer is attached by the first command, so a session closed without one has nothing to
    // detach.
    if (it->second.buffer != nullptr) l4re_rm_detach(it->second.buffer);
    l4_cap_idx_t ds = st.ds_of[it->first];
    l4re_ma_free(ds);
    l4re_util_cap_free_um(ds);
    st.ds_of.erase(it->first);
    st.sessions.erase(it);
    return l4_msgtag(0, 0, 0, 0);
  }
  return l4_msgtag(-38, 0, 0, 0);
}

}  // namespace

FakeCryptoServer::FakeCryptoServer() : state_(std::make_shared<State>()) {
  task_ = l4host::task_create("kXCrypto");
  gate_ = l4host::gate_create();
  l4_cap_idx_t sel = l4host::task_map_object(task_, gate_);
  std::shared_ptr<State> st = state_;
  // The thread captures the shared state and not `this`, so it does not depend on the lifetime of
  // the FakeCryptoServer object.
  l4host::thread_start(
      task_,
      [st, sel] {
        l4_ipc_gate_bind_thread(sel, l4re_thread_self(), 0x40);
        uintptr_t label = 0;
        l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
        for (;;) {
          // After a failed receive there is no request to answer, so the loop goes back to a plain
          // wait.
          if (l4_msgtag_has_error(tag)) {
            tag = l4_ipc_wait(&label, L4_IPC_NEVER);
            continue;
          }
          // With a send timeout of zero, a client that is not ready for its answer cannot hold up
          // the server.
          tag = l4_ipc_reply_and_wait(serve_one(*st, tag), &label, L4_IPC_SEND_TIMEOUT_0);
        }
      },
      "TZ_crypto");
  // Holds the constructor back until the gate is being served, so a client can call as soon as the
  // object exists.
  if (!l4host::wait_until_receiving(task_, sel))
    throw std::runtime_error("crypto test server did not start");
}

void FakeCryptoServer::connect(l4host::Task* client) const {
  l4host::task_add_initial_cap(client, "TZ_crypto", gate_);
}

void FakeCryptoServer::set_engine(Engine e) {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->engine = std::move(e);
}

// Passing 0 sets nothing, and the next close then releases the session as usual.
void FakeCryptoServer::fail_next_close(uint32_t word) {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->close_word = word;
}

void FakeCryptoServer::refuse_next_ioctl(long label) {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->ioctl_label = label;
}

unsigned FakeCryptoServer::open_sessions() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return unsigned(state_->sessions.size());
}

unsigned FakeCryptoServer::ioctls() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->ioctls;
}

uint32_t FakeCryptoServer::last_command() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->last_command;
}

}  // namespace coretest
