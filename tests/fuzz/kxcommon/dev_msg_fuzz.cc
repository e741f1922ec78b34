// A packed device message as the platform client code reads it from a peer
// (disassemble_dev_msg, disassemble_dev_msg_raw, tvm_packed_size): 200 bytes,
// the input's first 200 or the input padded with zeros.
//
// Whatever the bytes: no fault and no read past the 200 bytes; a message is
// taken exactly when its packed size fits them, and then packs back to the
// same bytes; a refused one leaves the outputs as they were.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "vexa_tvm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> packed(TVM_DEV_MSG_MAX, 0);
  if (size) std::memcpy(packed.data(), data, size < packed.size() ? size : packed.size());
  const unsigned n = packed[0] & 0x0F;
  const unsigned len = packed[1 + 4 * n];
  const unsigned want = 2 + 4 * n + len;
  const bool fits = want <= TVM_DEV_MSG_MAX;
  FUZZ_CHECK(tvm_packed_size(packed.data()) == want);

  dev_msg msg;
  dev_payload out;
  std::memset(&msg, 0xA5, sizeof msg);
  std::memset(&out, 0xA5, sizeof out);
  dev_msg msg_before = msg;
  dev_payload out_before = out;
  const int r = disassemble_dev_msg(&msg, &out, packed.data());
  FUZZ_CHECK(r == (fits ? 0 : -4));
  if (fits) {
    FUZZ_CHECK(msg.count == n && msg.type == (packed[0] & 0xF0) && out.len == len);
    // The payload travels separately: packed back with the message.
    msg.payload = out;
    std::vector<uint8_t> again(TVM_DEV_MSG_MAX, 0);
    FUZZ_CHECK(assemble_dev_msg(msg, again.data()) == 0);
    FUZZ_CHECK(std::memcmp(again.data(), packed.data(), want) == 0);
  } else {
    FUZZ_CHECK(std::memcmp(&msg, &msg_before, sizeof msg) == 0);
    FUZZ_CHECK(std::memcmp(&out, &out_before, sizeof out) == 0);
  }

  dev_msg_raw raw;
  std::memset(&raw, 0x5A, sizeof raw);
  const dev_msg_raw raw_before = raw;
  const int rr = disassemble_dev_msg_raw(&raw, packed.data());
  FUZZ_CHECK(rr == (fits ? 0 : -4));
  if (fits) {
    FUZZ_CHECK(raw.header == packed[0] && raw.len == len);
    std::vector<uint8_t> again(TVM_DEV_MSG_MAX, 0);
    FUZZ_CHECK(assemble_dev_msg_raw(&raw, again.data()) == 0);
    FUZZ_CHECK(std::memcmp(again.data(), packed.data(), want) == 0);
  } else {
    FUZZ_CHECK(std::memcmp(&raw, &raw_before, sizeof raw) == 0);
  }
  FUZZ_CHECK(disassemble_dev_msg(&msg, &out, nullptr) == 1);
  FUZZ_CHECK(disassemble_dev_msg_raw(nullptr, packed.data()) == 1);
  FUZZ_CHECK(disassemble_dev_msg_raw(&raw, nullptr) == -4);
  return 0;
}
