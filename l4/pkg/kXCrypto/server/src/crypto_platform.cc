// Driver of the SoC's crypto engine (see crypto_platform.h).
#include "crypto_platform.h"

#include <string.h>

#include <algorithm>

#include "l4host/l4.h"
#include "log_msg.h"

namespace {

// Registers.
constexpr uint32_t kCtrl = 0x000, kMode = 0x004, kReg020 = 0x020, kClock = 0x024;
constexpr uint32_t kStart = 0x400, kStatus = 0x804, kReg808 = 0x808;
// The command words fill the first 64 bytes of this area, so local memory starts at offset 64 and
// ends at 896, which is 0xF80. The results at 0xC10 sit in the slot of parameter 4.
constexpr uint32_t kArea = 0xC00, kAreaEnd = 0xF80, kResults = 0xC10;
// The bit 0x2000 is part of neither full value, so the idle value written by a reset also drops
// it.
constexpr uint32_t kModeStart = 0x80FF1800u, kModeIdle = 0x80FE1800u, kModeBit = 0x2000u;
constexpr uint32_t kClockOn = 0, kClockOff = 0x20002u;
// A parameter that still holds this value is not written to the engine.
constexpr uint32_t kUnused = 0xDADADADAu;
constexpr uint32_t kBottom = 64, kTop = 896, kKind3Limit = 192;

// Engine-level results.
constexpr int kDone = 0, kNoRoom = 4, kNoEngine = 11, kBadKeySize = 12, kFailed = -1;

// The poll of the status register gives up after one second of the clock.
constexpr uint64_t kPollTicks = 13000000ull;

// The DMA fields describe one buffer, which is owned from a successful attach until release.
struct DriverState {
  uintptr_t base;
  bool started;
  // Free local memory lies between these two byte offsets. Both go back to their limits on an
  // engine start and on a reset.
  uint32_t bottom, top;
  uint32_t high_flag;
  bool banner_shown;
  uintptr_t power_base, trng_base;
  l4_cap_idx_t dma_ds;
  uint8_t* dma_virt;
  uint32_t dma_phys;
  bool dma_attached;
};

DriverState& st() {
  auto* s = static_cast<DriverState*>(l4host_task_local("kxcrypto.driver", sizeof(DriverState)));
  return *s;
}

uint32_t rd(uint32_t off) { return l4io_read32(st().base + off); }
void wr(uint32_t off, uint32_t v) { l4io_write32(st().base + off, v); }

// An address such as 0x3FFFF000 gives 0 whatever the flag is, while 0x40000000 gives the stored
// flag.
uint32_t high_of(uint32_t addr) { return addr < 0x40000000u ? 0 : st().high_flag; }

// The index also gives the key length as 16 + 8 * index bytes, so 192 bits give 1 and 24 bytes.
// Other sizes give -1, which callers must refuse.
int key_index(uint32_t bits) { return bits == 128 ? 0 : bits == 192 ? 1 : bits == 256 ? 2 : -1; }

// Engine start: idempotent until the next reset.
bool engine_start() {
  DriverState& d = st();
  // The base stays zero until an init has succeeded, so no register is touched here before that.
  if (d.base == 0) return false;
  // Returning early keeps the offsets handed out since the first start. Running the lines below
  // again would give the same local memory out twice.
  if (d.started) return true;
  d.bottom = kBottom;
  d.top = kTop;
  // The low three bits go to 0 and then to 1 in two separate writes, and the other bits of the
  // register are kept.
  wr(kCtrl, rd(kCtrl) & ~7u);
  wr(kCtrl, rd(kCtrl) | 7u);
  wr(kMode, kModeStart);
  wr(kReg020, 0x887F);
  wr(kClock, kClockOn);
  d.started = true;
  // Each operation resets the engine and the next one starts it again, so a flag that a reset
  // leaves alone keeps the message to one printing.
  if (!d.banner_shown) {
    d.banner_shown = true;
    kx_console_printf("Crypto HW Enhance,%s\n", "V1.2");
  }
  return true;
}

// Zeroes the command words and all of local memory, which removes keys, chaining values and
// results. Anything wanted from there must be read before this call, and offsets handed out
// earlier are void after it.
void engine_reset() {
  DriverState& d = st();
  for (uint32_t off = kArea; off < kAreaEnd; off += 4) wr(off, 0);
  d.bottom = kBottom;
  d.top = kTop;
  wr(kReg808, 0);
  d.started = false;
  wr(kMode, kModeIdle);
}

// Local memory of the engine (offsets from 0xC00): kind 2 from the bottom,
// kind 3 from the bottom below 192, kind 4 from the top.
int local_alloc(int kind, uint32_t size, uint32_t* off) {
  DriverState& d = st();
  if (kind == 2 || kind == 3) {
    // Kinds 2 and 3 share one rising offset, so a kind 2 area that reaches past 192 leaves no room
    // for kind 3. After a 32-byte key at 64, a 16-byte kind 3 area gets offset 96 and ends at 112.
    uint32_t limit = kind == 3 ? kKind3Limit : d.top;
    if (d.bottom + size > limit || d.bottom + size > d.top) return kNoRoom;
    *off = d.bottom;
    d.bottom += size;
    return kDone;
  }
  if (kind == 4) {
    if (size > d.top) return kNoRoom;
    uint32_t nt = d.top - size;
    // Kind 4 grows downwards and stops at 192 or at the areas taken from the bottom, whichever is
    // higher. The first 16 bytes taken from 896 get offset 880. A refusal leaves both offsets as
    // they were.
    if (nt < kKind3Limit || nt < d.bottom) return kNoRoom;
    d.top = nt;
    *off = nt;
    return kDone;
  }
  return kNoRoom;
}

// Packs bytes into words with the lowest byte first, so 01 02 03 04 is written as 0x04030201. A
// tail shorter than four bytes is filled up with zeros.
void local_write(uint32_t off, const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i += 4) {
    uint32_t w = 0;
    for (uint32_t j = 0; j < 4 && i + j < n; ++j) w |= uint32_t(b[i + j]) << (8 * j);
    wr(kArea + off + i, w);
  }
}

