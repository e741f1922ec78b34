// The normal world's RPMB driver behind "/dev/emmcrpmb0": requests 5 (write
// the request frames, answer the result frame), 6 (send the read request,
// answer the response frames), 7 (the write counter) and 8 (the maximum
// write size) on the card, with hooks that make it misbehave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sochost/rpmb_card.h"

namespace sochost {

struct RpmbDriverFaults {
  uint32_t fail_request = 0;   // requests of this number (5..8) fail...
  unsigned fail_count = 0;     // ...this many times (-EIO)
  unsigned flip_count = 0;     // the next n frame answers (5, 6) get byte flip_offset
  uint32_t flip_offset = 0;    // of the answer buffer xor-ed with flip_mask
  uint8_t flip_mask = 0xFF;
  unsigned replay_count = 0;   // the next n answers of request 6 (or 5) repeat the last one
  unsigned address_count = 0;  // the next n frame answers carry address `address`
  uint16_t address = 0;
  unsigned drop_write_count = 0;    // the next n writes never reach the card
  unsigned stale_counter_count = 0;  // the next n counter answers are one below
};

class RpmbDriver {
 public:
  explicit RpmbDriver(std::shared_ptr<RpmbCard> card, uint32_t max_write_size = 32);
  // Serves "/dev/emmcrpmb0" of the normal world's file calls.
  void attach();
  static void detach();

  void set_faults(const RpmbDriverFaults& f);
  std::shared_ptr<RpmbCard> card() const;
  void set_card(std::shared_ptr<RpmbCard> card);
  // Every request frame the card was sent, in order (for tests).
  std::vector<rpmb::Frame> sent_frames() const;
  void clear_sent();
  // Programs the card's key (what a factory does once).  The card's result.
  int program_key(const uint8_t key[32]);

  int ioctl(uint32_t request, void* arg);

 private:
  int transfer(uint32_t request, uint8_t* buffer, uint32_t length);
  mutable std::mutex m_;
  std::shared_ptr<RpmbCard> card_;
  uint32_t max_write_size_;
  RpmbDriverFaults faults_;
  std::vector<rpmb::Frame> sent_;
  std::vector<uint8_t> last_read_, last_write_;
};

}  // namespace sochost
