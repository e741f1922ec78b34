// Simulated sensor chips on the SPI bus: the common core.
//
// A chip object sees only bus traffic.  Each full-duplex transfer goes to the
// family's frame codec (Chip::decode), which answers within the transfer and
// names the operation it decoded; the core then applies injected faults,
// records the operation in the transcript and advances the one clock by the
// transfer's bit time, so a driver polling without delay still sees the
// model's scheduled events arrive.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sensorhost/scene.h"

namespace l4host {
namespace k {
struct Task;
}
using Task = k::Task;
}  // namespace l4host

namespace sensorhost {

// CRC-8, polynomial 0x31, most significant bit first, no reflection, no
// final XOR (the parameters of the drivers' frame checksums).
uint8_t crc8(const uint8_t* data, size_t n, uint8_t init = 0);

// A running CRC-8: cleared, fed frame by frame, read at any time.
struct Crc8 {
  uint8_t value = 0;
  void clear() { value = 0; }
  void feed(const uint8_t* data, size_t n) { value = crc8(data, n, value); }
};

// A register file of 8- or 16-bit registers at 16-bit addresses, in banks.
class RegisterFile {
 public:
  explicit RegisterFile(int banks = 1);
  uint16_t get(uint16_t address, int bank = 0) const;
  void set(uint16_t address, uint16_t value, int bank = 0);
  void clear();

 private:
  std::vector<std::vector<uint16_t>> banks_;
};

// One decoded operation of the bus.
struct Op {
  uint64_t t_ns = 0;          // clock at the start of the transfer
  uint32_t hz = 0;            // bus clock of the transfer
  std::string name;           // decoded operation, e.g. "wreg 2810=01"
  std::vector<uint8_t> tx;    // every byte clocked out
  std::vector<uint8_t> rx;    // every byte clocked in
  size_t answer_at = 0;       // index of the first answer byte in rx (n: no answer)
};

// The decoded operations in order, for tests.
class Transcript {
 public:
  void set_enabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  void add(Op op);
  void clear() { ops_.clear(); }
  const std::vector<Op>& ops() const { return ops_; }
  // Names of the operations whose name starts with `prefix`.
  std::vector<std::string> names(std::string_view prefix = "") const;
  size_t count(std::string_view prefix) const;
  // Index of the first operation from `from` whose name starts with
  // `prefix`, or ops().size().
  size_t find(std::string_view prefix, size_t from = 0) const;

 private:
  bool enabled_ = true;
  std::vector<Op> ops_;
};

// A readable line-by-line diff of two name sequences: empty when equal.
std::string diff(const std::vector<std::string>& want, const std::vector<std::string>& got);

// Faults injected into the answers of matching transfers.
enum class FaultKind {
  stuck_high,  // every byte clocked in is 0xFF (as with no device)
  stuck_low,   // every byte clocked in is 0x00
  flip_bits,   // each answer byte XOR mask
  answer,      // the answer bytes replaced by `bytes` (as far as they reach)
};
struct Fault {
  std::string match;  // prefix of the decoded name; empty matches every transfer
  FaultKind kind = FaultKind::stuck_high;
  uint8_t mask = 0x01;
  std::vector<uint8_t> bytes;
  int skip = 0;    // matching transfers let through first
  int times = -1;  // matching transfers hit after that (-1: all)
};

class Chip {
 public:
  Chip(uint16_t chip_id, Scene scene);
  virtual ~Chip() = default;

  // One full-duplex transfer of n bytes at `hz`.
  void transfer(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz);

  uint16_t chip_id() const { return chip_id_; }
  Scene& scene() { return scene_; }
  Transcript& transcript() { return transcript_; }
  void add_fault(Fault f) { faults_.push_back(std::move(f)); }
  void clear_faults() {
    faults_.clear();
    fault_hits_.clear();
  }
  // Protocol violations the chip saw (a wrong CRC from the driver, an
  // unknown frame), in order.
  const std::vector<std::string>& violations() const { return violations_; }
  // Virtual time since the chip was made, for the scene's timeline.
  uint64_t since_start_ns() const;

 protected:
  // The family's codec: reads the n bytes clocked out and fills the n bytes
  // clocked in (pre-set to 0x00); returns the decoded operation with its
  // name and the index of the first answer byte.
  virtual Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) = 0;
  void violation(std::string what) { violations_.push_back(std::move(what)); }
  uint64_t now_ns() const;

 private:
  uint16_t chip_id_;
  Scene scene_;
  uint64_t start_ns_;
  Transcript transcript_;
  std::vector<Fault> faults_;
  std::vector<int> fault_hits_;
  std::vector<std::string> violations_;
};

// The bus clock of a transfer from its controller configuration:
// 120 MHz / (2 x clock count).
uint32_t bus_hz(uint32_t clock_count);

// Puts `chip` on the trusted platform's SPI bus (null detaches).
void attach(std::shared_ptr<Chip> chip);
// Puts `chip` on the bus of one task only (null detaches it there), for a
// process in which two TA programs drive chips of their own.
void attach_to_task(l4host::Task* task, std::shared_ptr<Chip> chip);

// A chip whose every transfer is answered from a byte stream (0xFF once it
// is used up); for fuzzing drivers with arbitrary answers.
class StreamChip : public Chip {
 public:
  StreamChip(uint16_t chip_id, std::vector<uint8_t> stream);

 protected:
  Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) override;

 private:
  std::vector<uint8_t> stream_;
  size_t pos_ = 0;
};

// A chip of the family that serves `chip_id`, or null when no plugin does.
std::shared_ptr<Chip> make_chip(uint16_t chip_id, Scene scene);

// The TA program's chip: when the host setting FP_HOST_SENSOR names a chip
// id with a plugin, attaches that chip with the scene file "sensor-scene"
// of the device folder and switches the clock to virtual time.  Returns the
// chip, or null when the setting is unset, empty or names no plugin (the
// bus then reads 0xFF).
std::shared_ptr<Chip> attach_from_host_settings();
// The same for a program that drives some chip families only: a chip id for
// which `accept` answers false is not attached either.
std::shared_ptr<Chip> attach_from_host_settings(bool (*accept)(uint16_t chip_id));
// The chip of the setting as above, with the clock on virtual time, but not
// attached: the caller puts it on the bus of the task that drives it.
std::shared_ptr<Chip> chip_from_host_settings(bool (*accept)(uint16_t chip_id));

// True for the ids of the second TA's sensor family (0x54, 0x80, 0x88, 0x96
// and 0x98).
bool second_family_chip(uint16_t chip_id);

}  // namespace sensorhost