// Reverses the packing of local_write. Whole words are read, but only n bytes are stored, so b
// needs no room for a rounded-up length.
void local_read(uint32_t off, uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i += 4) {
    uint32_t w = rd(kArea + off + i);
    for (uint32_t j = 0; j < 4 && i + j < n; ++j) b[i + j] = uint8_t(w >> (8 * j));
  }
}

// A 17-word command record: opcode, parameters 1..15, a spare word.
struct Command {
  uint32_t w[17];
  // Marks parameters 1 to 15 as unused, so an operation sets only those it needs. Word 16 stays
  // zero and is not loaded.
  Command() {
    memset(w, 0, sizeof w);
    for (int i = 1; i <= 15; ++i) w[i] = kUnused;
  }
  void op(uint32_t opcode) { w[0] = opcode; }
  void p(int n, uint32_t v) { w[n] = v; }
};

// Loads the command, starts it and polls until the engine answers.  The
// engine must have been started; on a timeout it is reset.
int engine_run(const Command& c) {
  wr(kArea, c.w[0]);
  for (int i = 1; i <= 15; ++i)
    if (c.w[i] != kUnused) wr(kArea + 4u * i, c.w[i]);
  // This write starts the operation, so the opcode and parameters must be in place before it.
  wr(kStart, 0);
  const uint64_t deadline = l4_generic_timer_count() + kPollTicks;
  for (;;) {
    uint32_t s = rd(kStatus);
    // Any nonzero status ends the wait, and the same bits are written back to the register before
    // returning.
    if (s != 0) {
      wr(kStatus, s);
      return kDone;
    }
    if (l4_generic_timer_count() >= deadline) {
      // A timeout resets here, so callers just return on failure. After success the engine is left
      // as it is, because the caller still has to read its results and then reset.
      engine_reset();
      return kFailed;
    }
  }
}

// Cleaning writes the processor's data out to memory for the engine, and invalidating makes later
// reads fetch what the engine wrote. Callers run it before and after an operation and leave the
// buffer alone in between.
void dma_sync(uint32_t n) {
  uintptr_t a = reinterpret_cast<uintptr_t>(st().dma_virt);
  l4_cache_clean_data(a, a + n);
  l4_cache_inv_data(a, a + n);
}

