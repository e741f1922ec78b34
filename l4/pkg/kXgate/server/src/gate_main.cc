// Start-up and main thread of the gate: the boot handshake with the monitor,
// mapping the shared areas, loading the services, enabling the interrupts and
// booting the normal world.
#include <pthread.h>
#include <string.h>

#include "kx_pf_drv.h"
#include "kx_pf_mm.h"
#include "kxgate.h"
#include "ree_vm.h"

// Brings the gate up in a fixed order from kxgate_main, then parks the main thread. Two handshakes
// with the monitor deliver physical addresses: ree_agent_init gets those of the cfg and drv areas,
// and ree_agent_map_memory maps them before asking for the bwd and log areas. Addresses,
// semaphores and interrupt numbers stay in globals. Replies arrive in the calling thread's message
// registers, so they are copied out before the next IPC or log call.
#define GATE_FILE "ree_agent.cc"
#include "gate_log.h"

namespace kxgate {

l4_cap_idx_t ree_vm = L4_INVALID_CAP;
l4_cap_idx_t g_main_thread = L4_INVALID_CAP;
std::atomic<l4_cap_idx_t> g_msg_thread{L4_INVALID_CAP};
uint32_t g_cfg_phys_addr_s, g_drv_phys_addr_s, g_bwd_phys_addr_s, g_log_phys_addr_s;
// Set once the monitor has announced the address, so that a physical address of 0 is not confused
// with one never received. map_area refuses an area whose flag is still false.
bool g_cfg_given, g_drv_given, g_bwd_given, g_log_given;
uintptr_t g_cfg_virt_addr_s, g_drv_virt_addr_s, g_bwd_virt_addr_s, g_log_virt_addr_s;
uint32_t tee_fch_irq_no, tee_drv_irq_no, tee_rev_irq_no;
l4_cap_idx_t g_thread_start_sem = L4_INVALID_CAP;
l4_cap_idx_t g_drv_call_sem = L4_INVALID_CAP;
l4_cap_idx_t g_sched_thread = L4_INVALID_CAP;

namespace {

constexpr uint32_t kPageMask = 0xFFFu;

l4_cap_idx_t new_semaphore(unsigned value) {
  l4_cap_idx_t s = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(s)) return L4_INVALID_CAP;
  if (l4_factory_create_semaphore(l4re_env()->factory, s, value) != 0) return L4_INVALID_CAP;
  return s;
}

// The thread-start semaphore is made on first use (before the first
// thread); reset to 0 takes it until it is empty.
l4_cap_idx_t thread_start_sem() {
  if (l4_is_invalid_cap(g_thread_start_sem)) g_thread_start_sem = new_semaphore(0);
  return g_thread_start_sem;
}

[[noreturn]] void wait_forever() {
  // A closed wait on the thread itself: nothing ever answers it.
  l4_cap_idx_t self = l4re_thread_self();
  for (;;) l4_ipc_receive(self, L4_IPC_NEVER);
}

[[noreturn]] void halt() {
  fatal_error_handle();
  wait_forever();
}

}  // namespace

bool cap_present(l4_cap_idx_t cap) {
  return l4_is_valid_cap(cap) && l4_task_cap_valid(l4re_env()->task, cap) > 0;
}

// Returns success only after the new thread has posted g_thread_start_sem, so an entry function
// that never posts blocks the caller for good. All starts share that semaphore, hence two callers
// at once could take each other's post. A result of -1 means no thread exists; -2 means it was
// created, with *thread filled in, but its priority could not be set. Priority 0 skips the
// scheduler call, so -2 cannot occur then.
int create_thread_xxxx(void* (*entry)(void*), unsigned priority, l4_cap_idx_t* thread) {
  l4_cap_idx_t sem = thread_start_sem();
  // Takes posts left from an earlier start, such as one that returned -2 without waiting;
  // otherwise the wait at the end could succeed before the new thread runs.
  while (l4_sem_wait(sem, 0) == 0) {
  }
  pthread_t th;
  if (pthread_create(&th, nullptr, entry, nullptr) != 0) {
    GATE_LOGE("Create Thread failed !!!\n");
    return -1;
  }
  pthread_detach(th);
  l4_cap_idx_t cap = l4host_pthread_cap(th);
  if (thread) *thread = cap;
  if (priority != 0 &&
      l4_scheduler_run_thread(l4re_env()->scheduler, cap, priority, 0, 1u) != 0) {
    GATE_LOGE("Set Thread attribute failed !!!\n");
    return -2;
  }
  l4_sem_wait(sem, L4_TIMEOUT_NEVER);
  return 0;
}

