// The second TA's replies and payment answers as tessmark-client reads them.
// Input: byte 0 picks the payment answer's length word (0: 0, 1: 4, 2: 290,
// 3: 8 per entry, otherwise the next byte times 8 plus the one after), the
// rest are the reply bytes.  Whatever the bytes: nothing is read past them,
// the log text stays within the reply's log area, an identify id comes only
// from a 4-byte answer, and an id list has one id per 8 bytes of its length.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "tessmark_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::vector<uint8_t> bytes(data + 3, data + size);
  tmclient::TaReply r;
  r.bytes = bytes;
  FUZZ_CHECK(r.log_text().size() <= tmclient::kReplyBytes - tmclient::kLogOffset);
  FUZZ_CHECK(r.log_text().find('\0') == std::string::npos);
  (void)r.word(size_t(data[1]) * 4);
  if (auto info = tmclient::parse_register_info(bytes)) FUZZ_CHECK(bytes.size() >= 16);
  if (auto rec = tmclient::parse_recognize(bytes)) {
    FUZZ_CHECK(bytes.size() >= tmclient::kRecognizeBytes);
    FUZZ_CHECK(memcmp(rec->token.data(), bytes.data() + 16, 69) == 0);
  }

  fpclient::Frame f;
  f.bytes = bytes;
  switch (data[0] & 3) {
    case 0: f.desc.len = 0; break;
    case 1: f.desc.len = 4; break;
    case 2: f.desc.len = 290; break;
    default: f.desc.len = uint32_t(data[1]) * 8 + data[2]; break;
  }
  if (auto id = tmclient::parse_ifaa_identify(f)) FUZZ_CHECK(f.desc.len == 4 && bytes.size() >= 4);
  if (auto ids = tmclient::parse_ifaa_id_list(f)) {
    FUZZ_CHECK(f.desc.len % 8 == 0 && f.desc.len <= bytes.size());
    FUZZ_CHECK(ids->size() == f.desc.len / 8);
  }
  if (auto w = tmclient::parse_wechat(f)) {
    FUZZ_CHECK(bytes.size() >= 290);
    FUZZ_CHECK(w->version.size() <= 129 && w->name.size() <= 129);
  }
  return 0;
}
