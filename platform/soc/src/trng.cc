// Models of the true-random generator and the power-control window.
#include "sochost/trng.h"

#include <sys/random.h>

namespace sochost {
namespace {

// splitmix64: the seeded stream's generator.
uint64_t splitmix(uint64_t& s) {
  // Advances the caller's state through the reference, so successive calls continue one sequence.
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

TrngModel::TrngModel() : seeded_(false) {}
TrngModel::TrngModel(uint64_t seed) : seeded_(true), state_(seed) {}

// Takes the seed by value and yields the words that a model built with the same seed delivers from
// its first data read on, so expected values can be computed separately.
std::vector<uint32_t> TrngModel::seeded_stream(uint64_t seed, size_t n) {
  std::vector<uint32_t> v(n);
  for (auto& w : v) w = uint32_t(splitmix(seed) >> 32);
  return v;
}

// The caller must hold m_, because the seeded path advances state_.
uint32_t TrngModel::next_locked() {
  if (seeded_) return uint32_t(splitmix(state_) >> 32);
  uint32_t w = 0;
  // An error result of -1 converts to a huge unsigned value, so an interrupted call is retried
  // just like a short one.
  while (getrandom(&w, sizeof w, 0) != sizeof w) {
  }
  return w;
}

uint32_t TrngModel::read32(uint32_t offset) {
  std::lock_guard<std::mutex> l(m_);
  bool ready = (ctrl_ & kEnable) && !health_fail_;
  switch (offset) {
    case kCtrl: return ctrl_;
    case kStatus: return (ready ? kReady : 0) | (health_fail_ ? kHealthFail : 0);
    case kData:
      // A refused read neither counts nor advances the seeded stream, so no word is lost.
      if (!ready) return 0;
      ++delivered_;
      return next_locked();
    default: return 0;
  }
}

void TrngModel::write32(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> l(m_);
  if (offset == kCtrl) ctrl_ = value;
}

void TrngModel::set_health_failure(bool failed) {
  std::lock_guard<std::mutex> l(m_);
  // Leaves ctrl_ alone, so clearing the failure makes an enabled generator ready again.
  health_fail_ = failed;
}

uint64_t TrngModel::words_delivered() const {
  std::lock_guard<std::mutex> l(m_);
  return delivered_;
}

uint32_t StoredRegisters::read32(uint32_t offset) {
  std::lock_guard<std::mutex> l(m_);
  // Offsets 4 to 7 all select regs_[1]; past the end, reads give 0.
  return offset / 4 < regs_.size() ? regs_[offset / 4] : 0;
}

void StoredRegisters::write32(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> l(m_);
  if (offset / 4 < regs_.size()) regs_[offset / 4] = value;
}

}  // namespace sochost
