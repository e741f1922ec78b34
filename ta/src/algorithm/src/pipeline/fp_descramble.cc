// Descrambling and unpacking of sensor data.
#include "fp_descramble.h"

#include <cstring>

#include "fp_cipher.h"
#include "fp_memory.h"

// Turns scrambled sensor bytes into plain samples, for a separate destination or within one
// buffer. Both entry points build a cipher object for the module id, descramble the input in
// place, release the object and then expand packed samples. Blocks are taken before descrambling
// starts, because the input cannot be restored afterwards. Expansion goes through a second block,
// since the output is larger than the packed input and could overwrite bytes not yet read.
int32_t fp_unpack10(const unsigned char* src, int32_t src_len, void* dst, int32_t npix) {
  if (src == nullptr || dst == nullptr) return 0;
  int32_t out = 0;
  // Only whole groups count on both sides: 12 source bytes and room for 10 pixels give two groups
  // and a return of 8.
  for (int32_t s = 0; s + 5 <= src_len && out + 4 <= npix; s += 5) {
    const unsigned char* b = src + s;
    const uint16_t px[4] = {
        static_cast<uint16_t>(b[0] * 4 + (b[4] >> 6)),
        static_cast<uint16_t>(b[1] * 4 + ((b[4] >> 4) & 3)),
        static_cast<uint16_t>(b[2] * 4 + ((b[4] >> 2) & 3)),
        static_cast<uint16_t>(b[3] * 4 + (b[4] & 3)),
    };
    // Copying bytes lets dst have any alignment.
    std::memcpy(static_cast<unsigned char*>(dst) + 2 * static_cast<int64_t>(out), px, sizeof px);
    out += 4;
  }
  return out;
}

namespace {

// Each 4-bit sample lands in the high half of its byte, so 0xAB becomes 0xA0, 0xB0. An odd out_len
// ends on a first half.
void unpack4(const unsigned char* src, int32_t src_len, unsigned char* out, uint32_t out_len) {
  for (int64_t i = 0; i < src_len && 2 * static_cast<uint64_t>(i) < out_len; i++) {
    const unsigned char b = src[i];
    out[2 * i] = b & 0xF0;
    if (2 * static_cast<uint64_t>(i) + 1 < out_len) {
      out[2 * i + 1] = static_cast<unsigned char>((b * 16) & 0xFF);
    }
  }
}

// Three bytes give four 6-bit samples, each in the top bits of its byte: s0 = 0x01 and s1 = 0x20
// make the second one 0x48. One or two leftover source bytes are dropped.
void unpack6(const unsigned char* src, int32_t src_len, unsigned char* out, uint32_t out_len) {
  for (int64_t s = 0, o = 0; s + 3 <= src_len && static_cast<uint64_t>(o) < out_len;
       s += 3, o += 4) {
    const unsigned char s0 = src[s], s1 = src[s + 1], s2 = src[s + 2];
    const unsigned char v[4] = {
        static_cast<unsigned char>(s0 & 0xFC),
        static_cast<unsigned char>(((s0 & 0x03) << 6) | ((s1 & 0xF0) >> 2)),
        static_cast<unsigned char>(((s1 & 0x0F) << 4) | ((s2 & 0xC0) >> 4)),
        static_cast<unsigned char>((s2 & 0x3F) << 2),
    };
    for (int j = 0; j < 4 && static_cast<uint64_t>(o + j) < out_len; j++) out[o + j] = v[j];
  }
}

}  // namespace

