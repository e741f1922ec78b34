// cv_invciper_data fed with a chip's bytes.  Input: byte 0 picks the module
// id (one of the chips' ids, sign-extended when bit 7 is set, or for values
// past the list the next four bytes as the id); the rest is the buffer of
// 16-bit pixels, passed with its exact length.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fp_descramble.h"
#include "fuzz_check.h"
#include "fuzz_pool.h"

namespace {
constexpr uint16_t kIds[] = {0x5741, 0x5721, 0x5702, 0x5705, 0x5731, 0x5733,
                             0x5771, 0x5701, 0x4552, 0x4861, 0x1234};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int base = fp_fuzz::pool_used();
  size_t pos = 1;
  const unsigned pick = data[0] & 0x7F;
  int32_t id = kIds[pick % std::size(kIds)];
  if (data[0] & 0x80) id = static_cast<int16_t>(id);  // sign-extended form
  if (pick >= 0x70 && size >= 5) {
    std::memcpy(&id, data + 1, 4);
    pos = 5;
  }
  std::vector<uint8_t> buf(data + pos, data + size);
  const int32_t len = static_cast<int32_t>(buf.size());
  const int32_t res = cv_invciper_data(buf.empty() ? nullptr : buf.data(), len, id);
  FUZZ_CHECK(buf.empty() ? res == -1 : res == 1);
  if (res == 1 && (id & 0xFFFF) == 0x5741) {
    for (size_t i = 0; i + 1 < buf.size(); i += 2) {
      uint16_t v;
      std::memcpy(&v, buf.data() + i, 2);
      FUZZ_CHECK(v <= 1023);
    }
  }
  FUZZ_CHECK(fp_fuzz::pool_used() == base);
  return 0;
}
