// The normal world's RPMB driver stand-in (see rpmb_driver.h).
#include "sochost/rpmb_driver.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include "teehost/vfs_host.h"
#include "vexa_vfs.h"

namespace sochost {

using namespace rpmb;

namespace {

constexpr char kNode[] = "/dev/emmcrpmb0";
constexpr uint32_t kMaxFrames = 256;

// Forwards ioctls to the driver through a plain pointer it does not own, so the driver must
// outlive the registration.
class Node : public teehost::VfsDevice {
 public:
  explicit Node(RpmbDriver* d) : d_(d) {}
  int ioctl(uint32_t request, void* arg) override { return d_->ioctl(request, arg); }

 private:
  RpmbDriver* d_;
};

}  // namespace

RpmbDriver::RpmbDriver(std::shared_ptr<RpmbCard> card, uint32_t max_write_size)
    : card_(std::move(card)), max_write_size_(max_write_size) {}

void RpmbDriver::attach() { teehost::vfs_register_device(kNode, std::make_shared<Node>(this)); }
void RpmbDriver::detach() { teehost::vfs_register_device(kNode, nullptr); }

void RpmbDriver::set_faults(const RpmbDriverFaults& f) {
  std::lock_guard<std::mutex> l(m_);
  faults_ = f;
}

std::shared_ptr<RpmbCard> RpmbDriver::card() const {
  std::lock_guard<std::mutex> l(m_);
  return card_;
}

void RpmbDriver::set_card(std::shared_ptr<RpmbCard> card) {
  std::lock_guard<std::mutex> l(m_);
  card_ = std::move(card);
}

std::vector<Frame> RpmbDriver::sent_frames() const {
  std::lock_guard<std::mutex> l(m_);
  return sent_;
}

void RpmbDriver::clear_sent() {
  std::lock_guard<std::mutex> l(m_);
  sent_.clear();
}

// Sends the key, asks for the result and reads it back, in that order. Returns the card's result
// code, or -EIO if the card has no power. These frames skip fault injection and are not added to
// sent_.
int RpmbDriver::program_key(const uint8_t key[32]) {
  std::lock_guard<std::mutex> l(m_);
  Frame f{};
  memcpy(f.data() + kMacAt, key, 32);
  put16(f, kTypeAt, kProgramKey);
  Frame rr{};
  put16(rr, kTypeAt, kResultRead);
  Frame resp{};
  if (!card_->write_frames(f.data(), 1) || !card_->write_frames(rr.data(), 1) ||
      !card_->read_frames(resp.data(), 1))
    return -EIO;
  return get16(resp, kResultAt);
}

// Runs one exchange and puts the answer in the caller's buffer, over the request. Expects m_ to be
// held. The length must be a nonzero multiple of 1024, at most 256 * 1024 = 262144.
int RpmbDriver::transfer(uint32_t request, uint8_t* buffer, uint32_t length) {
  if (!buffer || length == 0 || length % 1024 != 0 || length / 1024 > kMaxFrames) return -EINVAL;
  const size_t n = length / 1024;
  bool replay = false;
  // The count is used up even if no saved answer of the right size exists to replay.
  if (faults_.replay_count > 0) {
    --faults_.replay_count;
    replay = true;
  }
  if (request == 5) {
    for (size_t k = 0; k < n; ++k) {
      Frame f;
      memcpy(f.data(), buffer + k * kFrame, kFrame);
      // Recorded before the drop decision, so sent_ also holds frames the card never received.
      sent_.push_back(f);
    }
    bool drop = false;
    if (faults_.drop_write_count > 0) {
      --faults_.drop_write_count;
      drop = true;
    }
    // After a dropped write the result request still goes out, and the card reports its previous
    // operation.
    if (!drop && !card_->write_frames(buffer, n)) return -EIO;
    Frame rr{};
    put16(rr, kTypeAt, kResultRead);
    sent_.push_back(rr);
    if (!card_->write_frames(rr.data(), 1) || !card_->read_frames(buffer, 1)) return -EIO;
    // The stale answer replaces the fresh one before being saved again, so consecutive replays
    // repeat the same frame.
    if (replay && last_write_.size() == kFrame) memcpy(buffer, last_write_.data(), kFrame);
    last_write_.assign(buffer, buffer + kFrame);
  } else {
    Frame f;
    memcpy(f.data(), buffer, kFrame);
    sent_.push_back(f);
    // Only the first frame is sent as the request; n sets how many frames come back.
    if (!card_->write_frames(buffer, 1) || !card_->read_frames(buffer, n)) return -EIO;
    // A saved two-frame answer is not replayed into a one-frame read.
    if (replay && last_read_.size() == n * kFrame) memcpy(buffer, last_read_.data(), n * kFrame);
    last_read_.assign(buffer, buffer + n * kFrame);
  }
  // A write answers with one frame, whatever its length. The faults below change only the buffer,
  // after last_write_ or last_read_ was saved, and leave the MAC as it was.
  const size_t answer = (request == 5 ? 1 : n) * kFrame;
  if (faults_.address_count > 0) {
    --faults_.address_count;
    for (size_t k = 0; k < answer / kFrame; ++k) {
      buffer[k * kFrame + kAddressAt] = uint8_t(faults_.address >> 8);
      buffer[k * kFrame + kAddressAt + 1] = uint8_t(faults_.address);
    }
  }
  if (faults_.flip_count > 0) {
    --faults_.flip_count;
    // An offset past the answer flips nothing but still uses up one count.
    if (faults_.flip_offset < answer) buffer[faults_.flip_offset] ^= faults_.flip_mask;
  }
  return 0;
}

int RpmbDriver::ioctl(uint32_t request, void* arg) {
  std::lock_guard<std::mutex> l(m_);
  // Comes before the argument check and any card access, so an injected failure leaves the card
  // untouched.
  if (faults_.fail_count > 0 && faults_.fail_request == request) {
    --faults_.fail_count;
    return -EIO;
  }
  if (!arg) return -EFAULT;
  switch (request) {
    case 5:
    case 6: {
      auto* t = static_cast<vexa_rpmb_transfer*>(arg);
      return transfer(request, t->buffer, t->length);
    }
    case 7: {
      Frame f{};
      put16(f, kTypeAt, kReadCounter);
      if (getrandom(f.data() + kNonceAt, 16, 0) != 16) return -EIO;
      sent_.push_back(f);
      Frame resp{};
      if (!card_->write_frames(f.data(), 1) || !card_->read_frames(resp.data(), 1)) return -EIO;
      // Bit 7 is masked so an expired counter can still be read.
      if ((get16(resp, kResultAt) & 0x7F) != kOk) return -EIO;
      uint32_t c = get32(resp, kCounterAt);
      if (faults_.stale_counter_count > 0) {
        --faults_.stale_counter_count;
        // Reports one less than the card's value; a counter of 0 becomes 0xFFFFFFFF.
        c -= 1;
      }
      memcpy(arg, &c, 4);
      return 0;
    }
    case 8:
      // The caller must provide room for 4 bytes, filled in host byte order.
      memcpy(arg, &max_write_size_, 4);
      return 0;
    default:
      return -ENOTTY;
  }
}

}  // namespace sochost
