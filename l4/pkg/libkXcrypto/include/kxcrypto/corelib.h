// Core of the crypto library: open and close with a configuration check,
// trace and assertion output, a constant-time compare, a list parser, stack
// burning, a bounded fill, time helpers, the entropy source and the platform
// hooks.  All output goes to standard output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PS_SUCCESS 0
#define PS_FAILURE (-1)
#define PS_ARG_FAIL (-6)
#define PS_MEM_FAIL (-8)

// The configuration this library was built with.
#define PS_CORE_CONFIG "YNNN"

// Opens the core: 0 when opened, 1 when already open, -1 on a configuration
// mismatch or a failed platform hook.
int32_t psCoreOpen(const char* config);
// Closes the core when it is open.
void psCoreClose(void);

// Prints the assertion line "psAssert <file>:<line> <condition>".
void psAssertFailed(const char* file, int line, const char* condition);

// OR over all bytes of a[i] ^ b[i]: 0 when the n bytes are equal.  The time
// taken depends only on n.
int32_t psCtCompare(const void* a, const void* b, uint32_t n);

// Trace dump of n bytes, with a tag as an offset/hex/characters listing,
// without one as a quoted C string of \x escapes.
void psTraceBytes(const char* tag, const unsigned char* p, int n);

// One item of a parsed list: a heap copy of the item (NUL-terminated), its
// length and the next node.
typedef struct psList {
  unsigned char* item;
  uint32_t len;
  struct psList* next;
} psList_t;

// Splits text at sep into a list of heap copies.  -6 for an empty text, -8
// when an allocation fails (nothing is left allocated), 0 with *list set.
int32_t psParseList(const char* text, char sep, psList_t** list);
void psFreeList(psList_t* list);

// Clears len bytes of the stack below the caller, 32 bytes per call level.
void psBurnStack(uint32_t len);

// Writes value into min(dst_size, n) bytes of dst; the writes are not
// optimised away, so it also serves to wipe secrets.
void psBoundedFill(void* dst, size_t dst_size, int value, size_t n);

// Time of the normal-world clock.
typedef struct {
  uint32_t sec;
  uint32_t usec;
} psTime_t;

// Reads the normal-world clock into *t (when given) and returns the seconds.
int32_t psGetTime(psTime_t* t);
// Milliseconds from then to now.
int32_t psDiffMsecs(psTime_t then, psTime_t now);

// Fills buf with len bytes from the hardware random source: len, or -1.
int32_t psGetEntropy(unsigned char* buf, uint32_t len);

// Platform hooks of the core.
int32_t psPlatTimeOpen(void);
void psPlatTimeClose(void);
int32_t psPlatEntropyOpen(void);
void psPlatEntropyClose(void);
int32_t psPlatOpen(void);
void psPlatClose(void);

// Tests: forget the configuration buffer, so the core is closed again.
void psCoreReset(void);

#ifdef __cplusplus
}
#endif