// One SHA engine run over `blocks` blocks in the DMA buffer.
int sha_run(bool sha256, uint32_t* h, uint32_t blocks) {
  if (!engine_start()) return kNoEngine;
  const unsigned words = sha256 ? 8 : 5;
  Command c;
  c.op(sha256 ? 65 : 64);
  c.p(1, st().dma_phys);
  c.p(2, blocks);
  c.p(3, 1);
  // The engine takes the chaining words in the opposite byte order, so 0x67452301 is loaded as
  // 0x01234567. The results are swapped back the same way.
  for (unsigned i = 0; i < words; ++i) c.p(4 + int(i), __builtin_bswap32(h[i]));
  // SHA-256 fills parameters 4 to 11, which makes 12 the first free one. SHA-1 ends at 8 and
  // leaves 9 to 11 unused.
  c.p(12, high_of(st().dma_phys));
  if (engine_run(c) != kDone) return kFailed;
  // The new state must be read before the reset below zeroes it. It then lives in h alone, so the
  // next run can load it into a freshly started engine.
  for (unsigned i = 0; i < words; ++i) h[i] = __builtin_bswap32(rd(kResults + 4 * i));
  engine_reset();
  return kDone;
}

int sha_blocks(bool sha256, uint32_t* h, const uint8_t* data, uint32_t len) {
  DriverState& d = st();
  // A partial block is refused before any register is touched, because padding is the caller's
  // work. A length of 0 passes, runs nothing and leaves the state as it was.
  if (len % 64 != 0 || !d.dma_attached) return -1;
  wr(kClock, kClockOn);
  int r = 0;
  for (uint32_t off = 0; off < len;) {
    // 5 MB run as 2, 2 and 1 MB. The limit is a multiple of 64, so each piece is a whole number of
    // blocks, and h carries the state from one to the next.
    uint32_t n = std::min(len - off, CRYPTO_DMA_SIZE);
    memcpy(d.dma_virt, data + off, n);
    dma_sync(n);
    if (sha_run(sha256, h, n / 64) != kDone) {
      r = -1;
      break;
    }
    dma_sync(n);
    off += n;
  }
  wr(kClock, kClockOff);
  return r;
}

// AES-CBC (opcode 38/39) or AES-CTR (30) on `padded` bytes in place in the
// DMA buffer.
int aes_dma_run(uint32_t opcode, int kidx, const uint8_t* key, uint8_t* iv, uint32_t padded) {
  if (!engine_start()) return kNoEngine;
  if (kidx < 0 || kidx >= 3) {
    engine_reset();
    return kBadKeySize;
  }
  uint32_t koff = 0, ivoff = 0;
  // On a fresh engine the key gets offset 64 and the chaining value 96. Offsets left from an
  // earlier caller of the local allocator would shift these or use up the room.
  if (local_alloc(2, 32, &koff) != kDone || local_alloc(3, 16, &ivoff) != kDone) {
    engine_reset();
    return kNoRoom;
  }
  uint8_t k[32] = {};
  memcpy(k, key, size_t(16 + 8 * kidx));
  // All 32 bytes are written, so a shorter key is followed by zeros. The local copy is wiped right
  // after, and the reset clears the engine's copy.
  local_write(koff, k, 32);
  local_write(ivoff, iv, 16);
  explicit_bzero(k, sizeof k);
  Command c;
  c.op(opcode);
  // Source and destination are the same address, so the result replaces the input in the buffer.
  c.p(1, st().dma_phys);
  c.p(2, st().dma_phys);
  c.p(3, padded / 16);
  c.p(4, uint32_t(kidx));
  // Local offsets are passed in words, so 64 becomes 16 and 96 becomes 24.
  c.p(5, koff / 4);
  c.p(6, ivoff / 4);
  c.p(7, ivoff / 4);
  c.p(8, high_of(st().dma_phys));
  c.p(9, high_of(st().dma_phys));
  if (engine_run(c) != kDone) return kFailed;
  // The updated chaining value is read from where the old one was loaded, and this must happen
  // before the reset clears it.
  local_read(ivoff, iv, 16);
  engine_reset();
  return kDone;
}