// Sends T_SCHED_NT to the monitor about every 500 ms. The post comes before the loop because
// create_thread_xxxx is blocked on it; a failed send is logged and the next round sends again.
void* t_sched_thread(void*) {
  GATE_LOGI("t_sched_thread started...\n");
  l4_sem_post(g_thread_start_sem);
  for (;;) {
    l4_sleep(500);
    int r = t_send_2_vm(ree_vm, T_SCHED_NT);
    if (r < 0) GATE_LOGE("Send T_SCHED_NT failed. Error:%d\n", r);
  }
  return nullptr;
}

// Reports the error to the monitor and then returns, so the caller decides whether to go on or, as
// halt does, to stop.
void fatal_error_handle() {
  GATE_LOGE("There is an fatal error --> switch to linux !!!\n");
  l4_sleep(100);
  int r = t_send_2_vm(ree_vm, T_NOTIFY_N_ERR);
  if (r < 0) GATE_LOGE("send T_NOTIFY_N_ERR failed. Error:%d\n", r);
}

// Succeeds only if the call itself worked and reply word 0 is 0; the three numbers follow in words
// 1 to 3. On failure the outputs keep their former values.
int tee_get_irq_no(uint32_t* rev, uint32_t* fch, uint32_t* drv) {
  int r = t_send_2_vm(ree_vm, T_LOCAL_GET_IRQ_NO);
  const uint32_t* mr = l4_utcb_mr();
  uint32_t w0 = mr[0], w1 = mr[1], w2 = mr[2], w3 = mr[3];
  if (r < 0 || w0 != 0) {
    GATE_LOGE("send T_LOCAL_GET_IRQ_NO failed[2]. Error:%d\n", r);
    return -2;
  }
  *rev = w1;
  *fch = w2;
  *drv = w3;
  return 0;
}

// Stops at the first failing step with -1. The given flags are set at the very end, so any earlier
// failure also makes ree_agent_map_memory fail at its first map_area.
int ree_agent_init() {
  long valid = ree_vm_create(&ree_vm);
  if (valid <= 0) {
    GATE_LOGE("capability is invalidate! %d\n", int(valid));
    return -1;
  }
  int r = t_send_2_vm(ree_vm, T_GET_BOOT_PARAMS);
  uint32_t boot_param = l4_utcb_mr()[4];
  if (r < 0) {
    GATE_LOGE("send T_GET_BOOT_PARAMS failed. Error:%d\n", r);
    return -1;
  }
  // The first argument is the start of the page that holds the address: for 0x80001234 it is
  // 0x80001000, while the third still carries the offset 0x234.
  r = kx_seckey_init(boot_param & ~kPageMask, 4096, boot_param);
  if (r < 0) {
    GATE_LOGE("call kx_seckey_init failed. Error:%d\n", r);
    return -1;
  }
  // The gate-service list; the listener chain is reached through
  // smc_listener_list_handle.
  smc_service_list_build();
  smc_listener_list_build();
  if (xxxx_init_service(255, 0, 0) != 0) return -1;
  r = create_thread_xxxx(t_sched_thread, 255, &g_sched_thread);
  if (r != 0) {
    GATE_LOGE("create t_sched_thread failed. Error:%d\n", r);
    return -1;
  }
  GATE_LOGI("ree_agent_init finished. \n");
  r = t_send_2_vm(ree_vm, T_ACK_N_KERNEL_OK);
  // The reply words are copied out before anything else uses IPC.
  uint32_t cfg = l4_utcb_mr()[4], drv = l4_utcb_mr()[5];
  if (r < 0) {
    GATE_LOGE("send T_ACK_N_KERNEL_OK failed. Error:%d\n", r);
    return -1;
  }
  g_cfg_phys_addr_s = cfg;
  g_drv_phys_addr_s = drv;
  g_cfg_given = g_drv_given = true;
  return 0;
}

