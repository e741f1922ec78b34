// Model of the SoC's crypto engine (see crypto_engine.h).
#include "sochost/crypto_engine.h"

#include <openssl/evp.h>

#include <cstring>

#include "l4host/clock.h"
#include "sha_blocks.h"

namespace sochost {
namespace {

// Emulates a crypto engine driven through registers: the driver fills a command block with an
// opcode and parameters, then writes 0 to the start register. The operation runs at once inside
// that write, and its results land in memory or the local area. Only completion is delayed: the
// status stays 0 until enough status reads have counted down, then shows the final value. One
// mutex guards registers, faults and logs, and the _locked methods expect it to be held.
constexpr uint32_t kCtrl = 0x000, kMode = 0x004, kClock = 0x024, kStart = 0x400, kStatus = 0x804;
constexpr uint32_t kArea = 0xC00, kAreaEnd = 0xF80;
constexpr uint32_t kModeStart = 0x80FF1800u;

uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

// Maps the command's key-size index to bytes: 0, 1 and 2 give 16, 24 and 32. Other indexes give 0,
// which callers turn into a failed operation.
unsigned key_bytes(uint32_t index) { return index == 0 ? 16 : index == 1 ? 24 : index == 2 ? 32 : 0; }

// OpenSSL's AES block cipher, one 16-byte block at a time.
class AesBlock {
 public:
  AesBlock() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~AesBlock() { EVP_CIPHER_CTX_free(ctx_); }
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;
  bool init(const uint8_t* key, unsigned kb, bool decrypt) {
    const EVP_CIPHER* c = kb == 16 ? EVP_aes_128_ecb() : kb == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    if (!ctx_ || EVP_CipherInit_ex(ctx_, c, nullptr, key, nullptr, decrypt ? 0 : 1) != 1) return false;
    // With padding on, decryption would hold back the last block, but run() must deliver its 16
    // bytes at once.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    return true;
  }
  void run(const uint8_t in[16], uint8_t out[16]) {
    int n = 0;
    EVP_CipherUpdate(ctx_, out, &n, in, 16);
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace

CryptoEngineModel::CryptoEngineModel() = default;

// Bytes count little-endian within each register: o = 5 is bits 8-15 of the second word. Offsets
// from 0x380 on lie outside the area and read as 0.
uint8_t CryptoEngineModel::local_byte(uint32_t o) const {
  if (o >= kAreaEnd - kArea) return 0;
  return uint8_t(regs_[(kArea + o) / 4] >> (8 * (o % 4)));
}

void CryptoEngineModel::set_local_byte(uint32_t o, uint8_t v) {
  if (o >= kAreaEnd - kArea) return;
  uint32_t& w = regs_[(kArea + o) / 4];
  unsigned sh = 8 * (o % 4);
  w = (w & ~(0xFFu << sh)) | (uint32_t(v) << sh);
}

uint32_t CryptoEngineModel::read32(uint32_t offset) {
  std::lock_guard<std::mutex> l(m_);
  if (offset >= kWindowSize) return 0xFFFFFFFFu;
  if ((offset & ~3u) == kStatus) {
    // Each status poll costs 10 microseconds of virtual time, so a driver's timeout can expire
    // while it polls an operation that never ends.
    if (l4host::clock::is_virtual()) l4host::clock::advance_ns(10000);
    if (busy_ && !never_) {
      // With three reads left, the first two polls still see 0 and the third sees the final
      // status.
      if (reads_left_ > 0) --reads_left_;
      if (reads_left_ == 0) {
        busy_ = false;
        regs_[kStatus / 4] = final_status_;
      }
    }
  }
  return regs_[offset / 4];
}

void CryptoEngineModel::write32(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> l(m_);
  if (offset >= kWindowSize) return;
  offset &= ~3u;
  if (logging_) writes_.push_back({offset, value});
  if (offset == kStatus) {
    // Writing the status back acknowledges it.
    if (value != 0 && value == regs_[kStatus / 4]) regs_[kStatus / 4] = 0;
    return;
  }
  regs_[offset / 4] = value;
  if (offset == kStart && value == 0) start_locked();
  // Clearing the command block's first word ends an operation that never
  // completed (the driver's reset after a timeout).
  if (offset == kArea && value == 0 && never_ && busy_) {
    busy_ = false;
    never_ = false;
  }
}

void CryptoEngineModel::start_locked() {
  Operation op;
  op.opcode = regs_[kArea / 4];
  for (int i = 0; i < 15; ++i) op.params[i] = regs_[kArea / 4 + 1 + i];
  op.cache_ops_before = l4host::cache_ops_count();
  if (strict_) {
    if ((regs_[kCtrl / 4] & 7u) != 7u || regs_[kMode / 4] != kModeStart || regs_[kClock / 4] != 0) {
      op.strict_ok = false;
      violations_.push_back("operation " + std::to_string(op.opcode) +
                            " started with control/mode/clock not set up");
    }
  }
  // These fields describe the input for the log: SHA counts 64-byte blocks in params[1], the AES
  // and copy opcodes 16-byte blocks in params[2].
  if (op.opcode == 64 || op.opcode == 65) {
    op.dma_phys = op.params[0];
    op.dma_len = op.params[1] * 64u;
  } else if (op.opcode == 38 || op.opcode == 39 || op.opcode == 30 || op.opcode == 122 ||
             op.opcode == 123) {
    op.dma_phys = op.params[0];
    op.dma_len = op.params[2] * 16u;
  }
  busy_ = true;
  never_ = false;
  reads_left_ = polls_;
  final_status_ = kStatusDone;
  regs_[kStatus / 4] = 0;
  // A start uses up at most one fault, tried in this order. The first two skip the operation, so
  // its outputs stay untouched; a late one still runs normally.
  if (fault_count_[int(Fault::NeverComplete)] > 0) {
    --fault_count_[int(Fault::NeverComplete)];
    never_ = true;
  } else if (fault_count_[int(Fault::ErrorStatus)] > 0) {
    --fault_count_[int(Fault::ErrorStatus)];
    final_status_ = kStatusError;
  } else {
    if (fault_count_[int(Fault::Late)] > 0) {
      --fault_count_[int(Fault::Late)];
      reads_left_ = late_reads_;
    }
    if (!op.strict_ok || !run_locked(op)) final_status_ = kStatusError;
  }
  ops_.push_back(op);
}

bool CryptoEngineModel::run_locked(const Operation& op) {
  switch (op.opcode) {
    case 64: return sha_locked(op, false);
    case 65: return sha_locked(op, true);
    case 38: return aes_dma_locked(op, false, false);
    case 39: return aes_dma_locked(op, false, true);
    case 30: return aes_dma_locked(op, true, false);
    case 32: return aes_block_locked(op, false);
    case 33: return aes_block_locked(op, true);
    case 120:
    case 121: {
      uint32_t in = op.params[0] * 4, out = op.params[1] * 4;
      uint8_t b[16];
      for (uint32_t i = 0; i < 16; ++i) b[i] = local_byte(in + i);
      for (uint32_t i = 0; i < 16; ++i) set_local_byte(out + i, b[i]);
      return true;
    }
    case 122:
    case 123: {
      uint32_t n = op.params[2] * 16;
      if (n == 0) return true;
      uint8_t* src = l4host::phys_view(op.params[0], n);
      uint8_t* dst = l4host::phys_view(op.params[1], n);
      if (!src || !dst) return false;
      memmove(dst, src, n);
      return true;
    }
    default:
      return false;
  }
}

// Continues a hash from the state held in params[3] onward. No padding is added, so the caller
// must supply padded data in whole blocks.
bool CryptoEngineModel::sha_locked(const Operation& op, bool sha256) {
  const unsigned words = sha256 ? 8 : 5;
  uint32_t h[8];
  for (unsigned i = 0; i < words; ++i) h[i] = bswap(op.params[3 + i]);
  uint32_t blocks = op.params[1];
  if (blocks != 0) {
    const uint8_t* data = l4host::phys_view(op.params[0], blocks * 64u);
    if (!data || blocks > (1u << 26)) return false;
    if (sha256)
      sha256_blocks(h, data, blocks);
    else
      sha1_blocks(h, data, blocks);
  }
  // 0xC10 is the register of params[3], so the new state replaces the old one and the next command
  // can carry on from it.
  for (unsigned i = 0; i < words; ++i) regs_[0xC10 / 4 + i] = bswap(h[i]);
  return true;
}

// Runs CBC or, with ctr set, counter mode over DMA memory. params[4], [5] and [6] are word offsets
// in the local area of the key, the IV and the place for the final IV.
bool CryptoEngineModel::aes_dma_locked(const Operation& op, bool ctr, bool decrypt) {
  unsigned kb = key_bytes(op.params[3]);
  if (kb == 0) return false;
  uint8_t key[32], iv[16];
  for (unsigned i = 0; i < kb; ++i) key[i] = local_byte(op.params[4] * 4 + i);
  for (unsigned i = 0; i < 16; ++i) iv[i] = local_byte(op.params[5] * 4 + i);
  uint32_t n = op.params[2] * 16;
  uint8_t* src = n ? l4host::phys_view(op.params[0], n) : nullptr;
  uint8_t* dst = n ? l4host::phys_view(op.params[1], n) : nullptr;
  if (n && (!src || !dst)) return false;
  AesBlock k;
  // Counter mode encrypts the counter in both directions, so it needs the forward cipher.
  if (!k.init(key, kb, decrypt && !ctr)) return false;
  for (uint32_t off = 0; off < n; off += 16) {
    // The copy lets source and destination be the same memory: CBC decryption still needs the old
    // ciphertext as its next IV.
    uint8_t in[16], out[16];
    memcpy(in, src + off, 16);
    if (ctr) {
      k.run(iv, out);
      for (int i = 0; i < 16; ++i) out[i] ^= in[i];
      // Adds one to the big-endian counter, stopping at the first byte that does not wrap: 00 FF
      // becomes 01 00.
      for (int i = 15; i >= 0; --i)
        if (++iv[i] != 0) break;
    } else if (decrypt) {
      k.run(in, out);
      for (int i = 0; i < 16; ++i) out[i] ^= iv[i];
      memcpy(iv, in, 16);
    } else {
      for (int i = 0; i < 16; ++i) in[i] ^= iv[i];
      k.run(in, out);
      memcpy(iv, out, 16);
    }
    memcpy(dst + off, out, 16);
  }
  for (unsigned i = 0; i < 16; ++i) set_local_byte(op.params[6] * 4 + i, iv[i]);
  memset(key, 0, sizeof key);
  return true;
}

// Runs a single block without chaining; key, input and output are all word offsets into the local
// area.
bool CryptoEngineModel::aes_block_locked(const Operation& op, bool decrypt) {
  unsigned kb = key_bytes(op.params[3]);
  if (kb == 0) return false;
  uint8_t key[32], in[16], out[16];
  for (unsigned i = 0; i < kb; ++i) key[i] = local_byte(op.params[0] * 4 + i);
  for (unsigned i = 0; i < 16; ++i) in[i] = local_byte(op.params[1] * 4 + i);
  AesBlock k;
  if (!k.init(key, kb, decrypt)) return false;
  k.run(in, out);
  for (unsigned i = 0; i < 16; ++i) set_local_byte(op.params[2] * 4 + i, out[i]);
  memset(key, 0, sizeof key);
  return true;
}

// A count of n makes the n-th status read show the result; 0 is raised to 1.
void CryptoEngineModel::set_polls(unsigned n) {
  std::lock_guard<std::mutex> l(m_);
  polls_ = n ? n : 1;
}

void CryptoEngineModel::inject(Fault f, unsigned count, unsigned late_reads) {
  std::lock_guard<std::mutex> l(m_);
  fault_count_[int(f)] = count;
  if (f == Fault::Late) late_reads_ = late_reads ? late_reads : 1;
}

void CryptoEngineModel::set_strict(bool on) {
  std::lock_guard<std::mutex> l(m_);
  strict_ = on;
}

void CryptoEngineModel::set_logging(bool on) {
  std::lock_guard<std::mutex> l(m_);
  logging_ = on;
}

std::vector<CryptoEngineModel::Operation> CryptoEngineModel::operations() const {
  std::lock_guard<std::mutex> l(m_);
  return ops_;
}

std::vector<CryptoEngineModel::RegWrite> CryptoEngineModel::writes() const {
  std::lock_guard<std::mutex> l(m_);
  return writes_;
}

std::vector<std::string> CryptoEngineModel::violations() const {
  std::lock_guard<std::mutex> l(m_);
  return violations_;
}

void CryptoEngineModel::clear_logs() {
  std::lock_guard<std::mutex> l(m_);
  ops_.clear();
  writes_.clear();
  violations_.clear();
}

// Unlike read32, this moves neither the virtual clock nor the completion countdown.
uint32_t CryptoEngineModel::peek(uint32_t offset) const {
  std::lock_guard<std::mutex> l(m_);
  return offset < kWindowSize ? regs_[offset / 4] : 0xFFFFFFFFu;
}

}  // namespace sochost