int aes_dma(uint32_t opcode, const uint8_t* src, uint8_t* dst, uint32_t len, uint32_t key_bits,
            const uint8_t* key, uint8_t iv[16], const char* func) {
  DriverState& d = st();
  int kidx = key_index(key_bits);
  if (kidx < 0) {
    kx_console_printf("[%s] key length error : %d bits!!\n", func, int(key_bits));
    return -1;
  }
  if (!d.dma_attached) return -1;
  // The runs work on a copy, so a failure leaves the caller's iv unchanged. Pieces finished before
  // the failure have already been written to dst.
  uint8_t chain[16];
  memcpy(chain, iv, 16);
  wr(kClock, kClockOn);
  int r = 0;
  uint32_t used = 0;
  for (uint32_t off = 0; off < len;) {
    uint32_t n = std::min(len - off, CRYPTO_DMA_SIZE);
    // 20 bytes are run as 32 with zeros behind them, and only 20 are copied out. The 2 MB limit is
    // a multiple of 16, so only the last piece can need padding.
    uint32_t padded = (n + 15) & ~15u;
    memset(d.dma_virt, 0, padded);
    memcpy(d.dma_virt, src + off, n);
    // Keeps the largest size used, so the final wipe covers every piece without clearing the whole
    // 2 MB.
    used = std::max(used, padded);
    dma_sync(padded);
    if (aes_dma_run(opcode, kidx, key, chain, padded) != kDone) {
      r = -1;
      break;
    }
    dma_sync(padded);
    memcpy(dst + off, d.dma_virt, n);
    off += n;
  }
  wr(kClock, kClockOff);
  if (r == 0) memcpy(iv, chain, 16);
  // Nothing of the data or the key stays behind in the buffer.
  memset(d.dma_virt, 0, used);
  explicit_bzero(chain, sizeof chain);
  return r;
}

// One AES block through local memory (opcode 32/33).
int aes_block_run(int kidx, const uint8_t* key, const uint8_t in[16], uint8_t out[16],
                  int direction) {
  if (!engine_start()) return kNoEngine;
  if (kidx < 0 || kidx >= 3) {
    engine_reset();
    return kBadKeySize;
  }
  uint32_t koff = 0, ioff = 0, ooff = 0;
  // On a fresh engine the key is at 64, the input at 96 and the output at 880, which are passed
  // below as words 16, 24 and 220.
  if (local_alloc(2, 32, &koff) != kDone || local_alloc(3, 16, &ioff) != kDone ||
      local_alloc(4, 16, &ooff) != kDone) {
    engine_reset();
    return kNoRoom;
  }
  uint8_t k[32] = {};
  memcpy(k, key, size_t(16 + 8 * kidx));
  local_write(koff, k, 32);
  explicit_bzero(k, sizeof k);
  local_write(ioff, in, 16);
  Command c;
  c.op(direction ? 33 : 32);
  c.p(1, koff / 4);
  c.p(2, ioff / 4);
  c.p(3, ooff / 4);
  c.p(4, uint32_t(kidx));
  if (engine_run(c) != kDone) return kFailed;
  local_read(ooff, out, 16);
  engine_reset();
  return kDone;
}

}  // namespace

