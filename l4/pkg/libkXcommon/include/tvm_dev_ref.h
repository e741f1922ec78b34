// The owner-checking tvm mutex and the per-thread device references.
//
// The mutex spins with 100 ms sleeps and records its owner: relocking by the
// owner gives -1002, unlocking by another thread -1001.  A tvm_dev_ref keeps,
// per thread, how often it opened a device and what the open produced (its
// store); the open callback runs only for a thread's first reference, the
// close callback only for its last.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uintptr_t owner;        // thread holding it (pthread_self), 0 when free
  volatile uint32_t lock; // 0 free, 1 taken
  uint32_t initialised;   // 1 after tvm_mutex_init, 0 after tvm_mutex_destroy
} tvm_mutex;

int tvm_mutex_init(tvm_mutex* mutex);
int tvm_mutex_lock(tvm_mutex* mutex);
int tvm_mutex_trylock(tvm_mutex* mutex);
int tvm_mutex_unlock(tvm_mutex* mutex);
int tvm_mutex_destroy(tvm_mutex* mutex);

typedef struct tvm_dev_ref_node {
  struct tvm_dev_ref_node* next;
  struct tvm_dev_ref_node* prev;
  uint32_t count;
  uintptr_t thread;
  void* store;
} tvm_dev_ref_node;

typedef struct {
  tvm_mutex mutex;
  tvm_dev_ref_node head;  // sentinel of the circular list
} tvm_dev_ref;

// A reference in its initialised state: free, initialised mutex and an empty
// list (the sentinel pointing at itself).
#define TVM_DEV_REF_INIT(ref) {{0, 0, 1}, {&(ref).head, &(ref).head, 0, 0, 0}}

typedef int (*tvm_dev_ref_cb)(void* arg);
typedef int (*tvm_dev_ref_store_cb)(void* arg, void** store);

int tvm_dev_ref_open_by_store(tvm_dev_ref* ref, tvm_dev_ref_store_cb func, int* func_rlt, void* arg);
int tvm_dev_ref_close_by_store(tvm_dev_ref* ref, tvm_dev_ref_store_cb func, int* func_rlt, void* arg);
int tvm_dev_ref_open(tvm_dev_ref* ref, tvm_dev_ref_cb func, int* func_rlt, void* arg);
int tvm_dev_ref_close(tvm_dev_ref* ref, tvm_dev_ref_cb func, int* func_rlt, void* arg);
int tvm_dev_ref_get_ref(tvm_dev_ref* ref);
void* tvm_dev_get_store(tvm_dev_ref* ref);
int tvm_dev_ref_destroy(tvm_dev_ref* ref);

#ifdef __cplusplus
}
#endif