namespace {

// Maps one area the monitor announced; an area it never gave is reported
// like a failed mapping instead of mapping address 0.
int map_area(bool given, uint32_t phys, uint32_t size, uintptr_t* virt) {
  if (!given) return -1;
  uintptr_t v = 0;
  int r = kx_pf_mm_map(phys, size, kMapFlags, &v);
  if (r == 0) *virt = v;
  return r;
}

}  // namespace

int ree_agent_map_memory() {
  GATE_LOGI("ree_agent_map_memory start. \n");
  // A count of 1 makes a lock, a count of 0 a signal that has to be posted first. Existing
  // semaphores are kept, so a second run does not replace one a thread may be waiting on.
  if (l4_is_invalid_cap(g_drv_call_sem)) g_drv_call_sem = new_semaphore(1);
  for (unsigned i = 0; i < kServiceSems; ++i)
    if (l4_is_invalid_cap(g_service_sem[i])) g_service_sem[i] = new_semaphore(0);
  if (l4_is_invalid_cap(g_nq_lock)) g_nq_lock = new_semaphore(1);
  GATE_LOGI("g_cfg_phys_addr_s=%X g_drv_phys_addr_s=%X\n", g_cfg_phys_addr_s, g_drv_phys_addr_s);

  int r = map_area(g_cfg_given, g_cfg_phys_addr_s, kAreaSize, &g_cfg_virt_addr_s);
  if (r != 0) {
    GATE_LOGE("map g_cfg_phys_addr_s(%X) failed. Error:%d\n", g_cfg_phys_addr_s, r);
    return -1;
  }
  r = map_area(g_drv_given, g_drv_phys_addr_s, kAreaSize, &g_drv_virt_addr_s);
  if (r != 0) {
    GATE_LOGE("map g_drv_phys_addr_s(%X) failed. Error:%d\n", g_drv_phys_addr_s, r);
    return -1;
  }
  GATE_LOGI("g_cfg_virt_addr_s=%X g_drv_phys_addr_s=%X\n", unsigned(g_cfg_virt_addr_s),
            unsigned(g_drv_virt_addr_s));

  r = t_send_2_vm(ree_vm, T_ACK_N_INIT_FC_BUF);
  uint32_t bwd = l4_utcb_mr()[4], log = l4_utcb_mr()[5];
  if (r < 0) {
    GATE_LOGE("send T_ACK_N_INIT_FC_BUF failed. Error:%d\n", r);
    return -1;
  }
  g_bwd_phys_addr_s = bwd;
  g_log_phys_addr_s = log;
  g_bwd_given = g_log_given = true;
  GATE_LOGI("g_bwd_phys_addr_s=%X g_log_phys_addr_s=%X\n", g_bwd_phys_addr_s, g_log_phys_addr_s);

  r = map_area(g_bwd_given, g_bwd_phys_addr_s, kAreaSize, &g_bwd_virt_addr_s);
  if (r != 0) {
    GATE_LOGE("map g_bwd_phys_addr_s(%X) failed. Error:%d\n", g_bwd_phys_addr_s, r);
    return -1;
  }
  r = map_area(g_log_given, g_log_phys_addr_s, kLogAreaSize, &g_log_virt_addr_s);
  if (r != 0) {
    GATE_LOGE("map g_log_phys_addr_s(%X) failed. Error:%d\n", g_log_phys_addr_s, r);
    return -1;
  }
  GATE_LOGI("g_bwd_virt_addr_s=%X g_log_virt_addr_s=%X\n", unsigned(g_bwd_virt_addr_s),
            unsigned(g_log_virt_addr_s));

  if (log_init_service(255, g_log_virt_addr_s, kLogAreaSize) != 0) return -1;

  // The same request as above, sent again now that both areas are mapped and the log service is
  // started; this time the reply words are not used.
  r = t_send_2_vm(ree_vm, T_ACK_N_INIT_FC_BUF);
  if (r < 0) {
    GATE_LOGE("send T_ACK_N_INIT_FC_BUF failed. Error:%d\n", r);
    return -1;
  }
  return 0;
}

