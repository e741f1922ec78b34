// The tvm mutex: a lock word changed by the kernel user page's atomic
// routines, an owner and an initialised flag.
#include <pthread.h>

#include "l4host/l4.h"
#include "log_msg.h"
#include "tvm_dev_ref.h"

// Implements a sleeping-retry mutex on three shared fields: the lock word decides who holds it,
// the owner detects misuse by the same or another thread, and the flag tells whether it is usable.
// Taking the lock always starts with the 0 to 1 exchange on the lock word; owner and flag are
// handled after that. tvm_mutex_init must come before the first lock.
#define MTX_LOGE(fmt, ...) log_msg(2, 5, "[E][%s:%d/%s]" fmt, "vm_mutex", __LINE__, __func__, ##__VA_ARGS__)
#define MTX_LOGD(fmt, ...) log_msg(2, 2, "[D][%s:%d/%s]" fmt, "vm_mutex", __LINE__, __func__, ##__VA_ARGS__)

namespace {

// In microseconds, so a waiter tries again about every 100 ms and may notice a release that much
// later.
constexpr uint64_t kSpinSleepUs = 100000;

uintptr_t self() { return uintptr_t(pthread_self()); }
uintptr_t owner_of(tvm_mutex* m) { return __atomic_load_n(&m->owner, __ATOMIC_SEQ_CST); }
void set_owner(tvm_mutex* m, uintptr_t v) { __atomic_store_n(&m->owner, v, __ATOMIC_SEQ_CST); }
uint32_t flag_of(tvm_mutex* m) { return __atomic_load_n(&m->initialised, __ATOMIC_SEQ_CST); }

// With the lock word taken: the owner becomes the caller if initialised.
int finish_lock(tvm_mutex* m) {
  // Checked while the lock word is held. tvm_mutex_destroy clears the flag under the same word, so
  // the flag cannot be cleared by it between this check and setting the owner.
  if (flag_of(m) == 1) {
    set_owner(m, self());
    return 0;
  }
  MTX_LOGE("The mutex should be initialized.\n");
  // Gives the word back, otherwise later callers would wait on a mutex nobody owns.
  l4_atomic_xchg(&m->lock, 0);
  return -4;
}

}  // namespace

extern "C" {

// Overwrites all three fields without looking at their state, so it must not run while a thread
// holds or awaits the mutex. The flag is set last, when owner and lock word are already clear.
int tvm_mutex_init(tvm_mutex* mutex) {
  if (!mutex) {
    MTX_LOGE("The parameter 'mutex' is NULL.\n");
    return -4;
  }
  set_owner(mutex, 0);
  l4_atomic_xchg(&mutex->lock, 0);
  __atomic_store_n(&mutex->initialised, 1u, __ATOMIC_SEQ_CST);
  MTX_LOGD("Initialize one mutex.\n");
  return 0;
}

int tvm_mutex_lock(tvm_mutex* mutex) {
  if (!mutex) {
    MTX_LOGE("The parameter 'mutex' is NULL.\n");
    return -4;
  }
  while (!l4_atomic_cmpxchg(&mutex->lock, 0, 1)) {
    // Just after another thread wins the word its owner may still read 0; that differs from the
    // caller, so the caller simply waits.
    if (owner_of(mutex) == self()) {
      MTX_LOGE("Cannot lock the mutex which was locked by this thread. thread_id=%p\n",
               reinterpret_cast<void*>(self()));
      return -1002;
    }
    l4_usleep(kSpinSleepUs);
  }
  return finish_lock(mutex);
}

// Never sleeps: -1001 means that another thread holds the mutex, -1002 that the caller already
// does.
int tvm_mutex_trylock(tvm_mutex* mutex) {
  if (!mutex) {
    MTX_LOGE("The parameter 'mutex' is NULL.\n");
    return -4;
  }
  if (!l4_atomic_cmpxchg(&mutex->lock, 0, 1)) {
    if (owner_of(mutex) == self()) {
      MTX_LOGE("Cannot lock the mutex which was locked by this thread. thread_id=%p\n",
               reinterpret_cast<void*>(self()));
      return -1002;
    }
    return -1001;
  }
  return finish_lock(mutex);
}

int tvm_mutex_unlock(tvm_mutex* mutex) {
  if (!mutex) {
    MTX_LOGE("The parameter 'mutex' is NULL.\n");
    return -4;
  }
  if (flag_of(mutex) != 1) {
    MTX_LOGE("The mutex is NOT be initialized.\n");
    return -4;
  }
  if (__atomic_load_n(&mutex->lock, __ATOMIC_SEQ_CST) == 0) {
    MTX_LOGE("The mutex is NOT be locked.\n");
    return -1001;
  }
  uintptr_t owner = owner_of(mutex);
  if (owner != self()) {
    MTX_LOGE("The mutex is locked by other thread(%p), not me(%p).\n",
             reinterpret_cast<void*>(owner), reinterpret_cast<void*>(self()));
    return -1001;
  }
  // The owner is cleared before the word is released. In the reverse order a new holder could
  // record itself and then have its entry wiped.
  set_owner(mutex, 0);
  l4_atomic_xchg(&mutex->lock, 0);
  return 0;
}

// Waits for the current holder, then clears the flag. Threads still waiting in tvm_mutex_lock then
// obtain the word, find the flag clear and return -4. The structure itself is not freed.
int tvm_mutex_destroy(tvm_mutex* mutex) {
  if (!mutex) return -4;
  while (!l4_atomic_cmpxchg(&mutex->lock, 0, 1)) {
    // The holder itself would wait for ever for its own release.
    if (owner_of(mutex) == self()) {
      MTX_LOGE("Cannot lock the mutex which was locked by this thread. thread_id=%p\n",
               reinterpret_cast<void*>(self()));
      return -1002;
    }
    l4_usleep(kSpinSleepUs);
  }
  int r = 0;
  if (flag_of(mutex) == 1) {
    __atomic_store_n(&mutex->initialised, 0u, __ATOMIC_SEQ_CST);
  } else {
    MTX_LOGE("The mutex should be initialized.\n");
    r = -4;
  }
  l4_atomic_xchg(&mutex->lock, 0);
  return r;
}

}  // extern "C"
