// The simulator core: CRC-8, register files, transcript, faults, the
// transfer dispatcher with its virtual-time cost, and the stream chip.
#include <string.h>

#include <sstream>

#include "l4host/clock.h"
#include "sensorhost/chip.h"
#include "teehost/tee_host.h"

namespace sensorhost {

// Each transfer clears the reply, lets the chip's decode() fill it, applies matching faults,
// records the result and then advances the virtual clock by the time the bus would take. The
// attach functions connect a chip to the SPI hooks and turn the clock setting into a rate.
// Register files and the CRC-8 serve the chip models, and the CRC takes a start value so that a
// later call can continue an earlier one.
uint8_t crc8(const uint8_t* data, size_t n, uint8_t crc) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x31 : crc << 1);
  }
  return crc;
}

RegisterFile::RegisterFile(int banks) : banks_(size_t(banks < 1 ? 1 : banks)) {
  // Every bank spans the full 16-bit range, so an address needs no check.
  for (auto& b : banks_) b.assign(0x10000, 0);
}
uint16_t RegisterFile::get(uint16_t address, int bank) const {
  // Bank numbers wrap, so on a single-bank file bank 1 is bank 0.
  return banks_[size_t(bank) % banks_.size()][address];
}
void RegisterFile::set(uint16_t address, uint16_t value, int bank) {
  banks_[size_t(bank) % banks_.size()][address] = value;
}
void RegisterFile::clear() {
  for (auto& b : banks_) b.assign(0x10000, 0);
}

void Transcript::add(Op op) {
  if (enabled_) ops_.push_back(std::move(op));
}

std::vector<std::string> Transcript::names(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const Op& o : ops_)
    if (std::string_view(o.name).substr(0, prefix.size()) == prefix) out.push_back(o.name);
  return out;
}

size_t Transcript::count(std::string_view prefix) const { return names(prefix).size(); }

// Returns the transcript's size when nothing matches, so the caller must test for that before
// indexing.
size_t Transcript::find(std::string_view prefix, size_t from) const {
  for (size_t i = from; i < ops_.size(); ++i)
    if (std::string_view(ops_[i].name).substr(0, prefix.size()) == prefix) return i;
  return ops_.size();
}

std::string diff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  if (want == got) return "";
  std::ostringstream o;
  const size_t n = want.size() > got.size() ? want.size() : got.size();
  for (size_t i = 0; i < n; ++i) {
    // The shorter list is padded, so extra or absent entries show up as differences.
    const std::string w = i < want.size() ? want[i] : "(none)";
    const std::string g = i < got.size() ? got[i] : "(none)";
    o << (w == g ? "  " : "! ") << i << ": want " << w;
    if (w != g) o << "  got " << g;
    o << "\n";
  }
  return o.str();
}

Chip::Chip(uint16_t chip_id, Scene scene)
    : chip_id_(chip_id), scene_(std::move(scene)), start_ns_(l4host::clock::now_ns()) {}

uint64_t Chip::now_ns() const { return l4host::clock::now_ns(); }
uint64_t Chip::since_start_ns() const { return now_ns() - start_ns_; }

void Chip::transfer(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) {
  if (hz == 0) hz = 1000000;
  const uint64_t t0 = now_ns();
  memset(in, 0, n);
  Op op = decode(out, in, n, hz);
  if (op.answer_at > n) op.answer_at = n;
  // Growing keeps the counts of earlier faults, so one added midway starts from zero without
  // disturbing them.
  fault_hits_.resize(faults_.size(), 0);
  for (size_t i = 0; i < faults_.size(); ++i) {
    const Fault& f = faults_[i];
    if (std::string_view(op.name).substr(0, f.match.size()) != f.match) continue;
    const int seen = fault_hits_[i]++;
    // Matches are counted from the first, skipped ones included: skip 2 with times 3 hits the
    // third, fourth and fifth. A negative times has no end.
    if (seen < f.skip || (f.times >= 0 && seen >= f.skip + f.times)) continue;
    switch (f.kind) {
      case FaultKind::stuck_high: memset(in, 0xFF, n); break;
      case FaultKind::stuck_low: memset(in, 0x00, n); break;
      case FaultKind::flip_bits:
        // Only answer bytes are flipped, while the stuck kinds overwrite the whole reply. Faults
        // apply in list order to the same buffer, so a later one works on the earlier one's
        // result.
        for (size_t k = op.answer_at; k < n; ++k) in[k] ^= f.mask;
        break;
      case FaultKind::answer:
        for (size_t k = 0; k < f.bytes.size() && op.answer_at + k < n; ++k)
          in[op.answer_at + k] = f.bytes[k];
        break;
    }
  }
  op.t_ns = t0;
  op.hz = hz;
  if (transcript_.enabled()) {
    op.tx.assign(out, out + n);
    // Copied after the faults, so the transcript shows what the host received.
    op.rx.assign(in, in + n);
    transcript_.add(std::move(op));
  }
  // The bit time of the transfer and a small overhead for chip select.
  l4host::clock::advance_ns(uint64_t(n) * 8ull * 1000000000ull / hz + 2000);
}

uint32_t bus_hz(uint32_t count) {
  if (count == 0) return 1000000;
  // A count of 15 gives 120 MHz / 30 = 4 MHz.
  return uint32_t(120000000u / (2u * count));
}

void attach(std::shared_ptr<Chip> chip) {
  if (!chip) {
    teehost::spi_attach_clocked(nullptr);
    return;
  }
  teehost::spi_attach_clocked(
      [chip](const uint8_t* out, uint8_t* in, size_t n, const nw_chip_conf& conf) {
        chip->transfer(out, in, n, bus_hz(conf.high_time));
      });
}

void attach_to_task(l4host::Task* task, std::shared_ptr<Chip> chip) {
  if (!chip) {
    teehost::spi_attach_task(task, nullptr);
    return;
  }
  teehost::spi_attach_task(
      task, [chip](const uint8_t* out, uint8_t* in, size_t n, const nw_chip_conf& conf) {
        chip->transfer(out, in, n, bus_hz(conf.high_time));
      });
}

StreamChip::StreamChip(uint16_t chip_id, std::vector<uint8_t> stream)
    : Chip(chip_id, Scene{}), stream_(std::move(stream)) {}

Op StreamChip::decode(const uint8_t*, uint8_t* in, size_t n, uint32_t) {
  // The position carries over between transfers, and once the stream is used up the reply is 0xFF.
  for (size_t i = 0; i < n; ++i) in[i] = pos_ < stream_.size() ? stream_[pos_++] : 0xFF;
  Op op;
  op.name = "stream";
  op.answer_at = 0;
  return op;
}

}  // namespace sensorhost
