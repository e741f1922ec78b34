// cv_cryption_data fed with a chip's bytes.  Input: byte 0 picks the module
// id (one of the chips' ids or, for the values past the list, the next two
// bytes), byte 1 the depth code (4, 6, 8, 10 or another), byte 2 the frame
// count (signed), bytes 3-4 the output room (little-endian, up to 64 KiB),
// byte 5 bit 0 whether output and input are one buffer; the rest is the
// chip's data.  Buffers are exactly as large as the lengths passed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fp_descramble.h"
#include "fuzz_check.h"
#include "fuzz_pool.h"

namespace {
constexpr uint16_t kIds[] = {0x5721, 0x5741, 0x5702, 0x5705, 0x5731, 0x5733, 0x5771,
                             0x5773, 0x5781, 0x4552, 0x4561, 0x0384, 0x1234};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int base = fp_fuzz::pool_used();
  size_t pos = 6;
  uint16_t id = kIds[data[0] % std::size(kIds)];
  if (data[0] >= 0x80 && size >= 8) {
    id = static_cast<uint16_t>(data[6] | (data[7] << 8));
    pos = 8;
  }
  static constexpr int kDepths[] = {4, 6, 8, 10, 5};
  const int depth = kDepths[data[1] % 5];
  const int32_t frames = static_cast<int8_t>(data[2]);
  const uint32_t room = static_cast<uint32_t>(data[3] | (data[4] << 8));
  const bool same = data[5] & 1;
  if (pos >= size) return 0;
  std::vector<uint8_t> src(data + pos, data + size);
  const int32_t len = static_cast<int32_t>(src.size());
  const int32_t mode = static_cast<int32_t>(static_cast<uint32_t>(frames) << 16) | depth;

  if (same) {
    // One buffer: the room may not exceed it.
    const uint32_t r = room < src.size() ? room : static_cast<uint32_t>(src.size());
    std::vector<uint8_t> before(src);
    const int32_t res = cv_cryption_data(src.data(), len, src.data(), r, mode, id);
    FUZZ_CHECK(res == 1 || res == -1);
    if (res == -1) FUZZ_CHECK(src == before && frames < 0);
  } else {
    // A room of 0 still needs a buffer; its one byte must stay.
    std::vector<uint8_t> dst(room == 0 ? 1 : room, 0xA5);
    std::vector<uint8_t> before(src);
    const int32_t res = cv_cryption_data(src.data(), len, dst.data(), room, mode, id);
    FUZZ_CHECK(res == 1 || res == -1);
    if (res == -1) {
      FUZZ_CHECK(src == before && frames < 0);
      for (uint8_t b : dst) FUZZ_CHECK(b == 0xA5);
    } else if (depth == 5 || room == 0) {
      for (uint8_t b : dst) FUZZ_CHECK(b == 0xA5);
    } else if (depth == 10) {
      for (size_t i = 0; i + 1 < dst.size(); i += 2) {
        uint16_t v;
        std::memcpy(&v, dst.data() + i, 2);
        FUZZ_CHECK(v <= 1023);
      }
    }
  }
  FUZZ_CHECK(fp_fuzz::pool_used() == base);
  return 0;
}
