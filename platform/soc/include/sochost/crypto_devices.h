// The crypto server's devices on the io bus: "CRYPTO", "TRNG" and "CP_POWER".
#pragma once

#include <cstdint>
#include <memory>

#include "sochost/crypto_engine.h"
#include "sochost/trng.h"

namespace sochost {

struct CryptoDevices {
  std::shared_ptr<CryptoEngineModel> engine;
  std::shared_ptr<TrngModel> trng;
  std::shared_ptr<StoredRegisters> power;
};

constexpr uint32_t kCryptoPhys = 0x10210000u;
constexpr uint32_t kTrngPhys = 0x1020F000u;
constexpr uint32_t kCpPowerPhys = 0x10001000u;

// Puts the three models on the io bus; the TRNG is seeded when `seeded`, else
// it reads the host's random source.  Each of the three can be left out.
CryptoDevices add_crypto_devices(bool seeded, uint64_t seed = 0, bool with_engine = true,
                                 bool with_trng = true, bool with_power = true);

}  // namespace sochost
