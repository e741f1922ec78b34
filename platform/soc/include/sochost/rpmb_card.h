// The RPMB partition of the eMMC card: authenticated blocks of 256 bytes
// behind whole 512-byte frames (big-endian fields: MAC at 196, data at 228,
// nonce at 484, write counter at 500, address at 504, block count at 506,
// result at 508, request or response type at 510).
//
// The card keeps its key, write counter and blocks in an image that is
// replaced as a whole at each commit (a file of the device folder, or memory
// for tests).  Program operations (key programming, authenticated writes)
// are counted; power can be cut at the k-th, before or after its commit.
// After a cut every request fails until a new card is made from the image.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sochost {

namespace rpmb {
constexpr size_t kFrame = 512;
constexpr size_t kMacAt = 196, kDataAt = 228, kNonceAt = 484, kCounterAt = 500, kAddressAt = 504,
                 kCountAt = 506, kResultAt = 508, kTypeAt = 510;
constexpr size_t kMacInput = 284;  // bytes 228..511
// Requests and responses.
constexpr uint16_t kProgramKey = 0x0001, kReadCounter = 0x0002, kWrite = 0x0003, kRead = 0x0004,
                   kResultRead = 0x0005;
constexpr uint16_t kProgramKeyResp = 0x0100, kReadCounterResp = 0x0200, kWriteResp = 0x0300,
                   kReadResp = 0x0400;
// Results; bit 7 marks an expired write counter.
constexpr uint16_t kOk = 0, kGeneralFailure = 1, kAuthFailure = 2, kCounterFailure = 3,
                   kAddressFailure = 4, kWriteFailure = 5, kReadFailure = 6, kKeyNotProgrammed = 7,
                   kCounterExpired = 0x80;
using Frame = std::array<uint8_t, kFrame>;
uint16_t get16(const Frame& f, size_t at);
uint32_t get32(const Frame& f, size_t at);
void put16(Frame& f, size_t at, uint16_t v);
void put32(Frame& f, size_t at, uint32_t v);
}  // namespace rpmb

// Where the card's image lives.
class RpmbImage {
 public:
  virtual ~RpmbImage() = default;
  virtual std::optional<std::string> load() = 0;
  // Replaces the image as a whole; false when it could not be stored.
  virtual bool store(const std::string& bytes) = 0;
};
std::shared_ptr<RpmbImage> memory_rpmb_image();
// The file `path`, replaced by rename at each commit (owner-only).
std::shared_ptr<RpmbImage> file_rpmb_image(const std::string& path);

class RpmbCard {
 public:
  static constexpr uint32_t kDefaultBlocks = 65536;  // addresses 0..65535
  explicit RpmbCard(std::shared_ptr<RpmbImage> image, uint32_t blocks = kDefaultBlocks);

  // The card's side of the bus: request frames written, response frames read.
  // false when the card does not answer (power cut).
  bool write_frames(const uint8_t* frames, size_t n);
  bool read_frames(uint8_t* frames, size_t n);

  // Power cut at the k-th program operation from now (1: the next), before or
  // after its commit.  0 switches it off.
  void cut_power_at(unsigned k, bool after_commit);
  bool powered() const;
  unsigned program_operations() const;

  // What the card holds (for tests: the model's committed state).
  bool key_programmed() const;
  uint32_t counter() const;
  std::array<uint8_t, 256> block(uint32_t address) const;
  void set_counter_for_test(uint32_t counter);  // committed at once

 private:
  struct State {
    std::optional<std::array<uint8_t, 32>> key;
    uint32_t counter = 0;
    std::map<uint32_t, std::array<uint8_t, 256>> blocks;
  };
  std::string serialise(const State& s) const;
  static bool parse(const std::string& bytes, State* s);
  // A program operation: applies `next` unless the power goes first.
  bool program(const State& next);
  void mac(const uint8_t* frames, size_t n, uint8_t out[32]) const;

  mutable std::mutex m_;
  std::shared_ptr<RpmbImage> image_;
  uint32_t blocks_;
  State state_;
  bool powered_ = true;
  unsigned ops_ = 0;
  unsigned cut_at_ = 0;
  bool cut_after_ = false;
  // The pending request whose response the next read returns.
  uint16_t pending_ = 0;
  rpmb::Frame pending_req_{};
  uint16_t last_result_ = 0;
  uint16_t last_type_ = 0;
  uint16_t last_address_ = 0;
};

}  // namespace sochost