extern "C" {

int crypto_platform_init(uintptr_t reg_base) {
  DriverState& d = st();
  // Cleared first, because release goes by this flag and may run before anything has been
  // attached.
  d.dma_attached = false;
  d.dma_ds = l4re_util_cap_alloc();
  long r = 0;
  bool ok = false;
  if (l4_is_invalid_cap(d.dma_ds)) {
    kx_console_printf("call l4_is_invalid_cap failed(%d)!\n", -12);
  } else if ((r = l4re_ma_alloc(CRYPTO_DMA_SIZE, d.dma_ds, L4RE_MA_CONTINUOUS | L4RE_MA_PINNED)) !=
             0) {
    kx_console_printf("call l4re_ma_alloc failed(%d)!\n", int(r));
    l4re_util_cap_free(d.dma_ds);
    d.dma_ds = L4_INVALID_CAP;
  } else {
    void* at = nullptr;
    if ((r = l4re_rm_attach(&at, CRYPTO_DMA_SIZE, L4RE_RM_SEARCH_ADDR, d.dma_ds, 0, 12)) != 0) {
      kx_console_printf("call l4re_rm_attach failed(%d)!\n", int(r));
      // Nothing is attached yet, so release would skip this memory and it has to be freed here.
      l4re_ma_free(d.dma_ds);
      l4re_util_cap_free_um(d.dma_ds);
      d.dma_ds = L4_INVALID_CAP;
    } else {
      d.dma_virt = static_cast<uint8_t*>(at);
      // Set before the physical lookup, so that a failure there is undone by release.
      d.dma_attached = true;
      uint32_t phys = 0, psize = 0;
      if ((r = l4re_ds_phys(d.dma_ds, 0, &phys, &psize)) != 0) {
        kx_console_printf("call l4re_ds_phys failed(%d)!\n", int(r));
      } else if (psize != CRYPTO_DMA_SIZE) {
        // The engine is given only a start address, so one physical range must cover the whole
        // buffer.
        kx_console_printf("physical address size(%ld) is not euqual to size(%ld)!\n", long(psize),
                          long(CRYPTO_DMA_SIZE));
      } else {
        d.dma_phys = phys;
        ok = true;
      }
    }
  }
  if (!ok) {
    kx_console_printf("[%s] alloc %d bytes memory fail", "crypto_platform_init",
                      int(CRYPTO_DMA_SIZE));
    crypto_platform_release();
    return -1;
  }
  if (reg_base == 0) {
    kx_console_printf("[%s] register base addr error", "crypto_platform_init");
    crypto_platform_release();
    return -1;
  }
  // Stored last, once the buffer is ready, since a nonzero base is what lets the engine start.
  d.base = reg_base;
  return 0;
}

void crypto_platform_release(void) {
  DriverState& d = st();
  // Without an attached buffer only the fields are set again, so a second call does no harm. A
  // failed step is logged and the remaining ones still run.
  if (d.dma_attached) {
    long r = l4re_rm_detach(d.dma_virt);
    if (r != 0) kx_console_printf("call l4re_rm_detach failed(%d)!\n", int(r));
    r = l4re_ma_free(d.dma_ds);
    if (r != 0) kx_console_printf("call l4re_ma_free failed(%d)!\n", int(r));
    l4re_util_cap_free_um(d.dma_ds);
  }
  d.dma_attached = false;
  d.dma_virt = nullptr;
  d.dma_ds = L4_INVALID_CAP;
}

void crypto_platform_set_aux(uintptr_t power_base, uintptr_t trng_base) {
  st().power_base = power_base;
  st().trng_base = trng_base;
}

uintptr_t crypto_platform_trng_base(void) { return st().trng_base; }

int crypto_platform_sha1(uint32_t state[5], const uint8_t* data, uint32_t len) {
  return sha_blocks(false, state, data, len);
}

int crypto_platform_sha256(uint32_t state[8], const uint8_t* data, uint32_t len) {
  return sha_blocks(true, state, data, len);
}

int crypto_platform_aes_cbc(const uint8_t* src, uint8_t* dst, uint32_t len, uint32_t key_bits,
                            const uint8_t* key, uint8_t iv[16], int direction) {
  return aes_dma(direction ? 39 : 38, src, dst, len, key_bits, key, iv, "crypto_platform_aes_cbc");
}

int crypto_platform_aes_ctr(const uint8_t* src, uint8_t* dst, uint32_t len, uint32_t key_bits,
                            const uint8_t* key, uint8_t iv[16]) {
  // Counter mode has one opcode and no direction, since encrypting and decrypting are the same
  // operation.
  return aes_dma(30, src, dst, len, key_bits, key, iv, "crypto_platform_aes_ctr");
}

int crypto_platform_aes(const uint8_t* src, uint8_t* dst, uint32_t len, uint32_t key_bits,
                        const uint8_t* key, int direction) {
  int kidx = key_index(key_bits);
  if (kidx < 0) {
    kx_console_printf("[%s] key length error : %d bits!!\n", "crypto_platform_aes", int(key_bits));
    return -1;
  }
  wr(kClock, kClockOn);
  int r = 0;
  uint8_t in[16], out[16];
  // Each block loads the key again and runs by itself with no chaining, so equal input blocks give
  // equal output. A last block of 4 bytes is filled with zeros, and 4 bytes are copied out.
  for (uint32_t off = 0; off < len; off += 16) {
    uint32_t n = std::min<uint32_t>(16, len - off);
    memset(in, 0, sizeof in);
    memcpy(in, src + off, n);
    if (aes_block_run(kidx, key, in, out, direction) != kDone) {
      r = -1;
      break;
    }
    memcpy(dst + off, out, n);
  }
  wr(kClock, kClockOff);
  memset(in, 0, sizeof in);
  memset(out, 0, sizeof out);
  return r;
}

int crypto_platform_aes_pka(const uint8_t* src, uint8_t* dst, uint32_t len, int flag) {
  DriverState& d = st();
  if (len > 32) {
    kx_console_printf("[%s] data length should be smaller than 32: %d\n", "crypto_platform_aes_pka",
                      int(len));
    return -1;
  }
  if (!d.dma_attached) return -1;
  const uint32_t padded = (len + 15) & ~15u;
  wr(kClock, kClockOn);
  int r = -1;
  // The input takes bytes 0 to 31 and the output starts at 64, which is why 96 bytes are cleared,
  // synced and wiped.
  memset(d.dma_virt, 0, 64 + 32);
  memcpy(d.dma_virt, src, len);
  dma_sync(64 + 32);
  if (engine_start()) {
    // The start writes the whole mode register, so the bit can only be added after it. The reset
    // takes it away again.
    wr(kMode, rd(kMode) | kModeBit);
    Command c;
    c.op(flag ? 123 : 122);
    c.p(1, d.dma_phys);
    c.p(2, d.dma_phys + 64);
    c.p(3, padded / 16);
    c.p(4, high_of(d.dma_phys));
    c.p(5, high_of(d.dma_phys + 64));
    if (engine_run(c) == kDone) {
      // The output is in the DMA buffer and not in local memory, so here the reset may come before
      // the copy.
      engine_reset();
      dma_sync(64 + 32);
      memcpy(dst, d.dma_virt + 64, len);
      r = 0;
    }
  }
  wr(kClock, kClockOff);
  memset(d.dma_virt, 0, 64 + 32);
  return r;
}

int crypto_platform_pka_block(const uint8_t in[16], uint8_t out[16], int flag) {
  wr(kClock, kClockOn);
  int r = -1;
  uint32_t ioff = 0, ooff = 0;
  if (engine_start()) {
    if (local_alloc(2, 16, &ioff) != kDone || local_alloc(4, 16, &ooff) != kDone) {
      engine_reset();
    } else {
      wr(kMode, rd(kMode) | kModeBit);
      local_write(ioff, in, 16);
      Command c;
      c.op(flag ? 121 : 120);
      c.p(1, ioff / 4);
      c.p(2, ooff / 4);
      if (engine_run(c) == kDone) {
        // Unlike the DMA variant, this result is in local memory and must be read before the
        // reset.
        local_read(ooff, out, 16);
        engine_reset();
        r = 0;
      }
    }
  }
  wr(kClock, kClockOff);
  return r;
}

int crypto_platform_local_alloc(int kind, uint32_t size, uint32_t* offset) {
  // Starting first makes the offsets valid. An engine already started keeps its earlier areas, so
  // successive calls add up until a reset.
  if (!engine_start()) return kNoEngine;
  return local_alloc(kind, size, offset);
}

void crypto_platform_engine_reset(void) { engine_reset(); }

void crypto_platform_set_4gb(int flag) {
  kx_console_printf("Crypto 4GB,%d\n", flag);
  st().high_flag = uint32_t(flag);
}

}  // extern "C"
