// The platform's crypto calls on OpenSSL's libcrypto: HMAC-SHA256 contexts and
// random bytes, with failure injection and fixed random bytes for tests.
#include <errno.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <vector>

#include "kx_pf_cp.h"
#include "teehost/tee_host.h"

namespace teehost {
namespace {

// Runs HMAC-SHA256 and random-byte requests for callers that hold integer handles. Opening puts a
// context in a shared map and returns its key; for a MAC, start, update and finish must then
// follow in that order, and close frees the context. One mutex guards the map, the failure
// counters and the fixed random pattern and is held through each call, so contexts do not run in
// parallel. The extern "C" calls check for an injected failure before they look at their
// arguments.
constexpr uint32_t kMacLen = 32;
constexpr size_t kCalls = 6;

struct Context {
  bool mac = false;        // an HMAC context, else a random one
  // Owned by the map entry. The struct has no destructor, so copying it into the map frees
  // nothing, but release() must run before an entry is erased.
  EVP_MAC_CTX* hmac = nullptr;
  bool started = false;
};

struct PendingFailure {
  unsigned countdown = 0;  // 0: none
  int result = 0;
};

std::mutex g_lock;
std::map<kx_pf_cp_ctx_t, Context> g_contexts;
kx_pf_cp_ctx_t g_next = 1;
PendingFailure g_failures[kCalls];
std::vector<uint8_t> g_pattern;

// Whether this call of `call` is the one a test chose to fail.
bool injected(CpCall call, int* result) {
  // Called with g_lock held. With nth 3 the countdown goes 3, 2, 1 and the third call fails; it
  // then rests at 0, so later calls run normally.
  PendingFailure& f = g_failures[size_t(call)];
  if (f.countdown == 0) return false;
  if (--f.countdown != 0) return false;
  *result = f.result;
  return true;
}

void release(Context& c) {
  EVP_MAC_CTX_free(c.hmac);
  c.hmac = nullptr;
}

Context* find(kx_pf_cp_ctx_t ctx) {
  auto it = g_contexts.find(ctx);
  return it == g_contexts.end() ? nullptr : &it->second;
}

int fill_random(void* data, uint32_t len) {
  auto* p = static_cast<uint8_t*>(data);
  if (!g_pattern.empty()) {
    // The pattern restarts at its first byte on each request: {1, 2, 3} with len 5 gives 1, 2, 3,
    // 1, 2.
    for (uint32_t i = 0; i < len; ++i) p[i] = g_pattern[i % g_pattern.size()];
    return 0;
  }
  // RAND_bytes takes an int count.
  while (len > 0) {
    int n = len > 0x40000000u ? 0x40000000 : int(len);
    if (RAND_bytes(p, n) != 1) return -EIO;
    p += n;
    len -= uint32_t(n);
  }
  return 0;
}

}  // namespace

void cp_fail_call(CpCall call, unsigned nth, int result) {
  std::lock_guard<std::mutex> l(g_lock);
  // A result of 0 or above is no failure, so it disarms the call instead of arming it.
  g_failures[size_t(call)] = PendingFailure{result < 0 ? nth : 0, result};
}

void cp_fix_random(const std::vector<uint8_t>& pattern) {
  std::lock_guard<std::mutex> l(g_lock);
  g_pattern = pattern;
}

size_t cp_open_contexts() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_contexts.size();
}

void cp_reset() {
  std::lock_guard<std::mutex> l(g_lock);
  // g_next is left alone, so a handle kept from before the reset does not name the next context
  // opened.
  for (auto& [h, c] : g_contexts) release(c);
  g_contexts.clear();
  for (auto& f : g_failures) f = PendingFailure{};
  g_pattern.clear();
}

}  // namespace teehost

using namespace teehost;

