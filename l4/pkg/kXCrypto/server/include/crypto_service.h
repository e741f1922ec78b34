// Hash and random services of the crypto server: the callback table behind
// its session layer.  Parameters and results are records {u32 tag, u32
// length, bytes} at the start of the session's 32 KB shared buffer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HWC_BUFFER_SIZE 0x8000u
#define HWC_TAG_DATA 0x201u
#define HWC_TAG_LENGTH 0x101u

// Results.
#define HWC_OK 0
#define HWC_UNSUPPORTED ((int32_t)0xFFFF21FFu)
#define HWC_BAD_TAG ((int32_t)0xFFFF21FEu)
#define HWC_NO_MEMORY ((int32_t)0xFFFF21FDu)
#define HWC_BAD_STATE ((int32_t)0xFFFF21FBu)
#define HWC_NO_CONTEXT ((int32_t)0xFFFF21FAu)

typedef struct crypto_cb_func {
  // Looks the devices up and sets up the engine driver: >= 0, or -19.
  int32_t (*init)(void);
  // Opens a context for (class, action): its handle, HWC_UNSUPPORTED or
  // HWC_NO_MEMORY.
  int32_t (*open)(uint32_t cls, uint32_t* action);
  // Runs a command on a context over the record at `record` (the start of
  // the session's buffer, HWC_BUFFER_SIZE bytes).
  int32_t (*ioctl)(int32_t context, uint32_t command, uint8_t* record);
  // Removes a context: 0 or -1.
  int32_t (*close)(int32_t context);
} crypto_cb_func;

extern const crypto_cb_func* g_cb_func;

// One 32-bit word of the true-random generator: 0, or -1 when it has none
// (missing, not ready, or its health test failed).
int crypto_random_word(uint32_t* w);

// Number of open contexts (for tests).
unsigned crypto_service_contexts(void);

#ifdef __cplusplus
}
#endif
