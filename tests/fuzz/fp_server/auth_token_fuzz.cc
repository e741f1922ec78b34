// The 69 bytes of an authentication token a client supplies (shorter input is
// padded with zeros, longer input cut), read, signed after a match and written
// back.  Whatever the bytes: reading and writing give the same bytes, signing
// succeeds, keeps the 37 signed bytes and puts their HMAC under the device key
// into the last 32.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "kx_pf_km.h"
#include "teehost/tee_host.h"
#include "tfp_crypto.h"
#include "tfp_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xA0 + i);
  teehost::set_hmac_key(key);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t in[HW_AUTH_TOKEN_SIZE] = {};
  if (size) memcpy(in, data, size < sizeof in ? size : sizeof in);
  hw_auth_token_t token;
  hw_auth_token_unpack(in, &token);
  uint8_t out[HW_AUTH_TOKEN_SIZE];
  hw_auth_token_pack(&token, out);
  FUZZ_CHECK(memcmp(in, out, sizeof in) == 0);

  FUZZ_CHECK(tfp_sign_auth_token(&token) == 0);
  hw_auth_token_pack(&token, out);
  FUZZ_CHECK(memcmp(in, out, HW_AUTH_TOKEN_SIGNED_SIZE) == 0);
  uint8_t key[32];
  uint32_t key_len = sizeof key;
  FUZZ_CHECK(kx_pf_km_get_hmac_key(key, &key_len) == 0);
  uint8_t mac[32];
  FUZZ_CHECK(psHmacSha2(key, key_len, in, HW_AUTH_TOKEN_SIGNED_SIZE, mac, nullptr, nullptr, 32) ==
             32);
  FUZZ_CHECK(memcmp(out + HW_AUTH_TOKEN_SIGNED_SIZE, mac, sizeof mac) == 0);
  FUZZ_CHECK(teehost::cp_open_contexts() == 0);
  return 0;
}
