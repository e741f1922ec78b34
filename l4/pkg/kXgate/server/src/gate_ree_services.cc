// The gate services that reach the normal world's driver: the time service
// TZ_reetime and the file bridge TZ_vfs over backward calls, and the
// interrupt-routing service TZ_drm_int over the monitor.
#include <pthread.h>
#include <string.h>

#include "kx_pf_mm.h"
#include "kxgate.h"
#include "log_msg.h"
#include "ree_vm.h"

// Serves three kinds of IPC request, two of which can end in a backward call: the dispatcher takes
// g_drv_call_sem, then backward_call publishes the service id in the bwd area, signals the monitor
// and sleeps on that service's semaphore until reverse_call_answered posts it. g_bwd_in_flight
// links the two sides and holds -1 while no call is waiting. The time and file services are
// started through the g_service_list chain; interrupt routing has its own start function and talks
// to the monitor directly.
#define GATE_FILE "smc_service.cc"
#include "gate_log.h"

namespace kxgate {

std::atomic<int32_t> g_bwd_in_flight{-1};
std::atomic<int32_t> g_bwd_failure{0};

namespace {

constexpr uint32_t kBackwardWaitUs = 10000000;  // 10 s of the one clock

// ---- Backward calls ------------------------------------------------------------------

// Empties a service's semaphore, so that an interrupt left over from an
// earlier call never releases this one early.
void drain_semaphore(l4_cap_idx_t sem) {
  while (l4_sem_wait(sem, 0) == 0) {
  }
}

}  // namespace

// The caller must hold g_drv_call_sem, because a single in-flight slot is shared by the services.
// Returns 0 once answered, the monitor's error if it refused the call, -1 after the timeout, or
// the negative id with which the normal world reported a failure. *invoke_result carries the
// monitor's own result in each case.
int backward_call(uint32_t service_id, int32_t* invoke_result) {
  *invoke_result = 0;
  l4_cap_idx_t sem = g_service_sem[service_id];
  drain_semaphore(sem);
  g_bwd_failure = 0;
  // Set before the monitor is called, since the answer may come before this thread reaches the
  // wait; the post is then kept in the semaphore's count.
  g_bwd_in_flight = int32_t(service_id);
  uint8_t* bwd = reinterpret_cast<uint8_t*>(g_bwd_virt_addr_s);
  store_word_release(bwd, shared_area_bwd::kServiceId, service_id);
  kx_pf_mm_flush(g_bwd_virt_addr_s);
  int r = t_send_2_vm(ree_vm, T_INVOKE_N_DRV);
  *invoke_result = r;
  if (r < 0) {
    // No reverse interrupt will come for a call the monitor refused.
    GATE_LOGE("Send T_INVOKE_N_DRV failed! err:%d\n", r);
    g_bwd_in_flight = -1;
    return r;
  }
  long w = l4_sem_wait(sem, kBackwardWaitUs);
  // After a timeout this makes a late answer find no call in flight. One that slipped in just
  // before leaves a post behind, which the next call for this service drains.
  g_bwd_in_flight = -1;
  if (w != 0) {
    GATE_LOGE("backward call of service %d not answered\n", int(service_id));
    return -1;
  }
  int32_t failure = g_bwd_failure.load();
  return failure < 0 ? failure : 0;
}

// A non-negative id must match the call in flight, while a negative one fails whichever call is
// waiting. With service 2 in flight, id 2 releases it and returns 0, and a second id 2 finds -1
// and is refused; id -5 also releases it, but backward_call then returns -5.
int reverse_call_answered(int32_t id) {
  // The call in flight is answered once: the first interrupt for it takes
  // it out of flight, so a doubled one finds nothing to release.
  int32_t in_flight = g_bwd_in_flight.load();
  if (in_flight >= 0 && (id == in_flight || id < 0) &&
      g_bwd_in_flight.compare_exchange_strong(in_flight, -1)) {
    // Stored before the post, because the waiter reads it as soon as it wakes.
    if (id < 0) g_bwd_failure = id;  // the normal world could not serve it
    l4_sem_post(g_service_sem[in_flight]);
    return 0;
  }
  GATE_LOGE("N_ACK_T_INVOKE_DRV Failed!!! service_id=%d\n", int(id));
  return -1;
}

// ---- Time service -------------------------------------------------------------------

namespace {

struct ServiceStart {
  bool started = false;
  uint32_t arg1 = 0, arg2 = 0;
};
ServiceStart g_reetime, g_vfs;
uintptr_t g_time_buffer = 0;

service_entry g_reetime_entry{nullptr, reetime_init_service};
service_entry g_vfs_entry{nullptr, vfs_init_service};

}  // namespace

// The request goes out in word 0 of the shared buffer and the answer comes back in words 0 and 1.
// A failure still puts two zero words, so the reply keeps its shape.
long TZ_reetime_server::dispatch(uintptr_t, kx::IpcFrame& frame) {
  uint32_t request = 0;
  frame.get_u32(&request);
  frame.reset_reply();
  l4_sem_wait(g_drv_call_sem, L4_TIMEOUT_NEVER);
  uint8_t* buf = reinterpret_cast<uint8_t*>(g_time_buffer);
  store_word_release(buf, 0, request);
  kx_pf_mm_flush(g_time_buffer);
  int32_t invoke = 0;
  int r = backward_call(REE_DRV_TIME, &invoke);
  l4_sem_post(g_drv_call_sem);
  if (r != 0) {
    // The time library reports a failure for a negative label.
    frame.put_u32(0);
    frame.put_u32(0);
    return -1;
  }
  kx_pf_mm_invalid(g_time_buffer);
  frame.put_u32(load_word_acquire(buf, 0));
  frame.put_u32(load_word_acquire(buf, 1));
  return 0;
}

void* reetime_thread(void*) {
  static TZ_reetime_server server;
  gate_service_thread("TZ_reetime", &server,
                      {"Couldn't registet the service! Is there a 'TZ_reetime' in caps table?", 5,
                       "reetime service thread has been started!"});
}

// Returns 0 for another service's id too, so 0 alone does not show that the time service started.
// The started flag is set last, which lets a failed start be tried again.
int reetime_init_service(uint32_t service_id, uint32_t phys, uint32_t size) {
  if (service_id != REE_DRV_TIME) return 0;
  if (g_reetime.started) return 0;  // a repeated start changes nothing
  // The dispatcher reads back two 32-bit words, 8 bytes in all.
  if (size < 8) {
    GATE_LOGE("time buffer of %u bytes is too small\n", size);
    return -1;
  }
  uintptr_t v = 0;
  int m = kx_pf_mm_map(phys, size, kMapFlags, &v);
  if (m != 0) {
    GATE_LOGE("map time buffer(%X) failed. Error:%d\n", phys, m);
    return -1;
  }
  g_reetime.arg1 = phys;
  g_reetime.arg2 = size;
  g_time_buffer = v;
  drain_semaphore(g_service_sem[REE_DRV_TIME]);
  int r = create_thread_xxxx(reetime_thread, 0, nullptr);
  if (r != 0) {
    GATE_LOGE("call create_thread_xxxx(rtm_thread) failed! err:%d\n", r);
    // Priority 0 rules out the -2 result, so no thread was created and none can be using the new
    // mapping.
    kx_pf_mm_unmap(v);
    g_time_buffer = 0;
    return -1;
  }
  g_reetime.started = true;
  GATE_LOGI("call create_thread_xxxx(rtm_thread) successful!\n");
  return 0;
}

// ---- File bridge ----------------------------------------------------------------------

long TZ_vfs_server::dispatch(uintptr_t, kx::IpcFrame& frame) {
  uint32_t opcode = 0;
  bool has = frame.get_u32(&opcode);
  frame.reset_reply();
  GATE_LOGD("TZ_vfs_server opcode(%d) ....\n", int(has ? opcode : 0));
  if (!has) return -38;
  if (opcode == 1) {
    GATE_LOGD("VEXA_domap  START ....\n");
    frame.put_u32(g_vfs.arg1);
    frame.put_u32(g_vfs.arg2);
    GATE_LOGD("VEXA_domap  FINISH ....\n");
    frame.put_u32(0);
    return 0;
  }
  if (opcode == 2) {
    GATE_LOGD("VEXA_call  START ....\n");
    l4_sem_wait(g_drv_call_sem, L4_TIMEOUT_NEVER);
    int32_t invoke = 0;
    int r = backward_call(REE_DRV_VFS, &invoke);
    l4_sem_post(g_drv_call_sem);
    GATE_LOGD("VEXA_call  FINISH ....\n");
    // A failed backward call travels in the reply word while the dispatch itself returns 0; after
    // success the word is the monitor's result.
    frame.put_i32(r != 0 ? r : invoke);
    return 0;
  }
  return -38;
}

void* vfs_thread(void*) {
  static TZ_vfs_server server;
  gate_service_thread("TZ_vfs", &server,
                      {"Couldn't registet the service! Is there a 'TZ_vfs' in caps table?", 5,
                       "vfs service thread has been started!"});
}

int vfs_init_service(uint32_t service_id, uint32_t arg1, uint32_t arg2) {
  if (service_id != REE_DRV_VFS) return 0;
  if (g_vfs.started) return 0;
  // Filled in before the thread exists, since its dispatcher hands both values out for opcode 1.
  g_vfs.arg1 = arg1;
  g_vfs.arg2 = arg2;
  drain_semaphore(g_service_sem[REE_DRV_VFS]);
  int r = create_thread_xxxx(vfs_thread, 0, nullptr);
  if (r != 0) {
    GATE_LOGE("call create_thread_xxxx(vfs_thread) failed! err:%d\n", r);
    return -1;
  }
  g_vfs.started = true;
  GATE_LOGI("call create_thread_xxxx(vfs_thread) successful!\n");
  return 0;
}

void smc_service_list_build() {
  // Time first, then file: the order in which FCALL_INIT_SERVICE asks them.
  g_reetime_entry.next = &g_vfs_entry;
  g_vfs_entry.next = nullptr;
  g_service_list = &g_reetime_entry;
}

void ree_services_reset() {
  g_reetime = ServiceStart{};
  g_vfs = ServiceStart{};
  g_time_buffer = 0;
  g_bwd_in_flight = -1;
  g_bwd_failure = 0;
}

// ---- Interrupt routing -------------------------------------------------------------------

long TZ_drm_server::dispatch(uintptr_t, kx::IpcFrame& frame) {
  uint8_t len = 0, skipped = 0;
  frame.get_u8(&len);
  frame.get_u8(&skipped);
  kx_console_printf("data_len [%d]\n", int(len));
  unsigned n = len;
  if (n > 32) {
    kx_console_printf("[ERROR] Data len more than [0x20]");
    n = 32;
  }
  uint8_t data[32] = {};
  for (unsigned i = 0; i < n; ++i) frame.get_u8(&data[i]);
  frame.reset_reply();
  // Byte 0 is the opcode and bytes 1 to 4 the interrupt number, lowest byte first: 2A 01 00 00
  // gives 0x12A, which is 298. Bytes beyond the sent length count as 0 because the array starts
  // zeroed.
  uint32_t irq = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                 uint32_t(data[4]) << 24;
  GATE_LOGE("TZ_drm_server opcode(%d) ..irq(%d)..\n", int(data[0]), int(irq));
  if (n == 0) return -38;
  if (data[0] == 1) {
    GATE_LOGD("Set interrupt as FIQ[start]\n");
    t_send_2_vm_arg(ree_vm, SET_INT_FIQ, irq);
    GATE_LOGD("Set interrupt as FIQ[end]\n");
  } else if (data[0] == 2) {
    GATE_LOGD("set interrupt as IRQ[start]\n");
    t_send_2_vm_arg(ree_vm, SET_INT_IRQ, irq);
    GATE_LOGD("set interrupt as IRQ[end]\n");
  } else {
    return -38;
  }
  frame.put_u8(4);
  frame.put_u8(0);
  frame.put_u32(0);
  return 0;
}

void* drm_thread(void*) {
  static TZ_drm_server server;
  GATE_LOGD("thread has been started! 2\n");
  GATE_LOGD("thread has been started! 3\n");
  gate_service_thread("TZ_drm_int", &server,
                      {"Couldn't registet the service! Is there a 'TZ_drm_int' in caps table?", 5,
                       "drm service thread has been started!", 5});
}

// Calls pthread_create directly, so unlike create_thread_xxxx it returns without waiting for the
// thread to report its start.
int drm_init_service() {
  GATE_LOGD("thread has been started! 1\n");
  pthread_t t;
  int r = pthread_create(&t, nullptr, drm_thread, nullptr);
  if (r == 0) pthread_detach(t);
  GATE_LOGD("thread has been end!4\n");
  return r == 0 ? 0 : -1;
}

}  // namespace kxgate
