// The IPC frame a secure-world server reads a request from and writes its
// reply into (kx::IpcFrame over the 63 message registers).  The input's
// first 252 bytes are the registers (padded with zeros), the rest a script
// of reads and writes, each a u8 operation and its argument bytes:
//   0 get_u8, 1 get_u32, 2 get_array into a buffer of u8 bytes, 3 skip u8,
//   4 put_u8 u8, 5 put_u32 u32, 6 put_array of u8 bytes (then those bytes),
//   7 put_item u32 u32.
//
// Whatever the input: no fault, no access outside the registers or the
// buffers; each read gives what the registers hold at its aligned place
// exactly when the item ends at or below byte 252, and leaves its
// destination alone otherwise; each write lands at its place exactly when it
// fits; the reply's words and items always fit the registers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "ipc_frame.h"

namespace {

constexpr unsigned kLimit = kx::IpcFrame::kLimit;

struct Reader {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t u32() { return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
};

// The registers as bytes, little-endian, as the model sees them.
uint8_t byte_of(const std::vector<uint32_t>& mr, unsigned i) { return uint8_t(mr[i / 4] >> (8 * (i % 4))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint32_t> mr(L4_UTCB_MRS, 0);
  const size_t head = size < 4 * mr.size() ? size : 4 * mr.size();
  for (size_t i = 0; i < head; ++i) mr[i / 4] |= uint32_t(data[i]) << (8 * (i % 4));
  Reader in{data + head, size - head};

  kx::IpcFrame f(mr.data());
  // The model's positions; the read position in 64 bits, which the frame
  // keeps at its largest 32-bit value once it passes it.
  uint64_t rpos = 0;
  unsigned wpos = 0, items = 0;
  for (int ops = 0; !in.empty() && ops < 256; ++ops) {
    switch (in.u8() % 8) {
      case 0: {
        uint8_t v = 0x77;
        const bool ok = f.get_u8(&v);
        FUZZ_CHECK(ok == (rpos + 1 <= kLimit));
        FUZZ_CHECK(ok ? v == byte_of(mr, unsigned(rpos)) : v == 0x77);
        rpos += 1;
        break;
      }
      case 1: {
        uint32_t v = 0x77777777;
        const uint64_t p = (rpos + 3) & ~uint64_t(3);
        const bool ok = f.get_u32(&v);
        FUZZ_CHECK(ok == (p + 4 <= kLimit));
        FUZZ_CHECK(ok ? v == mr[p / 4] : v == 0x77777777);
        rpos = p + 4;
        break;
      }
      case 2: {
        const uint32_t cap = in.u8();
        std::vector<uint8_t> buf(cap, 0x77);
        const uint64_t p = (rpos + 3) & ~uint64_t(3);
        const bool has_len = p + 4 <= kLimit;
        const uint32_t n = has_len ? mr[p / 4] : 0;
        uint32_t len = 0x77777777;
        const bool ok = f.get_array(&len, buf.empty() ? nullptr : buf.data(), cap);
        const bool fits = has_len && p + 4 + n <= kLimit && n <= cap;
        FUZZ_CHECK(ok == fits);
        FUZZ_CHECK(len == (has_len ? n : 0x77777777u));
        for (uint32_t i = 0; i < cap; ++i)
          FUZZ_CHECK(buf[i] == (ok && i < n ? byte_of(mr, unsigned(p + 4 + i)) : 0x77));
        // The read position moves past the item even when it was refused.
        rpos = has_len ? p + 4 + n : p + 4;
        break;
      }
      case 3: {
        const unsigned k = in.u8();
        f.skip(k);
        rpos += k;
        break;
      }
      case 4: {
        const uint8_t v = in.u8();
        const bool ok = f.put_u8(v);
        FUZZ_CHECK(ok == (wpos + 1 <= kLimit));
        if (ok) FUZZ_CHECK(byte_of(mr, wpos++) == v);
        break;
      }
      case 5: {
        const uint32_t v = in.u32();
        const unsigned p = (wpos + 3) & ~3u;
        const bool ok = f.put_u32(v);
        FUZZ_CHECK(ok == (p + 4 <= kLimit));
        if (ok) {
          for (unsigned i = wpos; i < p; ++i) FUZZ_CHECK(byte_of(mr, i) == 0);
          FUZZ_CHECK(mr[p / 4] == v);
          wpos = p + 4;
        }
        break;
      }
      case 6: {
        const uint32_t n = in.u8();
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = in.u8();
        const unsigned p = (wpos + 3) & ~3u;
        const bool ok = f.put_array(bytes.empty() ? nullptr : bytes.data(), n);
        FUZZ_CHECK(ok == (uint64_t(p) + 4 + n <= kLimit));
        if (ok) {
          FUZZ_CHECK(mr[p / 4] == n);
          for (uint32_t i = 0; i < n; ++i) FUZZ_CHECK(byte_of(mr, p + 4 + i) == bytes[i]);
          wpos = p + 4 + n;
        }
        break;
      }
      default: {
        const uint32_t base = in.u32(), fpage = in.u32();
        const unsigned p = (wpos + 3) & ~3u;
        const bool ok = f.put_item(base, fpage);
        FUZZ_CHECK(ok == (p + 8 <= kLimit));
        if (ok) {
          FUZZ_CHECK(mr[p / 4] == base && mr[p / 4 + 1] == fpage);
          wpos = p + 8;
          ++items;
        }
        break;
      }
    }
    FUZZ_CHECK(f.read_pos() == (rpos > UINT32_MAX ? UINT32_MAX : rpos));
    FUZZ_CHECK(f.write_pos() == wpos && f.items() == items);
    FUZZ_CHECK(f.words() + 2 * f.items() <= L4_UTCB_MRS);
  }
  return 0;
}
