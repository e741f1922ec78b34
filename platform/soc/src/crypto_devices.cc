// The crypto server's devices on the io bus.
#include "sochost/crypto_devices.h"

namespace sochost {

// Registers the chosen crypto engine, random generator and power-control models on the io bus, and
// returns the same shared objects so a caller can inspect them later. The seed matters only when
// the seeded generator is requested.
CryptoDevices add_crypto_devices(bool seeded, uint64_t seed, bool with_engine, bool with_trng,
                                 bool with_power) {
  CryptoDevices d;
  if (with_engine) {
    d.engine = std::make_shared<CryptoEngineModel>();
    l4host::io_add_device("CRYPTO", kCryptoPhys, CryptoEngineModel::kWindowSize, 0, d.engine);
  }
  if (with_trng) {
    d.trng = seeded ? std::make_shared<TrngModel>(seed) : std::make_shared<TrngModel>();
    l4host::io_add_device("TRNG", kTrngPhys, TrngModel::kWindowSize, 0, d.trng);
  }
  if (with_power) {
    d.power = std::make_shared<StoredRegisters>();
    l4host::io_add_device("CP_POWER", kCpPowerPhys, 0x100, 0, d.power);
  }
  return d;
}

}  // namespace sochost
