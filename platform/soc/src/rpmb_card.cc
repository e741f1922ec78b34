// The card's RPMB partition (see rpmb_card.h).
#include "sochost/rpmb_card.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace sochost {

namespace rpmb {
// Multi-byte frame fields are big-endian: the bytes 01 02 at offset at read as 0x0102.
uint16_t get16(const Frame& f, size_t at) { return uint16_t((f[at] << 8) | f[at + 1]); }
uint32_t get32(const Frame& f, size_t at) {
  return (uint32_t(f[at]) << 24) | (uint32_t(f[at + 1]) << 16) | (uint32_t(f[at + 2]) << 8) |
         f[at + 3];
}
void put16(Frame& f, size_t at, uint16_t v) {
  f[at] = uint8_t(v >> 8);
  f[at + 1] = uint8_t(v);
}
void put32(Frame& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (24 - 8 * i));
}
}  // namespace rpmb

using namespace rpmb;

namespace {

// Not NUL-terminated, so code must use sizeof, which is exactly 8.
constexpr char kMagic[8] = {'R', 'P', 'M', 'B', 'I', 'M', 'G', '1'};

// Keeps the image only as long as the object lives. load() yields nullopt until the first store(),
// so a new card on it starts blank.
class MemoryImage : public RpmbImage {
 public:
  std::optional<std::string> load() override {
    std::lock_guard<std::mutex> l(m_);
    return bytes_;
  }
  bool store(const std::string& b) override {
    std::lock_guard<std::mutex> l(m_);
    bytes_ = b;
    return true;
  }

