// Interrupt handlers, fast and scheduled calls, the four work threads and
// the driver list.
#include <stdlib.h>
#include <string.h>

#include "kx_pf_drv.h"
#include "kx_pf_mm.h"
#include "kxgate.h"
#include "l4host/l4irq.h"
#include "ree_vm.h"

// Turns the normal world's interrupts into work for the gate. Fast calls run and are answered
// inside the handler, scheduled calls and driver requests wake a work thread, and an answered
// backward call is passed straight on. The queue thread pops request entries, hands each mapped
// record to the function in smc_listener_list_handle, puts the entry on the response ring and
// acknowledges it through the monitor. Fast calls and the queue thread share the rings under
// g_nq_lock. __nos_irq_enable__ starts the threads before it requests the interrupts, and by then
// the shared areas must be mapped and the interrupt numbers known.
#define GATE_FILE "smc_handler.cc"
#include "gate_log.h"

namespace kxgate {

// Stored by __nos_irq_enable__ after each thread is created and read by the interrupt handlers,
// hence atomic. L4_INVALID_CAP means that the thread has not been created yet.
std::atomic<l4_cap_idx_t> sel_work_thread_nq{L4_INVALID_CAP}, sel_work_thread_drv{L4_INVALID_CAP},
    sel_work_thread_tee{L4_INVALID_CAP}, sel_work_thread_tui_message{L4_INVALID_CAP};
// An element without an initialiser would start as 0 instead of L4_INVALID_CAP, so a larger
// kServiceSems needs more entries here.
l4_cap_idx_t g_service_sem[kServiceSems] = {
    L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP,
    L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP,
    L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP, L4_INVALID_CAP};
// Both handles and both mapping addresses are replaced together under g_nq_lock; drain_nq holds
// the same lock for a whole drain.
notification_queue g_n2t, g_t2n;
// Kept apart from the handles because nq_ring_init clears a handle when it fails, while the next
// FCALL_NQ_BUFFERS still has to unmap that buffer. 0 means nothing is mapped.
uintptr_t g_n2t_map, g_t2n_map;
l4_cap_idx_t g_nq_lock = L4_INVALID_CAP;
uintptr_t g_sysctl_virt;
// Starts with a function that refuses every record; smc_listener_list_build replaces it once the
// chain is linked.
std::atomic<listener_handle_fn> smc_listener_list_handle{smc_listener_list_empty};

namespace {

constexpr uint32_t kNqAnswer = 0x60;
constexpr uint32_t kRecordMapLimit = 4096;
// Nodes are added at the head and stay linked, so a walk takes no lock; the release store that
// publishes a node pairs with the acquire load that starts the walk.
std::atomic<driver_node*> g_driver_list{nullptr};

// This is a view onto the cfg area and not a copy: each accessor touches the shared words again,
// so values that must not change during a call are taken into locals first.
nos_call_record call_record() {
  return nos_call_record{reinterpret_cast<uint8_t*>(g_cfg_virt_addr_s)};
}

// An empty message without timeout to a work thread.  `by_label`: a
// nonzero label in the returned tag also counts as refused.
bool wake(l4_cap_idx_t thread, bool by_label) {
  // With no timeout the sender waits until the work thread is back at its receive, so a busy
  // thread holds up the handler that wakes it.
  l4_msgtag_t t = l4_ipc_send(thread, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
  if (l4_msgtag_has_error(t)) return false;
  return !(by_label && l4_msgtag_label(t) != 0);
}

// ---- Fast calls ------------------------------------------------------------------

int fcall_nq_buffers(const uint32_t a[4]) {
  uint32_t n2t_phys = a[0], n2t_size = a[1], t2n_phys = a[2], t2n_size = a[3];
  uintptr_t n2t = 0, t2n = 0;
  // Both new buffers are mapped before anything old is given up, so a failed mapping returns -1
  // and leaves the previous rings in use.
  int r = kx_pf_mm_map(n2t_phys, n2t_size, kMapFlags, &n2t);
  if (r != 0) {
    GATE_LOGE("Incorrect NQ buffer(N2T). Error:%d\n", r);
    return -1;
  }
  r = kx_pf_mm_map(t2n_phys, t2n_size, kMapFlags, &t2n);
  if (r != 0) {
    kx_pf_mm_unmap(n2t);
    GATE_LOGE("Incorrect NQ buffer(T2N). Error:%d\n", r);
    return -1;
  }
  GATE_LOGD("NOTIFY SEND (BUF:%X SIZE:%d MAP:%X)\n", n2t_phys, int(n2t_size), unsigned(n2t));
  GATE_LOGD("NOTIFY RECV (BUF:%X SIZE:%d MAP:%X)\n", t2n_phys, int(t2n_size), unsigned(t2n));

  // The rings change only while the queue thread is not draining.
  l4_sem_wait(g_nq_lock, L4_TIMEOUT_NEVER);
  if (g_n2t_map) kx_pf_mm_unmap(g_n2t_map);
  if (g_t2n_map) kx_pf_mm_unmap(g_t2n_map);
  // Both handles are cleared first. If N2T is then refused, T2N stays unset too, and drain_nq
  // takes nothing from a half-built pair.
  g_n2t = notification_queue{};
  g_t2n = notification_queue{};
  // Recorded before the rings are checked: a buffer refused below stays mapped until the next call
  // releases it through these variables.
  g_n2t_map = n2t;
  g_t2n_map = t2n;
  int result = nq_ring_init(&g_n2t, reinterpret_cast<uint8_t*>(n2t), n2t_size, n2t);
  if (result != 0) {
    GATE_LOGE("Incorrect NQ buffer(N2T). Error:%d\n", result);
  } else {
    result = nq_ring_init(&g_t2n, reinterpret_cast<uint8_t*>(t2n), t2n_size, t2n);
    if (result != 0) GATE_LOGE("Incorrect NQ buffer(T2N). Error:%d\n", result);
  }
  l4_sem_post(g_nq_lock);
  return result;
}

int fcall_sysctl_buffer(const uint32_t a[4]) {
  uintptr_t v = 0;
  int r = kx_pf_mm_map(a[0], a[1], kMapFlags, &v);
  if (r != 0) {
    GATE_LOGE("SYSCTL buffer can't be mapped. Error:%d\n", r);
    return -1;
  }
  // The old buffer goes only after the new one is mapped, so a failed call keeps the previous
  // buffer.
  if (g_sysctl_virt) kx_pf_mm_unmap(g_sysctl_virt);
  g_sysctl_virt = v;
  GATE_LOGD("SYSCTL SEND (BUF:%X SIZE:%d MAP:%X)\n", a[0], int(a[1]), unsigned(v));
  return 0;
}

// ---- Queue thread ------------------------------------------------------------------

// Hands one request entry to the listener chain and answers it; false when
// the request is refused (no response, no acknowledgement).
void serve_entry(const uint8_t entry[kRingEntry]) {
  uint32_t size = load_word(entry, nq_entry::kRecordSize);
  uint32_t phys = load_word(entry, nq_entry::kRecordPhys);
  if (size < nq_command_record::kMinSize) {
    GATE_LOGE("handle request failed !! error:%d\n", -1);
    return;
  }
  // The listeners see at most one 4096-byte window: a size of 68 maps 68 bytes, a size of 10000
  // maps 4096. They are given this limited size, not the one from the entry.
  uint32_t map_size = size < kRecordMapLimit ? size : kRecordMapLimit;
  uintptr_t rec = 0;
  int r = kx_pf_mm_map(phys, map_size, kMapFlags, &rec);
  if (r != 0) {
    GATE_LOGE("handle request failed !! error:%d\n", r);
    return;
  }
  // Invalidated before the first read so that the gate sees what the normal world wrote and not
  // stale cache lines.
  kx_pf_mm_invalid(rec);
  r = smc_listener_list_handle.load()(reinterpret_cast<uint8_t*>(rec), map_size);
  // Only negative results refuse a request. The chain's 0 (no listener took it) and 1 (served)
  // both go on to a response.
  if (r < 0) {
    kx_pf_mm_flush(rec);
    kx_pf_mm_unmap(rec);
    GATE_LOGE("handle request failed !! error:%d\n", r);
    return;
  }
  int p;
  // The entry goes back unchanged, so its record address tells the normal world which request is
  // finished. On -2 the push is repeated after a T_SCHED_NT call; -1 ends the loop, since waiting
  // cannot mend a bad index.
  while ((p = nq_ring_push(&g_t2n, entry)) != 0) {
    GATE_LOGE("response queue is full !! error:%d\n", p);
    // Only a full ring is worth waiting for, and only one that can hold an
    // entry at all: a ring of capacity 1 is full for ever.
    if (p != -2 || g_t2n.capacity < 2) break;
    int s = t_send_2_vm(ree_vm, T_SCHED_NT);
    if (s < 0) GATE_LOGE("send T_SCHED_NT failed !! error:%d\n", s);
  }
  kx_pf_mm_flush(rec);
  kx_pf_mm_unmap(rec);
  // Without an entry on the response ring there is nothing to acknowledge, so neither the call
  // record nor the monitor is touched.
  if (p != 0) return;
  call_record().answer_scheduled(kNqAnswer);
  // The answer has to reach memory before T_ACK_N_NQ tells the monitor that it is there.
  kx_pf_mm_flush(g_cfg_virt_addr_s);
  int a = t_send_2_vm(ree_vm, T_ACK_N_NQ);
  if (a < 0) GATE_LOGE("send T_ACK_N_NQ failed !! error:%d\n", a);
}

void drain_nq() {
  // Held until the ring is empty, because fcall_nq_buffers would otherwise unmap a ring that is
  // being read or written here.
  l4_sem_wait(g_nq_lock, L4_TIMEOUT_NEVER);
  if (g_t2n.header == nullptr) {
    // Without a response ring nothing is taken: the requests stay queued.
    GATE_LOGE("response queue is not set up !! requests stay queued\n");
    l4_sem_post(g_nq_lock);
    return;
  }
  for (;;) {
    uint8_t entry[kRingEntry];
    // Empty (-2) and bad index (-1) both end the drain. Since the ring is asked again after each
    // entry, one wake-up serves many requests, including those queued meanwhile.
    if (nq_ring_pop(&g_n2t, entry) != 0) {
      GATE_LOGD("there is no request in NQ queue !!\n");
      break;
    }
    // An entry whose first word is 0 is consumed without a response.
    if (load_word(entry, nq_entry::kPresent) != 0) serve_entry(entry);
    GATE_LOGD("__smc_work_thread_nq__ [x-4]\n");
  }
  l4_sem_post(g_nq_lock);
}

}  // namespace

// The negative result makes serve_entry drop the request without response or acknowledgement, as
// long as no chain has been built.
int smc_listener_list_empty(uint8_t*, uint32_t) { return -1; }

// The result, 0 or an error from the called function, is written into the call record by
// __nos_handler__; an unknown command is answered with -1 and not ignored.
int run_fast_call(uint32_t command, const uint32_t args[4]) {
  switch (command) {
    case FCALL_NQ_BUFFERS:
      return fcall_nq_buffers(args);
    case FCALL_INIT_SERVICE:
      return smc_service_list_init_service(args[0], args[1], args[2]);
    case FCALL_SYSCTL_BUFFER:
      return fcall_sysctl_buffer(args);
    case FCALL_INIT_DRIVER:
      return smc_listener_list_init_driver(int32_t(args[0]), args[1], args[2]);
    default:
      GATE_LOGE("Unknown command !\n");
      return -1;
  }
}

void __nos_handler__(void*) {
  if (!g_cfg_virt_addr_s) return;
  kx_pf_mm_invalid(g_cfg_virt_addr_s);
  nos_call_record rec = call_record();
  // The acquire load of the valid flag comes before the other words, so kind, command and
  // arguments are at least as new as the flag. With 0 the interrupt is ignored.
  if (rec.valid() == 0) return;
  uint32_t kind = rec.kind(), command = rec.command();
  if (kind == nos_call_record::kFastCall) {
    GATE_LOGD("__nos_fch_handler__ started...\n");
    // Copied once, so the values that are checked are the values used even if the normal world
    // rewrites its record.
    uint32_t args[4] = {rec.arg(0), rec.arg(1), rec.arg(2), rec.arg(3)};
    int result = run_fast_call(command, args);
    // For example, FCALL_NQ_BUFFERS (0x40) is answered with command word 0x41. Failures are
    // answered and acknowledged in the same way, with the error as result.
    rec.answer_fast_call(command, result);
    kx_pf_mm_flush(g_cfg_virt_addr_s);
    int r = t_send_2_vm(ree_vm, T_ACK_N_FAST_CALL);
    if (r < 0) GATE_LOGE("Send T_ACK_N_FAST_CALL failed. Error:%d\n", r);
    GATE_LOGD("__nos_fch_handler__ finish !!!\n");
    return;
  }
  // Here the handler writes no answer: the work thread that it wakes acknowledges when the work is
  // done.
  if (kind == nos_call_record::kScheduledCall) {
    GATE_LOGD("__nos_sch_handler__ started...\n");
    switch (command) {
      case N_INVOKE_T_NQ: {
        l4_cap_idx_t t = sel_work_thread_nq.load();
        GATE_LOGD("N_INVOKE_T_NQ sel_work_thread_nq: %d\n", int(t));
        if (!wake(t, true)) GATE_LOGE("It's Processing NQ-Request now! Skip...\n");
        break;
      }
      case N_INVOKE_T_LOAD_TEE: {
        l4_cap_idx_t t = sel_work_thread_tee.load();
        GATE_LOGD("N_INVOKE_T_LOAD_TEE sel_work_thread_tee: %d\n", int(t));
        if (!wake(t, true))
          GATE_LOGE("sel_work_thread_tee hasn't been started yet! System Error!!!!\n");
        break;
      }
      case TUI_NOTICE_SYS_NO: {
        l4_cap_idx_t t = sel_work_thread_tui_message.load();
        GATE_LOGD("TUI_NOTICE_SYS_NO sel_work_thread_tui_message: %d\n", int(t));
        if (!wake(t, false)) GATE_LOGE("It's Processing TUI message now! Skip...\n");
        break;
      }
      default:
        break;
    }
    GATE_LOGD("__nos_sch_handler__  finish !!!\n");
    return;
  }
  GATE_LOGE("Unknown call !\n");
}

void __nos_drv_handler__(void*) {
  GATE_LOGD("__nos_drv_handler__ start !!!\n");
  if (g_drv_virt_addr_s) kx_pf_mm_invalid(g_drv_virt_addr_s);
  // The message carries no data; the drv thread reads the driver id from the drv area, which is
  // why the area is invalidated before the wake-up.
  if (!wake(sel_work_thread_drv.load(), true))
    GATE_LOGE("__smc_work_thread_drv__ hasn't been started yet !!\n");
  GATE_LOGD("__nos_drv_handler__ finish !!!\n");
}

void __nos_rev_handler__(void*) {
  if (!g_bwd_virt_addr_s) return;
  kx_pf_mm_invalid(g_bwd_virt_addr_s);
  // Needs no work thread: the service id alone tells reverse_call_answered which backward call has
  // its answer.
  int32_t id = int32_t(load_word_acquire(reinterpret_cast<uint8_t*>(g_bwd_virt_addr_s),
                                         shared_area_bwd::kServiceId));
  reverse_call_answered(id);
}

void* __smc_work_thread_nq__(void*) {
  GATE_LOGI("__smc_work_thread_nq__ started...\n");
  l4_sem_post(g_thread_start_sem);
  for (;;) {
    uintptr_t label;
    l4_msgtag_t t = l4_ipc_wait(&label, L4_IPC_NEVER);
    if (l4_msgtag_has_error(t)) {
      GATE_LOGE("call l4_ipc_wait failed !! error:%d\n", int(l4_ipc_error_code()));
      continue;
    }
    GATE_LOGD("we have received a request successful !!\n");
    drain_nq();
  }
  return nullptr;
}

void* __smc_work_thread_drv__(void*) {
  GATE_LOGI("__smc_work_thread_drv__ started...\n");
  l4_sem_post(g_thread_start_sem);
  for (;;) {
    uintptr_t label;
    l4_msgtag_t t = l4_ipc_wait(&label, L4_IPC_NEVER);
    if (l4_msgtag_has_error(t)) {
      GATE_LOGE("IPC Receive failed. IPC error: %x\n", l4_ipc_error_code());
      continue;
    }
    GATE_LOGD("receive a driver request successful.\n");
    // An unmapped drv area arrives as a null pointer and yields -1.
    int r = smc_listener_list_driver_handle(reinterpret_cast<const uint8_t*>(g_drv_virt_addr_s));
    if (r < 0) GATE_LOGE("The request can't be handled. Error:%d\n", r);
    GATE_LOGD("__smc_work_thread_drv__ invoke driver handle end.\n");
    GATE_LOGD("t_send_2_vm T_ACK_N_INVOKE_DRV.\n");
    // Sent after failures as well; the driver's result is only logged, not passed to the normal
    // world.
    r = t_send_2_vm(ree_vm, T_ACK_N_INVOKE_DRV);
    if (r < 0) GATE_LOGE("Send T_ACK_N_INVOKE_DRV failed. Error:%d\n", r);
  }
  return nullptr;
}

void* __smc_work_thread_tui_message__(void*) {
  GATE_LOGI("__smc_work_thread_tui_message__ started...\n");
  l4_sem_post(g_thread_start_sem);
  for (;;) {
    uintptr_t label;
    l4_msgtag_t t = l4_ipc_wait(&label, L4_IPC_NEVER);
    if (l4_msgtag_has_error(t)) {
      GATE_LOGE("IPC Receive failed (CMD_FCH_NOTIFY). IPC error: %x\n", l4_ipc_error_code());
      continue;
    }
    GATE_LOGD("Receive an TUI message request successful.\n");
    kx_pf_mm_invalid(g_cfg_virt_addr_s);
    uint8_t request[4];
    // smc_listener_list_driver_handle reads just word 0 of a request, so the command number serves
    // as driver id: TUI_NOTICE_SYS_NO looks up driver 0xA1, that is 161.
    store_word(request, 0, call_record().command());
    int r = smc_listener_list_driver_handle(request);
    if (r < 0) GATE_LOGE("The request can't be handled. Error:%d\n", r);
    GATE_LOGD("__smc_work_thread_drv__ invoke driver handle end.\n");
    call_record().answer_scheduled(TUI_NOTICE_SYS_NO);
    kx_pf_mm_flush(g_cfg_virt_addr_s);
    r = t_send_2_vm(ree_vm, T_ACK_N_NQ);
    if (r < 0) GATE_LOGE("Send T_ACK_N_NQ failed. Error:%d\n", r);
  }
  return nullptr;
}

void* __smc_work_thread_tee__(void*) {
  GATE_LOGI("__smc_work_thread_tee__ started...\n");
  // Set before the start semaphore is posted, so whoever waits for the threads to start finds the
  // receiver already known.
  g_tee_status_receiver = l4re_thread_self();
  l4_sem_post(g_thread_start_sem);
  uintptr_t label;
  l4_msgtag_t t = l4_ipc_wait(&label, L4_IPC_NEVER);
  if (l4_msgtag_has_error(t)) {
    GATE_LOGE("call l4_ipc_wait failed. \n");
    return nullptr;
  }
  GATE_LOGI("receive an TEE request successful.\n");
  l4_sleep(200);
  l4_cap_idx_t loader = l4re_env_get_cap("ned_goon_signal");
  if (!cap_present(loader)) {
    GATE_LOGE("Can't get ned_goon_signal capbility.\n");
    return nullptr;
  }
  unsigned loaded = 0;
  // A failed send or a missing status uses up its round, so the loop ends after kMaxTeePrograms
  // rounds even if the loader never reports TEE_LOAD_FINISH.
  for (unsigned n = 1; n <= kMaxTeePrograms; ++n) {
    t = l4_ipc_send(loader, l4_msgtag(0, 0, 0, 0), L4_IPC_NEVER);
    if (l4_msgtag_has_error(t)) {
      GATE_LOGE("call l4_ipc_send failed. \n");
      continue;
    }
    // Only the message service's word counts as a status.
    t = l4_ipc_receive(g_msg_thread.load(), l4_timeout(L4_TIMEOUT_NEVER, kTeeStatusWaitUs));
    // Taken at once, because the next IPC of this thread overwrites the message registers; it
    // counts only if the tag shows no error.
    uint32_t status = l4_utcb_mr()[0];
    if (l4_msgtag_has_error(t)) {
      GATE_LOGE("call l4_ipc_wait failed. error: %d\n", int(l4_ipc_error_code()));
      continue;
    }
    GATE_LOGI("load tee status: %d\n", int(status));
    if (status == TEE_LOAD_FINISH) {
      GATE_LOGI("get a load tee finish message, stop loading tee!\n");
      break;
    }
    if (status == 0) {
      ++loaded;
      GATE_LOGI("load tee/defaultloader successful. [%d/%d/%d]\n", int(n), int(loaded),
                int(kMaxTeePrograms));
    } else {
      GATE_LOGE("skip loading tee! [%d/%d/%d]\n", int(n), int(loaded), int(kMaxTeePrograms));
    }
  }
  // Reached whether or not anything was loaded; only a failed first wait or a missing loader
  // capability leaves without this call.
  int r = t_send_2_vm(ree_vm, T_ACK_N_BOOT_OK);
  if (r < 0) GATE_LOGE("send T_ACK_N_BOOT_OK failed. Error:%d\n", r);
  GATE_LOGI("__smc_work_thread_tee__ finished...\n");
  return nullptr;
}

// Only records the driver; kx_pf_drv_init runs at its first request. A repeated id adds a second
// node in front of the first.
int smc_listener_list_init_driver(int32_t driver_id, uint32_t arg1, uint32_t arg2) {
  auto* n = static_cast<driver_node*>(calloc(1, sizeof(driver_node)));
  if (!n) return -1;
  n->driver_id = driver_id;
  n->arg1 = arg1;
  n->arg2 = arg2;
  n->next = g_driver_list.load(std::memory_order_acquire);
  g_driver_list.store(n, std::memory_order_release);
  GATE_LOGI("smc_listener_list_init_driver ==> driver_id(%d)\n", int(driver_id));
  return 0;
}

int smc_listener_list_driver_handle(const uint8_t* request) {
  if (!request) return -1;
  int32_t id = int32_t(load_word_acquire(request, 0));
  for (driver_node* n = g_driver_list.load(std::memory_order_acquire); n; n = n->next) {
    // Initialised nodes are passed over and one node is initialised per request. With id 7
    // registered twice, the first request initialises the newer node, the second the older one,
    // and the third neither.
    if (n->driver_id != id || n->initialised) continue;
    int r = kx_pf_drv_init(id, n->arg1, n->arg2);
    // A failure leaves the node uninitialised, so the next request for this id tries again; the
    // driver is not called this time.
    if (r < 0) {
      GATE_LOGE("Initialize Driver Failed !!!\n r=%d\n", r);
      return -1;
    }
    n->initialised = true;
    break;
  }
  GATE_LOGD("DRIVER ID: %d\n", int(id));
  // An id without a node in the list comes here directly and is left to kx_pf_drv_call.
  return kx_pf_drv_call(id);
}

// Returns 0 or -1. Threads already created keep running after a later step fails.
int __nos_irq_enable__() {
  l4_cap_idx_t cap = L4_INVALID_CAP;
  if (create_thread_xxxx(__smc_work_thread_tui_message__, 0, &cap) != 0) {
    GATE_LOGE("Create __smc_work_thread_tui_message__ failed.\n");
    return -1;
  }
  sel_work_thread_tui_message = cap;
  if (create_thread_xxxx(__smc_work_thread_nq__, 0, &cap) != 0) {
    GATE_LOGE("Create __smc_work_thread_nq__ failed.\n");
    return -1;
  }
  sel_work_thread_nq = cap;
  if (create_thread_xxxx(__smc_work_thread_tee__, 0, &cap) != 0) {
    GATE_LOGE("Create __smc_work_thread_tee__ failed.\n");
    return -1;
  }
  sel_work_thread_tee = cap;
  if (create_thread_xxxx(__smc_work_thread_drv__, 0, &cap) != 0) {
    GATE_LOGE("Create __smc_work_thread_drv__ failed.\n");
    return -1;
  }
  sel_work_thread_drv = cap;
  // The handlers read the cfg, drv and bwd areas: without them no interrupt
  // is enabled.
  if (!g_cfg_virt_addr_s || !g_drv_virt_addr_s || !g_bwd_virt_addr_s) {
    GATE_LOGE("shared areas are not mapped !!!\n");
    return -1;
  }
  if (tee_fch_irq_no == 0 || tee_drv_irq_no == 0 || tee_rev_irq_no == 0) {
    GATE_LOGE("BAD TEE IRQ NO !!!!!!\n");
    return -1;
  }
  GATE_LOGI("tee_fch_irq_no[%d][%d] tee_drv_irq_no[%d][%d] tee_rev_irq_no[%d][%d] \n\n",
            int(tee_fch_irq_no), 193, int(tee_drv_irq_no), 194, int(tee_rev_irq_no), 195);
  struct {
    uint32_t no;
    void (*handler)(void*);
  } irqs[3] = {{tee_fch_irq_no, __nos_handler__},
               {tee_drv_irq_no, __nos_drv_handler__},
               {tee_rev_irq_no, __nos_rev_handler__}};
  // Requested last, when all four thread capabilities are stored: an interrupt may arrive as soon
  // as its request succeeds, and its handler sends to those threads.
  for (auto& q : irqs) {
    if (!l4irq_request(q.no, q.handler, nullptr, 255)) {
      GATE_LOGE("Request IRQ: %d failed.\n", int(q.no));
      return -1;
    }
  }
  return 0;
}

}  // namespace kxgate
