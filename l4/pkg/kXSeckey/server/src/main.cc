// Core daemon: derives the device keys from the boot parameters and hands
// out keys and device facts on the gates TZ_key and TZ_devinf.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "ipc_frame.h"
#include "kx_pf_mm.h"
#include "kxcrypto/corelib.h"
#include "kxcrypto/sha256.h"
#include "l4host/l4.h"
#include "log_msg.h"
#include "orvald.h"
#include "orvald_constants.h"

#define KEY_LOGD(fmt, ...) \
  log_msg(2, 2, "[D][%s:%d/%s]" fmt, "main", __LINE__, __func__, ##__VA_ARGS__)
#define KEY_LOGE(fmt, ...) \
  log_msg(2, 5, "[E][%s:%d/%s]" fmt, "main", __LINE__, __func__, ##__VA_ARGS__)

namespace {

// ---- Boot-parameter region ------------------------------------------------
constexpr uint32_t kBootMagic = 0x434D4254;  // "TBMC"
constexpr uint32_t kOffBootMagic = 0x100;
constexpr uint32_t kOffBootFlags = 0x100 + 0xEC;
constexpr uint32_t kOffChipCode = 0x100 + 0xF4;
constexpr uint32_t kOffKeyBlock = 0x200;
constexpr uint32_t kRegionSize = 0x248;  // the region ends with the key block
constexpr uint32_t kMapFlags = 5;

// Key block words (from 0x200): 0 magic, 1 kept, 2-9 boot key value, 10-13
// seed, 14-15 device id, 16-17 two further words.
constexpr uint32_t kKeyRecordHead = 14 * 4;
constexpr uint32_t kOffBootKey = 2 * 4;
constexpr uint32_t kOffSeed = 10 * 4;
constexpr uint32_t kSeedSize = 16;
constexpr uint32_t kDeviceRecordSize = 8 * 4;  // words 10-17
constexpr uint32_t kOffDeviceIdInDevice = 4 * 4;  // words 14-15
constexpr uint32_t kKeySize = 32;
constexpr uint32_t kModulusSize = 256;
constexpr uint32_t kExponent = 65537;

// ---- Shared pages --------------------------------------------------------------
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kMaxPages = 256;

struct PageSlot {
  uint16_t generation;
  bool used;
  bool attached;
  uint8_t* addr;
  l4_cap_idx_t ds;
};

// What the daemon keeps: the key and device records and its shared pages.
// It lives in the task's own storage, so every daemon task has its own.
struct KeyState {
  // Key record.
  uint8_t key_head[kKeyRecordHead];  // key block words 0-13
  uint8_t root_key[kKeySize];
  uint8_t derived[8][kKeySize];
  uint8_t modulus[kModulusSize];
  uint32_t exponent;
  uint8_t flag_record[32];
  // Device record: key block words 10-17.
  uint8_t device[kDeviceRecordSize];
  // Facts of the boot-parameter block, copied so that the block's mapping
  // can go once the records are built.
  uint64_t boot_flags;
  uint32_t chip_code;
  // Set once opcode 1 has succeeded; read by the device-information thread.
  std::atomic<uint32_t> initialised;

  pthread_mutex_t pages_lock;
  PageSlot pages[kMaxPages];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);

KeyState* key_state() {
  return static_cast<KeyState*>(l4host_task_local("orvald", sizeof(KeyState)));
}

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

const uint8_t kProcessName[] = {'o', 'r', 'v', 'a', 'l', 'd'};
const char* const kKeyLabels[8] = ORVALD_KEY_LABELS;
const uint8_t kModulus[kModulusSize] = ORVALD_RSA_MODULUS;

}  // namespace

// Key derivation: SHA-256 over the key, the counter word (as stored, little
// endian), the first 6 bytes of the process name and the label.
extern "C" int kdf(const uint8_t* key, uint32_t key_len, const uint8_t* label, uint32_t label_len,
                   uint8_t* out, uint32_t out_len) {
  if (out_len != 32) return -1;
  uint8_t counter[4];
  put_le32(counter, ORVALD_KDF_COUNTER);
  psDigestContext_t md;
  psSha256Init(&md);
  psSha256Update(&md, key, key_len);
  psSha256Update(&md, counter, sizeof counter);
  psSha256Update(&md, kProcessName, sizeof kProcessName);
  psSha256Update(&md, label, label_len);
  psSha256Final(&md, out);
  return 0;
}

namespace {

// ---- TZ_key ------------------------------------------------------------------------

long key_init(KeyState& st, kx::IpcFrame& f) {
  // The records are built once; a second opcode 1 would replace the keys
  // that clients already hold.
  if (st.initialised.load(std::memory_order_acquire)) return -38;
  uint32_t phys = 0, size = 0;
  f.get_u32(&phys);
  f.get_u32(&size);
  if (size < kRegionSize) return -38;

  uintptr_t virt = 0;
  int r = kx_pf_mm_map(phys, size, kMapFlags, &virt);
  if (r != 0) {
    KEY_LOGE("call kx_pf_mm_map failed !! r=%d\n", r);
    return -38;
  }
  kx_pf_mm_invalid(virt);
  const uint8_t* region = reinterpret_cast<const uint8_t*>(virt);

  uint32_t magic = le32(region + kOffBootMagic);
  if (magic != kBootMagic) {
    KEY_LOGE("wrong boot param magic number !! magic=%d\n", int(magic));
    kx_pf_mm_unmap(virt);
    return -38;
  }
  uint32_t key_magic = le32(region + kOffKeyBlock);
  if (key_magic != magic) {
    KEY_LOGE("wrong key magic number !! magic=%d\n", int(key_magic));
    kx_pf_mm_unmap(virt);
    return -38;
  }
  st.chip_code = le32(region + kOffChipCode);
  st.boot_flags = le64(region + kOffBootFlags);
  KEY_LOGD("chip_hw_code is %x\n", st.chip_code);

  const uint8_t* key_block = region + kOffKeyBlock;
  std::memcpy(st.key_head, key_block, kKeyRecordHead);
  std::memcpy(st.device, key_block + kOffSeed, kDeviceRecordSize);
  kx_pf_mm_unmap(virt);

  kdf(st.key_head + kOffSeed, kSeedSize, reinterpret_cast<const uint8_t*>(ORVALD_ROOT_LABEL), 6,
      st.root_key, kKeySize);
  for (int n = 0; n < 8; ++n) {
    kdf(st.root_key, kKeySize, reinterpret_cast<const uint8_t*>(kKeyLabels[n]), 6, st.derived[n],
        kKeySize);
  }
  // The seed is not needed once the keys are derived.
  psBoundedFill(st.key_head + kOffSeed, kSeedSize, 0, kSeedSize);
  psBoundedFill(st.device, kSeedSize, 0, kSeedSize);

  std::memset(st.flag_record, 0, sizeof st.flag_record);
  if ((st.boot_flags & (1u << 6)) && (st.boot_flags & (1u << 7)))
    std::memset(st.flag_record, 0x80, 4);
  std::memcpy(st.modulus, kModulus, kModulusSize);
  st.exponent = kExponent;

  f.put_u32(0);
  st.initialised.store(1, std::memory_order_release);
  return 0;
}

// Handles are {generation << 16 | slot + 1}: opaque to the client, and a
// released handle stays unknown when its slot is reused.
uint32_t make_handle(uint32_t slot, uint16_t generation) {
  return (uint32_t{generation} << 16) | (slot + 1);
}

PageSlot* find_page(KeyState& st, uint32_t handle) {
  uint32_t index = handle & 0xFFFF;
  if (index == 0 || index > kMaxPages) return nullptr;
  PageSlot& p = st.pages[index - 1];
  if (!p.used || p.generation != (handle >> 16)) return nullptr;
  return &p;
}

class PagesLocked {
 public:
  explicit PagesLocked(KeyState& st) : st_(st) { pthread_mutex_lock(&st_.pages_lock); }
  ~PagesLocked() { pthread_mutex_unlock(&st_.pages_lock); }

 private:
  KeyState& st_;
};

long key_page_alloc(KeyState& st, kx::IpcFrame& f) {
  PagesLocked lk(st);
  uint32_t slot = kMaxPages;
  for (uint32_t i = 0; i < kMaxPages; ++i) {
    if (!st.pages[i].used) {
      slot = i;
      break;
    }
  }
  if (slot == kMaxPages) return -12;
  l4_cap_idx_t ds = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(ds)) return -12;
  if (l4re_ma_alloc(kPageSize, ds, 0) < 0) {
    l4re_util_cap_free_um(ds);
    return -12;
  }
  void* addr = nullptr;
  if (l4re_rm_attach(&addr, kPageSize, L4RE_RM_SEARCH_ADDR, ds, 0, 12) < 0) {
    l4re_ma_free(ds);
    l4re_util_cap_free_um(ds);
    return -12;
  }
  PageSlot& p = st.pages[slot];
  p.generation = uint16_t(p.generation + 1 == 0 ? 1 : p.generation + 1);
  p.used = true;
  p.attached = true;
  p.addr = static_cast<uint8_t*>(addr);
  p.ds = ds;
  f.put_u32(make_handle(slot, p.generation));
  f.put_cap(ds, L4_CAP_RIGHTS_ALL);
  return 0;
}

long key_get(KeyState& st, kx::IpcFrame& f) {
  uint32_t handle = 0, sub_op = 0;
  f.get_u32(&handle);
  f.get_u32(&sub_op);
  PagesLocked lk(st);
  PageSlot* p = find_page(st, handle);
  if (p == nullptr || !p->attached) return -38;

  const uint8_t* item = nullptr;
  uint32_t len = 0;
  uint8_t small[4];
  switch (sub_op) {
    case 1: item = st.key_head + kOffBootKey; len = kKeySize; break;
    case 2: item = st.root_key; len = kKeySize; break;
    case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
      item = st.derived[sub_op - 3];
      len = kKeySize;
      break;
    case 11: item = st.device + kOffDeviceIdInDevice; len = 8; break;
    case 12: item = st.modulus; len = kModulusSize; break;
    case 13: put_le32(small, st.exponent); item = small; len = 4; break;
    case 14: item = st.flag_record; len = sizeof st.flag_record; break;
    case 15: put_le32(small, st.chip_code); item = small; len = 4; break;
    case 16: small[0] = (st.boot_flags >> 12) & 1; item = small; len = 1; break;
    case 17: small[0] = (st.boot_flags >> 13) & 1; item = small; len = 1; break;
    default:
      return 0;  // nothing written, empty frame
  }
  std::memcpy(p->addr, item, len);
  f.put_u32(len);
  return 0;
}

long key_page_free(KeyState& st, kx::IpcFrame& f) {
  uint32_t handle = 0;
  f.get_u32(&handle);
  PagesLocked lk(st);
  PageSlot* p = find_page(st, handle);
  if (p == nullptr) return -38;
  if (p->attached) {
    if (l4re_rm_detach(p->addr) < 0) return -12;
    // The page is no longer in the daemon: a retry only frees it.
    p->attached = false;
    p->addr = nullptr;
  }
  if (l4re_ma_free(p->ds) < 0) return -12;
  // Revoke the dataspace from every task it was mapped to, then give the
  // slot back.
  l4_task_unmap(l4re_env()->task, l4_obj_fpage(p->ds, 0, L4_CAP_RIGHTS_ALL), L4_FP_ALL_SPACES);
  l4re_util_cap_free(p->ds);
  p->used = false;
  p->ds = L4_INVALID_CAP;
  return 0;
}

}  // namespace

class TZ_seckey_server : public L4::Server_object {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& f) override {
    (void)label;
    KeyState& st = *key_state();
    uint32_t op = 0;
    if (!f.get_u32(&op)) return -38;
    if (op == 1) return key_init(st, f);
    if (op < 2 || op > 4) return -38;
    if (!st.initialised.load(std::memory_order_acquire)) return -38;
    if (op == 2) return key_page_alloc(st, f);
    if (op == 3) return key_get(st, f);
    return key_page_free(st, f);
  }
};