 private:
  std::mutex m_;
  std::optional<std::string> bytes_;
};

class FileImage : public RpmbImage {
 public:
  explicit FileImage(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> load() override {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(r));
    ::close(fd);
    // The loop ends on 0 at end of file or on a negative error. After an error the bytes read so
    // far are dropped, so a partial image is not parsed.
    if (r < 0) return std::nullopt;
    return out;
  }
  bool store(const std::string& b) override {
    // The new image is built beside the old one and renamed over it, so path_ names either the old
    // contents or the complete new ones.
    std::string tmp = path_ + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // fsync has to come before the rename, or the name could point at data that has not reached
    // the disk.
    bool ok = ::write(fd, b.data(), b.size()) == ssize_t(b.size()) && fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<RpmbImage> memory_rpmb_image() { return std::make_shared<MemoryImage>(); }
std::shared_ptr<RpmbImage> file_rpmb_image(const std::string& path) {
  return std::make_shared<FileImage>(path);
}

RpmbCard::RpmbCard(std::shared_ptr<RpmbImage> image, uint32_t blocks)
    : image_(std::move(image)), blocks_(blocks) {
  // With no image, or one that parse() rejects, state_ keeps its defaults.
  if (auto b = image_->load()) parse(*b, &state_);
}

// Layout: magic, key flag, 32 key bytes if the flag is 1, counter, block count, then address and
// 256 bytes for each block. Integers are little-endian here, unlike those in frames. A keyed card
// with two blocks takes 8 + 1 + 32 + 4 + 4 + 2 * 260 = 569 bytes. parse() must change in step with
// this.
std::string RpmbCard::serialise(const State& s) const {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(s.key ? 1 : 0);
  if (s.key) out.append(reinterpret_cast<const char*>(s.key->data()), 32);
  for (int i = 0; i < 4; ++i) out.push_back(char(s.counter >> (8 * i)));
  uint32_t n = uint32_t(s.blocks.size());
  for (int i = 0; i < 4; ++i) out.push_back(char(n >> (8 * i)));
  for (const auto& [a, b] : s.blocks) {
    for (int i = 0; i < 4; ++i) out.push_back(char(a >> (8 * i)));
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return out;
}

// Fills a local State and moves it to *s only at the end, so a false return leaves *s untouched.
// Bytes after the last block are ignored.
bool RpmbCard::parse(const std::string& b, State* s) {
  size_t p = sizeof kMagic;
  auto u32 = [&](uint32_t* v) {
    // p never passes b.size(), so this subtraction cannot wrap.
    if (b.size() - p < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= uint32_t(uint8_t(b[p + i])) << (8 * i);
    p += 4;
    return true;
  };
  if (b.size() < p + 1 || memcmp(b.data(), kMagic, sizeof kMagic) != 0) return false;
  State st;
  if (b[p++]) {
    if (b.size() - p < 32) return false;
    st.key.emplace();
    memcpy(st.key->data(), b.data() + p, 32);
    p += 32;
  }
  uint32_t n = 0;
  if (!u32(&st.counter) || !u32(&n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t a = 0;
    // Checking on every round means an oversized n fails as soon as the bytes run out.
    if (!u32(&a) || b.size() - p < 256) return false;
    auto& blk = st.blocks[a];
    memcpy(blk.data(), b.data() + p, 256);
    p += 256;
  }
  *s = std::move(st);
  return true;
}

// Computes one HMAC over the kMacInput bytes from kDataAt of all n frames, joined in order. The
// key must be present, which callers check first. Since the input is copied out beforehand, out
// may point into frames.
void RpmbCard::mac(const uint8_t* frames, size_t n, uint8_t out[32]) const {
  std::vector<uint8_t> input(n * kMacInput);
  for (size_t k = 0; k < n; ++k)
    memcpy(input.data() + k * kMacInput, frames + k * kFrame + kDataAt, kMacInput);
  unsigned len = 0;
  HMAC(EVP_sha256(), state_.key->data(), 32, input.data(), input.size(), out, &len);
}

// Stores the next state before adopting it, so a failed store leaves memory and image at the old
// state. Failed attempts count in ops_ too. False means either a store failure or a simulated
// power cut, and callers tell them apart by powered_.
bool RpmbCard::program(const State& next) {
  ++ops_;
  if (cut_at_ && ops_ == cut_at_) {
    // With cut_after_ set, the change is committed although the caller still sees a failure.
    if (cut_after_ && image_->store(serialise(next))) state_ = next;
    powered_ = false;
    return false;
  }
  if (!image_->store(serialise(next))) return false;
  state_ = next;
  return true;
}

// The return value only says whether the card has power. Protocol errors go into last_result_,
// which the host fetches with a kResultRead request followed by read_frames().
bool RpmbCard::write_frames(const uint8_t* frames, size_t n) {
  std::lock_guard<std::mutex> l(m_);
  if (!powered_ || n == 0) return powered_;
  Frame f0;
  memcpy(f0.data(), frames, kFrame);
  const uint16_t type = get16(f0, kTypeAt);
  const uint16_t expired = state_.counter == 0xFFFFFFFFu ? kCounterExpired : 0;
  // A new request discards an unanswered one, so read_frames() answers only the latest.
  pending_ = 0;
  switch (type) {
    case kProgramKey: {
      last_type_ = kProgramKeyResp;
      last_address_ = 0;
      // The key can be set once, and only by a single frame.
      if (state_.key || n != 1) {
        last_result_ = kGeneralFailure | expired;
        return true;
      }
      State next = state_;
      next.key.emplace();
      // The key travels in the MAC field; there is no earlier key to authenticate this request
      // with.
      memcpy(next.key->data(), f0.data() + kMacAt, 32);
      if (!program(next)) {
        last_result_ = kWriteFailure;
        return powered_;
      }
      last_result_ = kOk;
      return true;
    }
    case kReadCounter:
    case kRead:
      pending_ = type;
      // The nonce and address are needed later, when read_frames() builds the answer.
      pending_req_ = f0;
      return true;
    case kResultRead:
      // The last_ fields stay as they are, so the outcome of the preceding operation can still be
      // reported.
      pending_ = type;
      return true;
    case kWrite: {
      last_type_ = kWriteResp;
      const uint16_t address = get16(f0, kAddressAt);
      last_address_ = address;
      if (!state_.key) {
        last_result_ = kKeyNotProgrammed;
        return true;
      }
      // At 0xFFFFFFFF writes stop for good; wrapping to 0 would let old authenticated frames match
      // the counter again.
      if (expired) {
        last_result_ = kWriteFailure | expired;
        return true;
      }
      // Each frame must repeat the same type and address, and carry the total n as its count.
      bool same = true;
      for (size_t k = 0; k < n; ++k) {
        Frame f;
        memcpy(f.data(), frames + k * kFrame, kFrame);
        same = same && get16(f, kTypeAt) == kWrite && get16(f, kAddressAt) == address &&
               get16(f, kCountAt) == n;
      }
      if (!same) {
        last_result_ = kGeneralFailure;
        return true;
      }
      // The sum is taken in 64 bits so it cannot wrap. With 128 blocks, address 127 accepts one
      // frame (128) but not two (129).
      if (uint64_t(address) + n > blocks_) {
        last_result_ = kAddressFailure;
        return true;
      }
      // The MAC and counter are taken from the last frame, though the MAC covers all of them.
      Frame last;
      memcpy(last.data(), frames + (n - 1) * kFrame, kFrame);
      uint8_t m[32];
      mac(frames, n, m);
      if (memcmp(m, last.data() + kMacAt, 32) != 0) {
        last_result_ = kAuthFailure;
        return true;
      }
      if (get32(last, kCounterAt) != state_.counter) {
        last_result_ = kCounterFailure;
        return true;
      }
      // All blocks and the counter go through one program() call, so a multi-block write lands
      // whole or not at all.
      State next = state_;
      for (size_t k = 0; k < n; ++k) {
        auto& blk = next.blocks[address + uint32_t(k)];
        memcpy(blk.data(), frames + k * kFrame + kDataAt, 256);
      }
      // The counter rises by one per request, not per block.
      next.counter = state_.counter + 1;
      if (!program(next)) {
        last_result_ = kWriteFailure;
        return powered_;
      }
      // The write that takes the counter from 0xFFFFFFFE to its maximum is committed, yet reports
      // expiry.
      last_result_ = next.counter == 0xFFFFFFFFu ? kCounterExpired : kOk;
      return true;
    }
    default:
      last_type_ = 0;
      last_result_ = kGeneralFailure | expired;
      return true;
  }
}

// Answers the pending request once; a second call without a new request gets the default error
// frame. The buffer is zeroed first, so frames beyond a single-frame answer read as zeros.
bool RpmbCard::read_frames(uint8_t* frames, size_t n) {
  std::lock_guard<std::mutex> l(m_);
  if (!powered_) return false;
  memset(frames, 0, n * kFrame);
  const uint16_t expired = state_.counter == 0xFFFFFFFFu ? kCounterExpired : 0;
  const uint16_t pending = pending_;
  pending_ = 0;
  if (n == 0) return true;
  Frame f{};
  switch (pending) {
    case kReadCounter: {
      put16(f, kTypeAt, kReadCounterResp);
      memcpy(f.data() + kNonceAt, pending_req_.data() + kNonceAt, 16);
      // Without a key no MAC can be made, so this answer goes out unsigned.
      if (!state_.key) {
        put16(f, kResultAt, kKeyNotProgrammed);
      } else {
        put32(f, kCounterAt, state_.counter);
        put16(f, kResultAt, expired);
        mac(f.data(), 1, f.data() + kMacAt);
      }
      memcpy(frames, f.data(), kFrame);
      return true;
    }
    case kResultRead: {
      put16(f, kTypeAt, last_type_);
      put16(f, kResultAt, last_result_);
      put16(f, kAddressAt, last_address_);
      if (state_.key) {
        put32(f, kCounterAt, state_.counter);
        mac(f.data(), 1, f.data() + kMacAt);
      }
      memcpy(frames, f.data(), kFrame);
      return true;
    }
    case kRead: {
      const uint16_t address = get16(pending_req_, kAddressAt);
      uint16_t result = expired;
      if (!state_.key)
        result = kKeyNotProgrammed;
      else if (uint64_t(address) + n > blocks_)
        result = kAddressFailure | expired;
      for (size_t k = 0; k < n; ++k) {
        Frame r{};
        put16(r, kTypeAt, kReadResp);
        put16(r, kAddressAt, address);
        put16(r, kCountAt, uint16_t(n));
        put16(r, kResultAt, result);
        memcpy(r.data() + kNonceAt, pending_req_.data() + kNonceAt, 16);
        // Masking bit 7 drops the expiry flag, so reads keep working after the counter is
        // exhausted.
        if ((result & 0x7F) == kOk) {
          auto it = state_.blocks.find(address + uint32_t(k));
          // A block that was never written stays zero in the answer.
          if (it != state_.blocks.end()) memcpy(r.data() + kDataAt, it->second.data(), 256);
        }
        memcpy(frames + k * kFrame, r.data(), kFrame);
      }
      // One MAC over all frames goes into the last one, for address errors as well.
      if (state_.key) mac(frames, n, frames + (n - 1) * kFrame + kMacAt);
      return true;
    }
    default:
      put16(f, kResultAt, kGeneralFailure | expired);
      memcpy(frames, f.data(), kFrame);
      return true;
  }
}

void RpmbCard::cut_power_at(unsigned k, bool after_commit) {
  std::lock_guard<std::mutex> l(m_);
  // k counts from now: with ops_ at 5, k = 2 cuts power at operation 7. Zero disarms the cut.
  cut_at_ = k ? ops_ + k : 0;
  cut_after_ = after_commit;
}

bool RpmbCard::powered() const {
  std::lock_guard<std::mutex> l(m_);
  return powered_;
}

unsigned RpmbCard::program_operations() const {
  std::lock_guard<std::mutex> l(m_);
  return ops_;
}

bool RpmbCard::key_programmed() const {
  std::lock_guard<std::mutex> l(m_);
  return bool(state_.key);
}

uint32_t RpmbCard::counter() const {
  std::lock_guard<std::mutex> l(m_);
  return state_.counter;
}

std::array<uint8_t, 256> RpmbCard::block(uint32_t address) const {
  std::lock_guard<std::mutex> l(m_);
  auto it = state_.blocks.find(address);
  return it == state_.blocks.end() ? std::array<uint8_t, 256>{} : it->second;
}

// Goes around program(), so it neither counts as an operation nor triggers a power cut. If the
// store fails, the counter stays as it was.
void RpmbCard::set_counter_for_test(uint32_t counter) {
  std::lock_guard<std::mutex> l(m_);
  State next = state_;
  next.counter = counter;
  if (image_->store(serialise(next))) state_ = next;
}

}  // namespace sochost
