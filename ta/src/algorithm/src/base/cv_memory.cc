// Allocation front end of the algorithm library: every allocation of the
// library goes through these calls into the pool.
#include "fp_memory.h"

void* finger_malloc(int size, unsigned char zero) {
  return MemMalloc(size, zero, __FILE__, __func__, __LINE__);
}

void* finger_realloc(void* address, int size, unsigned char zero) {
  return MemRealloc(address, size, zero, __FILE__, __func__, __LINE__);
}

void finger_free(void* address) { MemFree(address); }

void finger_memdestroy() { MemDestroy(); }
