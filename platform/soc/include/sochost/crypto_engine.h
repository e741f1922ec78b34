// Model of the SoC's crypto engine, the device "CRYPTO" on the io bus.
//
// Register window (byte offsets, 32-bit registers):
//   0x000 control, 0x004 mode, 0x020, 0x024 clock gate: stored;
//   0x400 start: writing 0 runs the command block at 0xC00 (opcode, then
//         parameters 1..15 at 0xC04..0xC3C);
//   0x804 status: 0 while busy, 1 when done (2 with the error fault) after a
//         set number of reads; writing it back acknowledges it (status 0);
//   0x808 stored;
//   0xC00..0xF7F command area: ordinary memory (command block, local memory
//         for keys, IVs and blocks, results from 0xC10).
// Local memory bytes sit in the words little-endian: byte o of the command
// area is bits 8*(o%4).. of the word at 0xC00 + (o & ~3).
//
// Opcodes: 64/65 SHA-1/SHA-256 blocks (parameter 1 data address, 2 number
// of 64-byte blocks, 4.. chaining state byte-swapped; the new state replaces
// it, byte-swapped), computed with the model's own FIPS 180-4 code; 38/39
// AES-CBC encrypt/decrypt, 30 AES-CTR (1 source, 2 destination, 3 blocks,
// 4 key-size index, 5 key offset/4, 6 IV offset/4, 7 offset/4 where the
// final IV or counter goes), 32/33 one AES block in local memory (1 key
// offset/4, 2 input offset/4, 3 output offset/4, 4 key-size index), all on
// OpenSSL's AES block cipher; 120/121 copy a 16-byte block in local memory
// (1 input offset/4, 2 output offset/4) and 122/123 copy 16 * parameter 3
// bytes from parameter 1 to parameter 2 in physical memory.
//
// In virtual time every status read moves the clock forward by 10 us, so a
// driver's bounded poll ends without real time passing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "l4host/host.h"

namespace sochost {

class CryptoEngineModel : public l4host::DeviceModel {
 public:
  static constexpr uint32_t kWindowSize = 0x1000;
  static constexpr uint32_t kStatusDone = 1;
  static constexpr uint32_t kStatusError = 2;

  enum class Fault {
    NeverComplete,  // the status stays 0 until the command area is reset
    Late,           // the status turns non-zero only after `late_reads` reads
    ErrorStatus,    // the operation ends with status 2 and writes no result
  };

  struct Operation {
    uint32_t opcode = 0;
    uint32_t params[15] = {};
    uint32_t dma_phys = 0, dma_len = 0;  // physical range read, if any
    size_t cache_ops_before = 0;         // recorded cache operations at the start
    bool strict_ok = true;               // control, mode and clock gate as required
  };
  struct RegWrite {
    uint32_t offset, value;
  };

  CryptoEngineModel();

  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;

  // Status reads until an operation completes (at least 1).
  void set_polls(unsigned n);
  // The next `count` operations suffer the fault.
  void inject(Fault f, unsigned count, unsigned late_reads = 1000);
  // Strict mode: an operation started while control bits 0..2 are not 7, the
  // mode is not 0x80FF1800 or the clock gate is not 0 is a violation and ends
  // with the error status.
  void set_strict(bool on);
  // Register writes are logged while logging is on (off by default).
  void set_logging(bool on);

  std::vector<Operation> operations() const;
  std::vector<RegWrite> writes() const;
  std::vector<std::string> violations() const;
  void clear_logs();
  // A register as the model holds it (for tests; no side effects).
  uint32_t peek(uint32_t offset) const;

 private:
  void start_locked();
  bool run_locked(const Operation& op);
  bool sha_locked(const Operation& op, bool sha256);
  bool aes_dma_locked(const Operation& op, bool ctr, bool decrypt);
  bool aes_block_locked(const Operation& op, bool decrypt);
  uint8_t local_byte(uint32_t o) const;
  void set_local_byte(uint32_t o, uint8_t v);

  mutable std::mutex m_;
  uint32_t regs_[kWindowSize / 4] = {};
  unsigned polls_ = 2;
  bool busy_ = false;
  unsigned reads_left_ = 0;
  uint32_t final_status_ = kStatusDone;
  bool never_ = false;
  unsigned fault_count_[3] = {};
  unsigned late_reads_ = 1000;
  bool strict_ = false;
  bool logging_ = false;
  std::vector<Operation> ops_;
  std::vector<RegWrite> writes_;
  std::vector<std::string> violations_;
};

}  // namespace sochost