extern "C" int kx_pf_cp_open(kx_pf_cp_ctx_t* ctx, uint32_t cls, uint32_t action,
                             uint32_t mac_len) {
  std::lock_guard<std::mutex> l(g_lock);
  int r;
  if (injected(CpCall::Open, &r)) return r;
  if (!ctx) return -EINVAL;
  Context c;
  if (cls == KX_PF_CP_CLASS_MAC && action == KX_PF_CP_HMAC_SHA256) {
    if (mac_len != kMacLen) return -EINVAL;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return -ENOSYS;
    c.mac = true;
    c.hmac = EVP_MAC_CTX_new(mac);
    // The new context keeps its own reference to the algorithm, so the fetched one can go here
    // whether or not the allocation worked.
    EVP_MAC_free(mac);
    if (!c.hmac) return -ENOMEM;
  } else if (cls == KX_PF_CP_CLASS_RANDOM && action == KX_PF_CP_RANDOM) {
    c.mac = false;
  } else {
    return -EINVAL;
  }
  // Handles are never 0 and not reused while open.
  while (g_next == 0 || g_contexts.count(g_next)) ++g_next;
  kx_pf_cp_ctx_t h = g_next++;
  g_contexts[h] = c;
  *ctx = h;
  return 0;
}

extern "C" int kx_pf_cp_mc_start(kx_pf_cp_ctx_t ctx, const void* key, uint32_t key_len,
                                 const void* iv, uint32_t iv_len) {
  (void)iv;
  (void)iv_len;
  std::lock_guard<std::mutex> l(g_lock);
  int r;
  if (injected(CpCall::McStart, &r)) return r;
  Context* c = find(ctx);
  if (!c || !c->mac) return -EBADF;
  if (!key && key_len) return -EINVAL;
  static const unsigned char kNoKey[1] = {0};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // Cleared first, so a failed restart leaves the context refusing update and finish until a start
  // succeeds.
  c->started = false;
  // A null key would mean "the previous key" to OpenSSL; an empty key is a
  // key of no bytes.
  const auto* k = key_len ? static_cast<const unsigned char*>(key) : kNoKey;
  if (EVP_MAC_init(c->hmac, k, key_len, params) != 1) return -EIO;
  c->started = true;
  return 0;
}

extern "C" int kx_pf_cp_mc_update(kx_pf_cp_ctx_t ctx, const void* data, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
  int r;
  if (injected(CpCall::McUpdate, &r)) return r;
  Context* c = find(ctx);
  if (!c || !c->mac) return -EBADF;
  if (!c->started) return -EPERM;
  if (!data && len) return -EINVAL;
  if (len && EVP_MAC_update(c->hmac, static_cast<const unsigned char*>(data), len) != 1)
    return -EIO;
  return 0;
}

extern "C" int kx_pf_cp_mc_finish(kx_pf_cp_ctx_t ctx, void* mac, uint32_t* mac_len) {
  std::lock_guard<std::mutex> l(g_lock);
  int r;
  if (injected(CpCall::McFinish, &r)) return r;
  Context* c = find(ctx);
  if (!c || !c->mac) return -EBADF;
  if (!c->started) return -EPERM;
  // *mac_len is the buffer's room on entry and 32 on success. A refusal here leaves the
  // computation running, so the caller can retry with a larger buffer.
  if (!mac || !mac_len || *mac_len < kMacLen) return -EINVAL;
  size_t out = 0;
  c->started = false;
  if (EVP_MAC_final(c->hmac, static_cast<unsigned char*>(mac), &out, kMacLen) != 1 ||
      out != kMacLen)
    return -EIO;
  *mac_len = kMacLen;
  return 0;
}

extern "C" int kx_pf_cp_rd_random(kx_pf_cp_ctx_t ctx, void* data, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
  int r;
  if (injected(CpCall::RdRandom, &r)) return r;
  // Handle 0 draws random bytes without an open context; any other handle must be an open random
  // one.
  if (ctx != 0) {
    Context* c = find(ctx);
    if (!c || c->mac) return -EBADF;
  }
  if (!data && len) return -EINVAL;
  return fill_random(data, len);
}

extern "C" int kx_pf_cp_close(kx_pf_cp_ctx_t ctx) {
  std::lock_guard<std::mutex> l(g_lock);
  int r = 0;
  // An injected failure changes just the result: an open context is still freed and erased.
  bool failed = injected(CpCall::Close, &r);
  auto it = g_contexts.find(ctx);
  if (it == g_contexts.end()) return failed ? r : -EBADF;
  release(it->second);
  g_contexts.erase(it);
  return failed ? r : 0;
}
