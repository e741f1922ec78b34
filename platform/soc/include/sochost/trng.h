// Model of the SoC's true-random generator, the device "TRNG" on the io bus.
//
// Its register layout is this project's own:
//   0x00 control: bit 0 enables the generator;
//   0x04 status:  bit 0 a word is ready (enabled and healthy), bit 1 the
//                 health test failed (no words are delivered);
//   0x08 data:    each read delivers the next 32-bit word (0 when no word is
//                 ready).
// Words come from a seeded stream (tests) or the host's random source.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "l4host/host.h"

namespace sochost {

class TrngModel : public l4host::DeviceModel {
 public:
  static constexpr uint32_t kWindowSize = 0x100;
  static constexpr uint32_t kCtrl = 0x00, kStatus = 0x04, kData = 0x08;
  static constexpr uint32_t kEnable = 1, kReady = 1, kHealthFail = 2;

  // Host random source.
  TrngModel();
  // Seeded stream.
  explicit TrngModel(uint64_t seed);

  // The first n words of the seeded stream of `seed`.
  static std::vector<uint32_t> seeded_stream(uint64_t seed, size_t n);

  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;

  void set_health_failure(bool failed);
  uint64_t words_delivered() const;

 private:
  uint32_t next_locked();
  mutable std::mutex m_;
  bool seeded_;
  uint64_t state_ = 0;
  uint32_t ctrl_ = 0;
  bool health_fail_ = false;
  uint64_t delivered_ = 0;
};

// The power-control window "CP_POWER": stored registers.
class StoredRegisters : public l4host::DeviceModel {
 public:
  uint32_t read32(uint32_t offset) override;
  void write32(uint32_t offset, uint32_t value) override;

 private:
  std::mutex m_;
  std::vector<uint32_t> regs_ = std::vector<uint32_t>(64, 0);
};

}  // namespace sochost
