// Pipes of the platform's loader library: a program names another by its
// host name, opens a pipe to it and exchanges one buffer per transfer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each returns 0 on success, a nonzero code otherwise.
int VEXA_GetHostID(const char* name, uint32_t* host_id);
int VEXA_CreatePipe(uint32_t host_id, uint32_t slots, uint32_t flags, uint32_t timeout,
                    uint32_t* pipe_id);
// Sends `out_len` bytes of `buf` and receives up to `in_len` bytes back into it.
int VEXA_TransceiveData(uint32_t pipe_id, uint8_t* buf, uint32_t out_len, uint32_t in_len);
int VEXA_DeletePipe(uint32_t pipe_id);

#ifdef __cplusplus
}
#endif
