// Device references: per thread and device, a count and a store, guarded
// by the tvm mutex.
#include <pthread.h>
#include <stdlib.h>

#include "log_msg.h"
#include "tvm_dev_ref.h"

// Counts, per thread, how often a device is open, so that the caller's open callback runs on a
// thread's first open and its close callback on the last close. Each thread has one node, holding
// the count and a store pointer, in a circular list hanging off the device reference. List access
// happens under the reference's mutex, and the callbacks run while it is held. Lock and argument
// errors are the return value; the callback's own result travels separately through func_rlt.
#define REF_LOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "tvm_dev_ref", __LINE__, __func__, ##__VA_ARGS__)

namespace {

uintptr_t self() { return uintptr_t(pthread_self()); }

// The head is a sentinel: an empty list points back to it, and it is never returned as a match.
// The caller must hold the mutex.
tvm_dev_ref_node* find(tvm_dev_ref* ref, uintptr_t thread) {
  for (tvm_dev_ref_node* n = ref->head.next; n != &ref->head; n = n->next)
    if (n->thread == thread) return n;
  return nullptr;
}

// The neighbours are joined first, since both links of the node are overwritten before it is
// freed.
void unlink_free(tvm_dev_ref_node* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = reinterpret_cast<tvm_dev_ref_node*>(uintptr_t(0xFADEBABEu));
  n->prev = reinterpret_cast<tvm_dev_ref_node*>(uintptr_t(0xDEADBEEFu));
  free(n);
}

int check(tvm_dev_ref* ref, const void* func, int* rlt) {
  if (!ref) {
    REF_LOGE("TVM device reference is NULL.\n");
    return -4;
  }
  if (!func) {
    REF_LOGE("Param 'func' is NULL.\n");
    return -4;
  }
  if (!rlt) {
    REF_LOGE("Param 'func_rlt' is NULL.\n");
    return -4;
  }
  return 0;
}

// The open and close steps shared by both callback kinds.
template <class Call>
int open_ref(tvm_dev_ref* ref, const void* func, int* rlt, Call call) {
  int r = check(ref, func, rlt);
  if (r) return r;
  r = tvm_mutex_lock(&ref->mutex);
  if (r) {
    REF_LOGE("Failed to lock the tvm device.\n");
    return r;
  }
  // A thread that already holds the device only raises its count; the callback is skipped and
  // reported as 0. Open, open, close, close gives counts 1, 2, 1, and the second close runs the
  // close callback.
  if (tvm_dev_ref_node* n = find(ref, self())) {
    *rlt = 0;
    ++n->count;
  } else {
    void* store = nullptr;
    *rlt = call(&store);
    // A failing callback leaves no node behind, so the thread's next open calls it again.
    if (*rlt == 0) {
      auto* node = static_cast<tvm_dev_ref_node*>(malloc(sizeof(tvm_dev_ref_node)));
      if (node) {
        node->count = 1;
        node->thread = self();
        node->store = store;
        node->next = ref->head.next;
        node->prev = &ref->head;
        ref->head.next->prev = node;
        ref->head.next = node;
      }
    }
  }
  r = tvm_mutex_unlock(&ref->mutex);
  if (r) {
    REF_LOGE("Failed to unlock the tvm device.\n");
    return r;
  }
  return 0;
}

// Writes *rlt only when the callback runs, that is on the last close. An unlock error replaces the
// result worked out before it.
template <class Call>
int close_ref(tvm_dev_ref* ref, const void* func, int* rlt, Call call) {
  int r = check(ref, func, rlt);
  if (r) return r;
  r = tvm_mutex_lock(&ref->mutex);
  if (r) {
    REF_LOGE("Failed to lock the tvm device.\n");
    return r;
  }
  int result = 0;
  tvm_dev_ref_node* n = find(ref, self());
  if (!n) {
    REF_LOGE("This thread(%p) was NOT using this device.\n", reinterpret_cast<void*>(self()));
    result = -1001;
  } else if (n->count >= 2) {
    --n->count;
  } else {
    *rlt = call(&n->store);
    // If the callback fails, the node stays with count 1 and its store, so the close can be
    // repeated.
    if (*rlt == 0) unlink_free(n);
  }
  r = tvm_mutex_unlock(&ref->mutex);
  if (r) {
    REF_LOGE("Failed to unlock the tvm device.\n");
    return r;
  }
  return result;
}

}  // namespace