// Each round sends the loader an empty message, then waits for a status word from the message
// thread. REE_LOAD_FINISH ends the loop with success even if nothing was loaded; any other
// non-zero status, or no answer within kMainStatusWaitUs, ends it with -1.
int ree_agent_load_service() {
  GATE_LOGI("ree_agent_load_service start. \n");
  l4_cap_idx_t loader = l4re_env_get_cap("ned_goon_signal");
  if (!cap_present(loader)) {
    GATE_LOGE("can't get ned_goon_signal capbility.\n");
    return -1;
  }
  GATE_LOGI("\n==================\n\n");
  GATE_LOGI("|| START kXGATE ||\n\n");
  GATE_LOGI("==================\n\n");
  GATE_LOGI("DRAV support max services number is %d.\n", int(kMaxServices));
  unsigned loaded = 0;
  for (unsigned n = 1; n <= kMaxServices; ++n) {
    l4_msgtag_t t = l4_ipc_send(loader, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
    if (l4_msgtag_has_error(t)) {
      unsigned err = l4_ipc_error_code();
      GATE_LOGE("load service %d failed! already loaded %d services. l4_ipc_send error:%d  \n",
                int(n), int(loaded), int(err));
      // A failed send uses up a round without loading anything: if rounds 1 and 2 work, 3 fails
      // and 4 works, the success line shows [4/3].
      continue;
    }
    // Only the message service's word counts as a status.
    t = l4_ipc_receive(g_msg_thread.load(), l4_timeout(L4_TIMEOUT_NEVER, kMainStatusWaitUs));
    uint32_t status = l4_utcb_mr()[0];
    if (l4_msgtag_has_error(t)) {
      unsigned err = l4_ipc_error_code();
      GATE_LOGE("load service %d failed! already loaded %d services. l4_ipc_wait error:%d  \n",
                int(n), int(loaded), int(err));
      return -1;
    }
    if (status == REE_LOAD_FINISH) {
      GATE_LOGI("get a load Service finish message, stop loading Service!\n");
      break;
    }
    if (status != 0) {
      GATE_LOGE("load service %d failed! already loaded %d services.\n", int(n), int(loaded));
      return -1;
    }
    ++loaded;
    GATE_LOGI("load service successful. [%d/%d]\n", int(n), int(loaded));
  }
  GATE_LOGI("ree_agent_load_service finished. \n");
  return 0;
}

}  // namespace kxgate

using namespace kxgate;

// A failure in the handshake, the mapping or the interrupt query is reported and start-up goes on;
// from loading the services onward a failure parks the thread through halt. The normal world is
// booted last, once services are loaded and interrupts enabled.
extern "C" int kxgate_main(int, char**) {
  g_main_thread = l4re_env()->main_thread;
  GATE_LOGI("REE-AGENT Server started...\n");
  GATE_LOGI("ree_agent_init start. \n");
  if (ree_agent_init() != 0) fatal_error_handle();
  if (ree_agent_map_memory() != 0) fatal_error_handle();
  uint32_t rev = 0, fch = 0, drv = 0;
  if (tee_get_irq_no(&rev, &fch, &drv) != 0) {
    fatal_error_handle();
  } else {
    tee_rev_irq_no = rev;
    tee_fch_irq_no = fch;
    tee_drv_irq_no = drv;
  }
  if (ree_agent_load_service() != 0) halt();
  int r = __nos_irq_enable__();
  if (r < 0) {
    GATE_LOGE("register irq failed. Error:%d\n", r);
    halt();
  }
  r = t_send_2_vm(ree_vm, T_BOOT_NT_OS);
  if (r < 0) {
    GATE_LOGE("send T_BOOT_NT_OS failed. Error:%d\n", r);
    halt();
  }
  wait_forever();
}