class TZ_devinf_server : public L4::Server_object {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& f) override {
    (void)label;
    KeyState& st = *key_state();
    uint32_t op = 0;
    if (!f.get_u32(&op)) return -38;
    if (op != 1 && op != 2) return -38;
    if (!st.initialised.load(std::memory_order_acquire)) return -38;
    if (op == 1) {
      f.put_array(st.device + kOffDeviceIdInDevice, 8);
    } else {
      f.put_u32(st.chip_code);
    }
    return 0;
  }
};

namespace {

// No request of either gate carries a capability.  The buffer registers
// still name the slot of the daemon's last own receive (a page's dataspace
// after opcode 2), so they are cleared before every wait: a map item in a
// request is then dropped instead of replacing a capability the daemon holds.
void receive_no_caps() {
  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  br[1] = 0;
}

// Binds the named gate to the calling thread, with the server object's
// address as the gate label, and serves it for ever.
void serve(L4::Server_object& obj, const char* gate_name, const char* failure) {
  l4_cap_idx_t gate = l4re_env_get_cap(gate_name);
  if (l4_is_invalid_cap(gate) ||
      l4_ipc_gate_bind_thread(gate, l4re_thread_self(), reinterpret_cast<uintptr_t>(&obj)) != 0)
    KEY_LOGE("%s", failure);

  uintptr_t label = 0;
  receive_no_caps();
  l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
  for (;;) {
    if (l4_msgtag_has_error(tag)) {
      receive_no_caps();
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    kx::IpcFrame frame(l4_utcb_mr());
    long r;
    if (label < 4) {
      r = -2;
    } else {
      auto* target = reinterpret_cast<L4::Server_object*>(label & ~uintptr_t{3});
      r = target->dispatch(label, frame);
    }
    receive_no_caps();
    if (r == -1000) {
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    tag = l4_ipc_reply_and_wait(frame.reply_tag(r), &label, L4_IPC_SEND_TIMEOUT_0);
  }
}

void* TZ_key_thread(void*) {
  TZ_seckey_server server;
  serve(server, "TZ_key", "Couldn't register TZ_seckey service !!!\n");
  return nullptr;
}

void* TZ_dev_thread(void*) {
  TZ_devinf_server server;
  serve(server, "TZ_devinf", "Couldn't register TZ_devinf service !!!\n");
  return nullptr;
}

}  // namespace

extern "C" int orvald_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  KeyState& st = *key_state();
  for (PageSlot& p : st.pages) p = PageSlot{0, false, false, nullptr, L4_INVALID_CAP};
  pthread_t key_thread, dev_thread;
  pthread_create(&key_thread, nullptr, TZ_key_thread, nullptr);
  pthread_create(&dev_thread, nullptr, TZ_dev_thread, nullptr);
  // Nothing ever sends to this thread: the receive blocks for good.
  for (;;) l4_ipc_receive(l4re_thread_self(), L4_IPC_NEVER);
  return 0;
}
