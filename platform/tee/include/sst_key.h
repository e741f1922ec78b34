// The key library of the storage server.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills `key` with `len` bytes (at most 128) of the device's key `key_id`.
// 0 on success, negative on failure.
int sst_get_key(uint32_t key_id, uint8_t* key, uint32_t len);

#ifdef __cplusplus
}
#endif
