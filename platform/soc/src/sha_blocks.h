// Block functions of SHA-1 and SHA-256 (FIPS 180-4), the crypto engine
// model's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sochost {

void sha1_blocks(uint32_t h[5], const uint8_t* data, size_t blocks);
void sha256_blocks(uint32_t h[8], const uint8_t* data, size_t blocks);

}  // namespace sochost
