// Interrupt library (see l4irq.h).
#include "l4host/l4irq.h"

#include <pthread.h>

#include <cstdlib>

// Serves each requested interrupt on a detached thread of its own. l4irq_request creates the IRQ
// object and a semaphore, binds the IRQ at the ICU and starts irq_thread, which attaches itself,
// posts the semaphore and then loops between receive and handler. Both threads share this record,
// so the requester reads thread and attach_result only after its semaphore wait.
struct l4irq {
  unsigned irqnum;
  void (*handler)(void*);
  void* data;
  l4_cap_idx_t irq;
  l4_cap_idx_t ready;   // semaphore the new thread posts once it waits
  l4_cap_idx_t thread;
  long attach_result;
};

namespace {

void* irq_thread(void* p) {
  auto* q = static_cast<l4irq*>(p);
  q->thread = l4re_thread_self();
  q->attach_result = l4_irq_attach(q->irq, reinterpret_cast<uintptr_t>(q), q->thread);
  // Posted after a failed attach too, because the requester waits without a timeout. Both result
  // fields must be written before this.
  l4_sem_post(q->ready);
  if (q->attach_result != 0) return nullptr;
  for (;;) {
    l4_msgtag_t t = l4_irq_receive(q->irq, L4_IPC_NEVER);
    // A failed receive does not reach the handler; the thread just waits again.
    if (l4_msgtag_has_error(t)) continue;
    q->handler(q->data);
  }
  return nullptr;
}

}  // namespace

extern "C" l4irq_t* l4irq_request(unsigned irqnum, void (*handler)(void*), void* data,
                                  unsigned prio) {
  if (!handler) return nullptr;
  const l4re_env_t* env = l4re_env();
  auto* q = static_cast<l4irq*>(std::calloc(1, sizeof(l4irq)));
  if (!q) return nullptr;
  q->irqnum = irqnum;
  q->handler = handler;
  q->data = data;
  q->irq = l4re_util_cap_alloc();
  q->ready = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(q->irq) || l4_is_invalid_cap(q->ready) ||
      l4_factory_create_irq(env->factory, q->irq) != 0 ||
      l4_factory_create_semaphore(env->factory, q->ready, 0) != 0 ||
      l4_icu_bind(env->icu, irqnum, q->irq) != 0) {
    std::free(q);
    return nullptr;
  }
  pthread_t th;
  if (pthread_create(&th, nullptr, irq_thread, q) != 0) {
    l4_icu_unbind(env->icu, irqnum, q->irq);
    std::free(q);
    return nullptr;
  }
  pthread_detach(th);
  l4_sem_wait(q->ready, L4_TIMEOUT_NEVER);
  if (q->attach_result != 0) {
    l4_icu_unbind(env->icu, irqnum, q->irq);
    return nullptr;  // the thread has ended; its record stays allocated
  }
  // A prio of 0 leaves the new thread's scheduling untouched.
  if (prio) l4_scheduler_run_thread(env->scheduler, q->thread, prio, 0, 1);
  return q;
}

extern "C" l4_cap_idx_t l4irq_thread(const l4irq_t* irq) { return irq ? irq->thread : L4_INVALID_CAP; }