// The upper half of mode is the frame count, with 0 meaning one frame, and the lower half is the
// bit depth: 0x0002000A is two frames of 10 bits.
int32_t cv_cryption_data(unsigned char* src, int32_t src_len, unsigned char* dst, uint32_t dst_len,
                         int32_t mode, uint16_t module_id) {
  if (src == nullptr || dst == nullptr) return -1;
  int32_t frames = mode >> 16;
  if (frames < 0 || src_len < 0) return -1;
  int32_t frame_len = src_len;
  if (frames == 0) {
    frames = 1;
  } else {
    frame_len = src_len / frames;
  }
  const int depth = mode & 0xFFFF;

  // Take every block first, so that a shortage leaves both buffers alone.
  const bool whole = module_id == 0x5702 || module_id == 0x5705;
  const bool older = whole || module_id == 0x5733;
  // 0x5733 is keyed as 0x5731, in the older variant.
  fpCipher* obj = fp_cipher_new(module_id == 0x5733 ? 0x5731u : module_id, older);
  if (obj == nullptr) return -1;
  unsigned char* tmp = nullptr;
  if ((depth == 4 || depth == 6 || depth == 10) && dst_len > 0) {
    if (dst_len > 0x7FFFFFFFu) {
      obj->DestroyAES.get()(&obj);
      return -1;
    }
    tmp = static_cast<unsigned char*>(finger_malloc(static_cast<int>(dst_len), 1));
    if (tmp == nullptr) {
      obj->DestroyAES.get()(&obj);
      return -1;
    }
  }

  fpCipherBufferFn inv = obj->InvCipher_0;
  // For these two ids the buffer goes through in one call whatever the frame count; the others get
  // one call per frame.
  if (whole) {
    inv(obj, src, src_len);
  } else {
    for (int32_t k = 0; k < frames; k++) {
      inv(obj, src + static_cast<int64_t>(k) * frame_len, frame_len);
    }
  }
  obj->DestroyAES.get()(&obj);

  // For dst_len 0 tmp is null, but the 4- and 6-bit loops test the output length before writing.
  switch (depth) {
    case 4: unpack4(src, src_len, tmp, dst_len); break;
    case 6: unpack6(src, src_len, tmp, dst_len); break;
    case 8: {
      const uint32_t n = static_cast<uint32_t>(src_len) < dst_len ? static_cast<uint32_t>(src_len)
                                                                  : dst_len;
      // The buffers may overlap, hence memmove; dst bytes past src_len keep their content.
      if (src != dst && n > 0) std::memmove(dst, src, n);
      return 1;
    }
    case 10: {
      const int64_t npix = static_cast<int64_t>(dst_len / 2);
      if (tmp != nullptr) {
        fp_unpack10(src, src_len, tmp,
                    static_cast<int32_t>(npix > 0x7FFFFFFF ? 0x7FFFFFFF : npix));
      }
      break;
    }
    default: return 1;  // an unknown depth writes nothing
  }
  if (tmp != nullptr) {
    std::memcpy(dst, tmp, dst_len);
    finger_free(tmp);
  }
  return 1;
}

int32_t cv_invciper_data(void* buf, int32_t len, int32_t module_id) {
  if (buf == nullptr || len < 0) return -1;
  unsigned char* bytes = static_cast<unsigned char*>(buf);
  const uint16_t id = static_cast<uint16_t>(module_id & 0xFFFF);
  const bool packed = id == 0x5741;
  // len is the unpacked size in bytes, so 16 bytes, or 8 pixels, arrive as 10 packed bytes.
  const int32_t n = packed ? static_cast<int32_t>((static_cast<int64_t>(len) * 5) / 8) : len;

  fpCipher* obj = fp_cipher_new(id, false);
  if (obj == nullptr) return -1;
  unsigned char* copy = nullptr;
  if (packed && n > 0) {
    copy = static_cast<unsigned char*>(finger_malloc(n, 0));
    if (copy == nullptr) {
      obj->DestroyAES.get()(&obj);
      return -1;
    }
  }
  obj->InvCipher_0.get()(obj, bytes, n);
  obj->DestroyAES.get()(&obj);
  if (packed) {
    if (copy != nullptr) std::memcpy(copy, bytes, n);
    // Pixels beyond the last whole group read 0: len = 20 gives n = 12, two groups, and the last 2
    // of 10 pixels stay 0.
    std::memset(bytes, 0, static_cast<size_t>(len));
    if (copy != nullptr) {
      fp_unpack10(copy, n, bytes, len / 2);
      finger_free(copy);
    }
  }
  return 1;
}
