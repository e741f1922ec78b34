// Hash and random services (see crypto_service.h).
#include "crypto_service.h"

#include <stdlib.h>
#include <string.h>

#include "crypto_platform.h"
#include "l4host/l4.h"
#include "log_msg.h"
#include "vexa_tvm_dev_op.h"

namespace {

constexpr uint32_t kSha1Init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One open session object, owned by the service's list from open until close.
struct Context {
  int32_t handle;
  uint32_t cls, action;
  uint32_t state;  // 0 idle or finished, 1 started, 2 updating
  uint32_t h[8];
  // Message length so far in bits, as the two halves of a 64-bit count.
  uint32_t bits_lo, bits_hi;
  uint8_t block[64];
  // Number of bytes waiting in block, at most 63 between calls, since a full block is compressed
  // at once.
  uint32_t used;
  uint32_t digest_len;
  Context* next;
};

struct ServiceState {
  Context* head;
  int32_t next_handle;
};

ServiceState& svc() {
  return *static_cast<ServiceState*>(l4host_task_local("kxcrypto.service", sizeof(ServiceState)));
}

uint32_t get_le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void put_le32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Returns null for an unknown handle, which open relies on to find a free one.
Context* find(int32_t handle) {
  for (Context* c = svc().head; c; c = c->next)
    if (c->handle == handle) return c;
  return nullptr;
}

bool is_sha1(const Context& c) { return c.cls == 1 && c.action == 0x1001; }
bool is_sha256(const Context& c) { return c.cls == 1 && c.action == 0x1003; }

// Compresses whole blocks on the engine.
bool compress(Context& c, const uint8_t* data, uint32_t len) {
  // The driver updates c.h in place, so successive calls continue the same hash.
  if (is_sha256(c)) {
    if (crypto_platform_sha256(c.h, data, len) == 0) return true;
    kx_console_printf("call crypto_platform_sha256 failed!");
  } else {
    if (crypto_platform_sha1(c.h, data, len) == 0) return true;
    kx_console_printf("call crypto_platform_sha1 failed!");
  }
  return false;
}

// A hash step the engine could not run leaves the context idle: its
// chaining state is lost, so only a new start can follow.
int32_t engine_failed(Context& c) {
  c.state = 0;
  c.used = 0;
  memset(c.block, 0, sizeof c.block);
  return HWC_BAD_STATE;
}

int32_t do_start(Context& c) {
  // The state is not checked, so a start is accepted at any time and drops a hash in progress.
  if (c.cls != 1) return HWC_UNSUPPORTED;
  if (is_sha1(c)) {
    memcpy(c.h, kSha1Init, sizeof kSha1Init);
    c.digest_len = 20;
  } else if (is_sha256(c)) {
    memcpy(c.h, kSha256Init, sizeof kSha256Init);
    c.digest_len = 32;
  } else {
    return HWC_UNSUPPORTED;
  }
  c.bits_lo = c.bits_hi = 0;
  c.used = 0;
  memset(c.block, 0, sizeof c.block);
  c.state = 1;
  return HWC_OK;
}

int32_t do_update(Context& c, uint8_t* record) {
  if (c.state != 1 && c.state != 2) return HWC_BAD_STATE;
  if (c.cls != 1) return HWC_UNSUPPORTED;
  // Tag and length are read once: the client may rewrite the buffer meanwhile.
  const uint32_t tag = get_le32(record), n = get_le32(record + 4);
  // With the 8-byte header taken off, n is at most 32760, which keeps the data inside the shared
  // buffer.
  if (tag != HWC_TAG_DATA || n > HWC_BUFFER_SIZE - 8) return HWC_BAD_TAG;
  const uint8_t* data = record + 8;
  uint32_t lo = c.bits_lo + (n << 3);
  // A sum smaller than before means the low half wrapped. From 0xFFFFFFF8 one more byte gives 0
  // and carries 1 into the high half.
  if (lo < c.bits_lo) ++c.bits_hi;
  c.bits_lo = lo;
  c.bits_hi += n >> 29;
  uint32_t rest = n;
  // Too little for a block is only stored, and an empty update also ends here.
  if (c.used + rest < 64) {
    memcpy(c.block + c.used, data, rest);
    c.used += rest;
    c.state = 2;
    return HWC_OK;
  }
  if (c.used > 0) {
    // With 60 bytes waiting and 200 new ones, 4 complete the block, 192 go to the engine directly
    // and 4 are kept. The test above ensures that there are enough bytes to fill the block.
    uint32_t fill = 64 - c.used;
    memcpy(c.block + c.used, data, fill);
    if (!compress(c, c.block, 64)) return engine_failed(c);
    data += fill;
    rest -= fill;
    c.used = 0;
  }
  uint32_t whole = rest & ~63u;
  if (whole > 0 && !compress(c, data, whole)) return engine_failed(c);
  memcpy(c.block, data + whole, rest - whole);
  c.used = rest - whole;
  c.state = 2;
  return HWC_OK;
}

int32_t do_finish(Context& c, uint8_t* record) {
  if (c.state != 1 && c.state != 2) return HWC_BAD_STATE;
  if (c.cls != 1) return HWC_UNSUPPORTED;
  // At most 63 bytes are waiting, so the padding byte fits.
  c.block[c.used++] = 0x80;
  // The length needs the last 8 bytes of a block. A 55-byte message reaches exactly 56 and fits in
  // one block, while 56 bytes reach 57 and need a second.
  if (c.used > 56) {
    memset(c.block + c.used, 0, 64 - c.used);
    if (!compress(c, c.block, 64)) return engine_failed(c);
    c.used = 0;
  }
  memset(c.block + c.used, 0, 56 - c.used);
  for (int i = 0; i < 4; ++i) {
    // The bit count goes in with its highest byte first, high half before low half.
    c.block[56 + i] = uint8_t(c.bits_hi >> (24 - 8 * i));
    c.block[60 + i] = uint8_t(c.bits_lo >> (24 - 8 * i));
  }
  if (!compress(c, c.block, 64)) return engine_failed(c);
  memset(c.block, 0, sizeof c.block);
  c.used = 0;
  const uint32_t len = is_sha1(c) ? 20 : 32;
  put_le32(record, HWC_TAG_DATA);
  put_le32(record + 4, len);
  for (uint32_t i = 0; i < len / 4; ++i) {
    // Digest bytes are stored from the top of each word down, so 0x67452301 becomes 67 45 23 01 on
    // any host.
    record[8 + 4 * i] = uint8_t(c.h[i] >> 24);
    record[9 + 4 * i] = uint8_t(c.h[i] >> 16);
    record[10 + 4 * i] = uint8_t(c.h[i] >> 8);
    record[11 + 4 * i] = uint8_t(c.h[i]);
  }
  // The context stays open but idle, so another update or finish is refused until a new start.
  c.state = 0;
  return HWC_OK;
}

bool trng_word(uint32_t* w) { return crypto_random_word(w) == 0; }

int32_t do_random(Context& c, uint8_t* record) {
  if (c.cls != 7 || c.action != 0x7004) return HWC_UNSUPPORTED;
  // The request's data length is the number of random bytes wanted. Both fields are read before
  // the reply header overwrites them.
  const uint32_t tag = get_le32(record), n = get_le32(record + 4);
  if (tag != HWC_TAG_LENGTH || n > HWC_BUFFER_SIZE - 8) return HWC_BAD_TAG;
  put_le32(record, HWC_TAG_DATA);
  put_le32(record + 4, n);
  uint8_t* out = record + 8;
  uint32_t w = 0;
  // A request for 10 bytes takes two whole words and then the low 2 bytes of a third.
  for (uint32_t i = 0; i < n / 4; ++i) {
    if (!trng_word(&w)) return HWC_BAD_STATE;
    put_le32(out + 4 * i, w);
  }
  if (n % 4) {
    if (!trng_word(&w)) return HWC_BAD_STATE;
    for (uint32_t i = 0; i < n % 4; ++i) out[(n & ~3u) + i] = uint8_t(w >> (8 * i));
  }
  w = 0;
  return HWC_OK;
}

bool lookup(const char* name, uintptr_t* addr) {
  l4io_device_handle_t dev = 0;
  l4io_resource_t res{};
  if (tvm_io_lookup_device(name, &dev, 0, &res) != 0) {
    kx_console_printf("call tvm_io_lookup_device to get %s device failed!\n", name);
    return false;
  }
  *addr = tvm_io_request_resource_iomem(dev, &res);
  if (*addr == 0) {
    kx_console_printf("call tvm_io_request_resource_iomem to get %s device address failed!\n", name);
    return false;
  }
  return true;
}

int32_t cb_init(void) {
  uintptr_t crypto = 0, power = 0, trng = 0;
  if (!lookup("CRYPTO", &crypto)) return -19;
  if (crypto_platform_init(crypto) != 0) return -1;
  // The driver already holds its DMA buffer at this point, so a missing device must release it.
  if (!lookup("CP_POWER", &power) || !lookup("TRNG", &trng)) {
    crypto_platform_release();
    return -19;
  }
  crypto_platform_set_aux(power, trng);
  return 0;
}

int32_t cb_open(uint32_t cls, uint32_t* action) {
  // A missing action counts as 0, which matches no known pair and is refused.
  uint32_t act = action ? *action : 0;
  bool known = (cls == 1 && (act == 0x1001 || act == 0x1003)) || (cls == 7 && act == 0x7004);
  if (!known) return HWC_UNSUPPORTED;
  auto* c = static_cast<Context*>(calloc(1, sizeof(Context)));
  if (!c) return HWC_NO_MEMORY;
  ServiceState& s = svc();
  // Handles are positive, so callers can tell them from the negative error results. Numbers still
  // held by an open context are skipped.
  do {
    if (++s.next_handle <= 0) s.next_handle = 1;
  } while (find(s.next_handle));
  c->handle = s.next_handle;
  c->cls = cls;
  c->action = act;
  c->next = s.head;
  s.head = c;
  return c->handle;
}

int32_t cb_ioctl(int32_t handle, uint32_t command, uint8_t* record) {
  Context* c = find(handle);
  // The handle is checked before the command, so an unknown handle gives HWC_NO_CONTEXT even with
  // a bad command.
  if (!c) return HWC_NO_CONTEXT;
  if (command < 1 || command > 10) return HWC_UNSUPPORTED;
  switch (command) {
    case 1: return do_start(*c);
    case 2: return do_update(*c, record);
    case 3: return do_finish(*c, record);
    case 10: return do_random(*c, record);
    default: return HWC_UNSUPPORTED;
  }
}

int32_t cb_close(int32_t handle) {
  ServiceState& s = svc();
  // Walks the links and not the nodes, so removing the first context needs no special case.
  for (Context** p = &s.head; *p; p = &(*p)->next) {
    if ((*p)->handle != handle) continue;
    Context* c = *p;
    *p = c->next;
    // The chaining state and buffered message bytes do not outlive the context.
    explicit_bzero(c, sizeof *c);
    free(c);
    return 0;
  }
  return -1;
}

const crypto_cb_func kCallbacks = {cb_init, cb_open, cb_ioctl, cb_close};

}  // namespace

extern "C" {

const crypto_cb_func* g_cb_func = &kCallbacks;

// One word of the true-random generator: enable it, wait a bounded while
// for a word, refuse when its health test failed.
int crypto_random_word(uint32_t* w) {
  uintptr_t base = crypto_platform_trng_base();
  // The base is zero until init has stored the device addresses, and that counts as having no
  // generator.
  if (base == 0 || !w) return -1;
  l4io_write32(base + 0x00, 1);
  for (int i = 0; i < 1000; ++i) {
    uint32_t s = l4io_read32(base + 0x04);
    // Tested before the ready bit, so a word is refused when both bits are set. With neither set,
    // the loop gives up after 1000 reads.
    if (s & 2u) return -1;
    if (s & 1u) {
      *w = l4io_read32(base + 0x08);
      return 0;
    }
  }
  return -1;
}

unsigned crypto_service_contexts(void) {
  unsigned n = 0;
  for (Context* c = svc().head; c; c = c->next) ++n;
  return n;
}

}  // extern "C"
