// Debug allocation tracker: blocks carry their size and a guard word behind
// the user area, and are kept in a list so that leaks and overruns can be
// reported.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t VX_DEBUG_GUARD = 0xDEADBEEFu;

// One tracked block.  Blocks are numbered in allocation order; log lines
// name a block by its number, never by its address.
struct vx_debug_node {
  void* address;
  uint32_t size;
  uint32_t serial;
  vx_debug_node* next;
};

extern vx_debug_node* g_pointer_list;
extern vx_debug_node* g_list_tail;
extern uint32_t g_malloc_count;
extern uint32_t g_heap_max_count;

void* vx_debug_malloc(uint32_t size);
void vx_debug_free(void* p);
int vx_debug_remaining_pointer(void);
void vx_debug_show_algo_memory(const char* name);

// Frees every tracked block and node and clears the counters.
void vx_debug_reset(void);
