// The client's own check of the hardware authentication token a TA returns
// after a match: HMAC-SHA256 (RFC 2104) over the crypto core's SHA-256, kept
// apart from the platform's HMAC routine so the check does not trust the
// code that signed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace fpclient {

using Digest = std::array<uint8_t, 32>;

// HMAC-SHA256 of `data` under `key` (any length; a key longer than the
// 64-byte block is hashed first).
Digest hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len);

// The 69-byte token: 0 u8 version, 1 u64 challenge, 9 u64 user id, 17 u64
// authenticator id (the three as the client sent them, little-endian),
// 25 u32 authenticator type (big-endian), 29 u64 timestamp (big-endian,
// ms), 37 the HMAC of bytes 0 to 36.
constexpr size_t kTokenSize = 69;
constexpr size_t kTokenSignedBytes = 37;
constexpr uint32_t kTokenTypeFingerprint = 2;

struct Token {
  uint8_t version = 0;
  uint64_t challenge = 0, user_id = 0, authenticator_id = 0;
  uint32_t authenticator_type = 0;
  uint64_t timestamp = 0;
  Digest hmac{};
};
// nullopt when fewer than 69 bytes are given.
std::optional<Token> parse_token(const uint8_t* p, size_t n);
// The token the client sends with an authentication request: version 0,
// the challenge, zero user and authenticator ids, type and time unset.
std::vector<uint8_t> request_token(uint64_t challenge);

enum class TokenVerdict {
  verified,        // challenge echoed, type 2, HMAC right
  not_signed,      // challenge echoed, type 2, HMAC all zero
  mismatch,        // the HMAC is not the one of bytes 0 to 36 under the key
  no_key,          // signed, but no device key to check it with
  bad_challenge,   // not the challenge that was sent
  bad_type,        // authenticator type other than 2
  short_token,     // fewer than 69 bytes
};
// `key` null: no key is available.
TokenVerdict check_token(const uint8_t* token, size_t n, uint64_t challenge, const uint8_t* key,
                         size_t key_len);
// The line the client prints for a verdict, "token: HMAC verified" etc.
std::string token_verdict_line(TokenVerdict v, const uint8_t* token, size_t n);

// The device's HMAC key, as the keymaster keeps it in the device folder:
// exactly 32 bytes in "keymaster_hmac.key".  nullopt when it cannot be read.
std::optional<std::vector<uint8_t>> read_device_key(const std::string& device_dir);

}  // namespace fpclient