extern "C" {

// The callback may put a pointer into *store; it is kept in the node, and the matching close
// receives the address of that same field.
int tvm_dev_ref_open_by_store(tvm_dev_ref* ref, tvm_dev_ref_store_cb func, int* func_rlt, void* arg) {
  return open_ref(ref, reinterpret_cast<const void*>(func), func_rlt,
                  [&](void** store) { return func(arg, store); });
}

int tvm_dev_ref_close_by_store(tvm_dev_ref* ref, tvm_dev_ref_store_cb func, int* func_rlt, void* arg) {
  return close_ref(ref, reinterpret_cast<const void*>(func), func_rlt,
                   [&](void** store) { return func(arg, store); });
}

// This callback sees no store, so the node's store stays null. Both kinds of open share the
// thread's one node and count.
int tvm_dev_ref_open(tvm_dev_ref* ref, tvm_dev_ref_cb func, int* func_rlt, void* arg) {
  return open_ref(ref, reinterpret_cast<const void*>(func), func_rlt,
                  [&](void**) { return func(arg); });
}

int tvm_dev_ref_close(tvm_dev_ref* ref, tvm_dev_ref_cb func, int* func_rlt, void* arg) {
  return close_ref(ref, reinterpret_cast<const void*>(func), func_rlt,
                   [&](void**) { return func(arg); });
}

// Reports the calling thread's count, not the device's total. 0 means the thread has no reference,
// -1 that the reference was null or the mutex failed.
int tvm_dev_ref_get_ref(tvm_dev_ref* ref) {
  if (!ref) {
    REF_LOGE("TVM device reference is NULL.\n");
    return -1;
  }
  if (tvm_mutex_lock(&ref->mutex)) {
    REF_LOGE("Failed to lock the tvm device.\n");
    return -1;
  }
  tvm_dev_ref_node* n = find(ref, self());
  int count = n ? int(n->count) : 0;
  if (tvm_mutex_unlock(&ref->mutex)) {
    REF_LOGE("Failed to unlock the tvm device.\n");
    return -1;
  }
  return count;
}

// Null can mean no reference, no store set, or a lock error. The pointer is used after the mutex
// is released, so it stays meaningful only while this thread keeps the device open.
void* tvm_dev_get_store(tvm_dev_ref* ref) {
  if (!ref) {
    REF_LOGE("TVM device reference is NULL.\n");
    return nullptr;
  }
  if (tvm_mutex_lock(&ref->mutex)) {
    REF_LOGE("Failed to lock the tvm device.\n");
    return nullptr;
  }
  tvm_dev_ref_node* n = find(ref, self());
  void* store = n ? n->store : nullptr;
  if (tvm_mutex_unlock(&ref->mutex)) {
    REF_LOGE("Failed to unlock the tvm device.\n");
    return nullptr;
  }
  return store;
}

int tvm_dev_ref_destroy(tvm_dev_ref* ref) {
  if (!ref) {
    REF_LOGE("TVM device reference is NULL.\n");
    return -4;
  }
  int r = tvm_mutex_lock(&ref->mutex);
  if (r) {
    REF_LOGE("Failed to lock the tvm device. %d\n", r);
    return r;
  }
  int result = 0;
  // One thread still holding a reference is enough to give -1002 and leave the nodes alone.
  for (tvm_dev_ref_node* n = ref->head.next; n != &ref->head; n = n->next) {
    if (n->count != 0) {
      REF_LOGE("There are some others which are using the device. thread(%p)'s ref=%d\n",
               reinterpret_cast<void*>(n->thread), int(n->count));
      result = -1002;
      break;
    }
  }
  // The head is read afresh each round because unlink_free releases the node just visited.
  if (result == 0)
    while (ref->head.next != &ref->head) unlink_free(ref->head.next);
  r = tvm_mutex_unlock(&ref->mutex);
  if (r) {
    REF_LOGE("Failed to unlock the tvm device. %d\n", r);
    return r;
  }
  r = tvm_mutex_destroy(&ref->mutex);
  if (r) {
    REF_LOGE("Failed to destroy the tvm device. %d\n", r);
    return r;
  }
  return result;
}

}  // extern "C"
