// The fingerprint algorithm's memory pool and its allocation front end.
//
// Every allocation of the algorithm library comes from one pool that lives in
// a region handed in by the framework.  Each block is a 28-byte header
// (MemBlock) followed by its data.  All blocks form a circular doubly linked
// list in address order; the free blocks form a second circular list, also
// in address order.  Allocation is first fit; a release merges a block with
// free address neighbours.  There is one pool per program, held in globals.
//
// The header's links are 32-bit offsets from the pool base, so a header is
// 28 bytes on every host and the addresses handed out are the same as on the
// 32-bit target: data = header + 28, 4-byte aligned when the region is.
#pragma once

#include <cstdint>

// Block header as it lies in the region: seven 32-bit words.
struct MemBlock {
  uint32_t pBuf;       // offset of the block's data (header offset + 28)
  uint32_t pPrev;      // previous block in address order (first -> last)
  uint32_t pNext;      // next block in address order (last -> first)
  uint32_t pPrevFree;  // previous free block, while free
  uint32_t pNextFree;  // next free block, while free
  int32_t nSize;       // data bytes, a multiple of 4, header not included
  uint32_t nUsed;      // 1 allocated, 0 free
};
static_assert(sizeof(MemBlock) == 28);

constexpr int kMemBlockHeaderSize = 28;

// Pool state.  s_pMemPoolHead is the region's first byte (the first block),
// null while no pool is set up; s_pFreeMemPoolHead is the lowest free block,
// null when none is free; g_mempoolsize is the size given to MemInit.
extern unsigned char* s_pMemPoolHead;
extern unsigned char* s_pFreeMemPoolHead;
extern int g_mempoolsize;

// 0 success, 1 null region or a pool already set up, 2 size of 28 or less.
int MemInit(void* region, int size);
// Forgets the pool; the region is left as it is.
void MemDestroy();
// Data address of a block of at least size bytes, zeroed when zero is
// nonzero, or null.  file, function and line name the calling site.
void* MemMalloc(int size, int zero, const char* file, const char* function, int line);
// Returns a block to the pool; null, a free block or an address that is not
// a block of the pool is ignored.
void MemFree(void* address);
// Grows a block (never shrinks it); null when the new block cannot be had,
// the old block staying valid and unchanged.
void* MemRealloc(void* address, int size, int zero, const char* file, const char* function,
                 int line);
// Region size, bytes in free blocks and bytes in used blocks (headers
// included); all zero while no pool is set up.
void getMemoryUsageStaus(int* all, int* free_bytes, int* used);

// Highest sum of used bytes (headers included) since MemInit or the last
// resetMemoryPeakUsage, for tests and benchmarks.
int getMemoryPeakUsage();
// Starts a new peak measurement from the current use.
void resetMemoryPeakUsage();

// Number of requests of one byte or more that the pool could not satisfy
// since MemInit (it is full, or no block is large enough), so that a caller
// can tell a lack of pool memory from other failures of the code it called.
int getMemoryRefusedCount();

// Front end used by the library.  The zero flag counts as one byte.
void* finger_malloc(int size, unsigned char zero);
void* finger_realloc(void* address, int size, unsigned char zero);
void finger_free(void* address);
void finger_memdestroy();

// Clears every global of the pool, for tests.
void fp_memory_reset();
