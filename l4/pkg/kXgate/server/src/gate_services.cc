// The gate-service frame, the message service TZ_msg and the log service
// TZ_log.
#include <string.h>

#include "kx_pf_drv.h"
#include "kx_pf_mm.h"
#include "kxgate.h"
#include "ree_vm.h"

// Runs two IPC services, each on its own thread: one forwards load statuses to waiting threads and
// display changes through the VM object, the other appends client text to a circular log in shared
// memory. An init function creates the thread, which passes a static server object to the common
// loop. That loop binds the gate, posts the start semaphore and hands each matching request to
// dispatch, whose result goes into the reply tag. The log area globals must be set before the log
// thread starts. A separate reset puts the shared globals back to their starting values.
#define GATE_FILE "smc_service.cc"
#include "gate_log.h"

namespace kxgate {

// Loaded afresh for each TEE status, and atomic so that it can be changed while the message thread
// runs.
std::atomic<l4_cap_idx_t> g_tee_status_receiver{L4_INVALID_CAP};
service_entry* g_service_list = nullptr;
uintptr_t g_log_area = 0;
uint32_t g_log_area_size = 0;

// Never returns, so callers must set whatever others need to see beforehand. The object has to
// outlive the thread because its address is the gate's label.
void gate_service_thread(const char* gate_name, L4::Server_object* object,
                         const service_texts& texts) {
  l4_cap_idx_t gate = l4re_env_get_cap(gate_name);
  uintptr_t own = reinterpret_cast<uintptr_t>(object);
  if (l4_is_invalid_cap(gate) || l4_ipc_gate_bind_thread(gate, l4re_thread_self(), own) != 0) {
    if (texts.no_gate_level >= 5)
      GATE_LOGE("%s\n", texts.no_gate);
    else
      GATE_LOGD("%s\n", texts.no_gate);
  }
  if (texts.started_level >= 5)
    GATE_LOGE("%s\n", texts.started);
  else
    GATE_LOGI("%s\n", texts.started);
  // Posted after the bind attempt, whether or not it worked, so a starter waiting on the semaphore
  // is released either way.
  l4_sem_post(g_thread_start_sem);
  uintptr_t label = 0;
  l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
  for (;;) {
    // An error leaves no request to answer, whether the wait failed or the last reply could not be
    // delivered, so the loop goes back to a plain wait.
    if (l4_msgtag_has_error(tag)) {
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    // The low two bits of the label are ignored: with the object at 0x1000, labels 0x1000 to
    // 0x1003 reach dispatch, while 0x1004 is answered with -2.
    if ((label & ~uintptr_t{3}) != own) {
      tag = l4_ipc_reply_and_wait(l4_msgtag(-2, 0, 0, 0), &label, L4_IPC_SEND_TIMEOUT_0);
      continue;
    }
    kx::IpcFrame frame(l4_utcb_mr(), tag);
    long r = object->dispatch(label, frame);
    // A dispatch result of -1000 means that no reply is sent; the thread just waits for the next
    // request.
    if (r == -1000) {
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    // The zero send timeout keeps a caller that is not ready to receive from blocking the service
    // for everyone else.
    tag = l4_ipc_reply_and_wait(frame.reply_tag(r), &label, L4_IPC_SEND_TIMEOUT_0);
  }
}

// ---- Message service ----------------------------------------------------------------

namespace {

constexpr uint32_t VEXA_msg_From_SERVICE = 0x41;
constexpr uint32_t VEXA_msg_From_TEE = 0x42;
constexpr uint32_t VEXA_msg_From_SERVICE_Finish = 0x43;
constexpr uint32_t VEXA_msg_From_TEE_Finish = 0x44;
constexpr uint32_t VEXA_msg_From_TUI = 0x45;

// A status word to a receiver that waits for it on this thread; the send
// waits as long as the receiver's own wait for a status lasts, so a status
// sent just before the receiver waits is not lost.
void send_status(l4_cap_idx_t receiver, uint32_t value, uint32_t timeout_us) {
  // This overwrites the first message register, which the request frame was also given, so
  // dispatch reads its value before the send and puts its reply after it.
  l4_utcb_mr()[0] = value;
  l4_msgtag_t t = l4_ipc_send(receiver, l4_msgtag(0, 1, 0, 0), l4_timeout(timeout_us, 0));
  if (l4_msgtag_has_error(t))
    GATE_LOGE("call l4_ipc_send failed! error:%d\n", int(l4_ipc_error_code()));
}

}  // namespace

long TZ_xxxx_server::dispatch(uintptr_t, kx::IpcFrame& frame) {
  uint32_t code = 0, value = 0;
  frame.get_u32(&code);
  frame.reset_reply();
  switch (code) {
    case VEXA_msg_From_SERVICE:
      GATE_LOGD("VEXA_msg_From_SERVICE  START  ....\n");
      frame.get_u32(&value);
      GATE_LOGI("load service status: %d\n", int(value));
      // The requester is answered only after this send ends or times out, and a failed send is
      // logged without changing the 0 in the reply.
      send_status(g_main_thread, value, kMainStatusWaitUs);
      GATE_LOGD("VEXA_msg_From_SERVICE  FINISH ....(status:%d)\n", int(value));
      frame.put_u32(0);
      return 0;
    case VEXA_msg_From_TEE:
      GATE_LOGD("VEXA_msg_From_TEE  START  ....\n");
      frame.get_u32(&value);
      GATE_LOGI("load tee status: %d\n", int(value));
      send_status(g_tee_status_receiver.load(), value, kTeeStatusWaitUs);
      GATE_LOGD("VEXA_msg_From_TEE  FINISH ....(status:%d)\n", int(value));
      frame.put_u32(0);
      return 0;
    case VEXA_msg_From_SERVICE_Finish:
      GATE_LOGD("VEXA_msg_From_SERVICE_Finish  START  ....\n");
      frame.get_u32(&value);
      GATE_LOGI("load tee status: %d\n", int(value));
      // The word that came with the request is only logged; the main thread gets the fixed finish
      // code instead.
      send_status(g_main_thread, REE_LOAD_FINISH, kMainStatusWaitUs);
      GATE_LOGD("VEXA_msg_From_SERVICE_Finish  FINISH ....(status:%d)\n", int(value));
      frame.put_u32(0);
      return 0;
    case VEXA_msg_From_TEE_Finish:
      GATE_LOGD("VEXA_msg_From_TEE_Finish  START  ....\n");
      frame.get_u32(&value);
      GATE_LOGI("load tee status: %d\n", int(value));
      send_status(g_tee_status_receiver.load(), TEE_LOAD_FINISH, kTeeStatusWaitUs);
      GATE_LOGD("VEXA_msg_From_TEE_Finish  FINISH ....(status:%d)\n", int(value));
      frame.put_u32(0);
      return 0;
    case VEXA_msg_From_TUI: {
      GATE_LOGD("VEXA_msg_From_TUI  START  ....\n");
      frame.get_u32(&value);
      // 1 reports the foreground and 0 the backstage; another value sends nothing and adds no word
      // to the reply. A failed call shows as -1 in the reply word, while the label stays 0.
      if (value == 1) {
        int r = t_send_2_vm(ree_vm, T_ACK_T_OS_FOREGROUND);
        if (r < 0) {
          GATE_LOGE("Send T_ACK_T_OS_FOREGROUND failed. (Type:%d Error:%d).\n", 1, r);
          frame.put_i32(-1);
        } else {
          frame.put_u32(0);
        }
      } else if (value == 0) {
        int r = t_send_2_vm(ree_vm, T_ACK_T_OS_BACKSTAGE);
        if (r < 0) {
          GATE_LOGE("Send T_ACK_T_OS_BACKSTAGE failed. (Type:%d Error:%d).\n", 0, r);
          frame.put_i32(-1);
        } else {
          frame.put_u32(0);
        }
      }
      GATE_LOGD("VEXA_msg_From_TUI  FINISH ....\n");
      return 0;
    }
    default:
      GATE_LOGE("----------------Default---------------\n");
      frame.put_i32(-1);
      return -38;
  }
}

void* xxxx_thread(void*) {
  static TZ_xxxx_server server;
  // Set before the service loop is entered, so it is in place when the start semaphore is posted.
  g_msg_thread = l4re_thread_self();
  gate_service_thread("TZ_msg", &server,
                      {"Couldn't registet the service! Is there a 'TZ_xxxx' in caps table?", 2,
                       "xxxx service thread has been started!"});
}

int xxxx_init_service(uint32_t service_id, uint32_t, uint32_t) {
  // Other ids return 0 rather than an error, because smc_service_list_init_service stops at the
  // first nonzero result.
  if (service_id != 255) return 0;
  l4_cap_idx_t t = L4_INVALID_CAP;
  if (create_thread_xxxx(xxxx_thread, 0, &t) != 0) {
    GATE_LOGE("create xxxx service thread failed !\n");
    return -1;
  }
  GATE_LOGD("create xxxx service thread successful !\n");
  return 0;
}

int smc_service_list_init_service(uint32_t service_id, uint32_t arg1, uint32_t arg2) {
  for (service_entry* e = g_service_list; e; e = e->next) {
    GATE_LOGD("smc_service_list_init_service ==> service_id(%d)\n", int(service_id));
    // Services started before the failing one keep running, and its own error value is reduced to
    // -1. An empty list counts as success.
    if (e->start(service_id, arg1, arg2) != 0) return -1;
  }
  return 0;
}

// ---- Log service --------------------------------------------------------------------

long TZ_log_server::dispatch(uintptr_t, kx::IpcFrame& frame) {
  uint8_t op = 0, len = 0;
  frame.get_u8(&op);
  frame.reset_reply();
  if (op != 'Q') {
    GATE_LOGE("Unknown opcode:%#x.\n", unsigned(op));
    return -38;
  }
  frame.get_u8(&len);
  // The length is a single byte, so 255 bytes hold the longest text a request can announce.
  uint8_t text[255] = {};
  for (unsigned i = 0; i < len; ++i) frame.get_u8(&text[i]);

  uint8_t* area = reinterpret_cast<uint8_t*>(g_log_area);
  // Without a usable area the text is dropped, but the client still gets the normal answer below.
  if (area && g_log_area_size > shared_area_log::kTextStart) {
    // Both words are read once; the capacity never reaches past the mapping.
    uint32_t size = load_word_acquire(area, shared_area_log::kSize);
    uint32_t offset = load_word_acquire(area, shared_area_log::kOffset);
    if (size > g_log_area_size) size = g_log_area_size;
    // Checked after the clamp, since the subtraction below would wrap around for a smaller size.
    if (size > shared_area_log::kTextStart) {
      uint32_t capacity = size - shared_area_log::kTextStart;
      uint8_t* out = area + shared_area_log::kTextStart;
      // An offset equal to the capacity is accepted: no room is left at the end, so the whole text
      // goes to the start.
      if (offset > capacity) {
        GATE_LOGE("log offset %u outside the text (capacity %u), restarting at 0\n", offset,
                  capacity);
        offset = 0;
      }
      uint32_t n = len < capacity ? len : capacity;
      uint32_t free_room = capacity - offset;
      // With capacity 100 and offset 90, 8 bytes fit and the offset becomes 98; 9 bytes also fit,
      // but the offset restarts at 0; 20 bytes are split into 10 at the end and 10 at the start,
      // leaving offset 10.
      if (n + 1 < free_room) {
        memcpy(out + offset, text, n);
        offset += n;
      } else {
        uint32_t first = n < free_room ? n : free_room;
        memcpy(out + offset, text, first);
        memcpy(out, text + first, n - first);
        offset = n - first;
      }
      // The offset is released after the text is copied, so a reader that acquires it also sees
      // the bytes before it.
      store_word_release(area, shared_area_log::kOffset, offset);
      kx_pf_mm_flush(g_log_area);
    }
  }
  frame.put_u8('Q');
  frame.put_u8(0);
  return 0;
}

void* log_thread(void*) {
  static TZ_log_server server;
  gate_service_thread("TZ_log", &server,
                      {"Couldn't register the service! Is there a 'TZ_log' in caps table?", 5,
                       "log service thread has been started!"});
}

int log_init_service(uint32_t service_id, uintptr_t area, uint32_t size) {
  if (service_id != 255) return 0;
  // Stored before the thread is created, because its dispatch reads both values without a lock.
  g_log_area = area;
  g_log_area_size = size;
  gic_module_init();
  arm_gic_probe("NWL3470_GIC");
  if (create_thread_xxxx(log_thread, 0, nullptr) != 0) {
    GATE_LOGE("create log service thread failed !\n");
    return -1;
  }
  GATE_LOGI("create log service thread successful !\n");
  return 0;
}

// Only overwrites the variables: no thread is stopped and no capability is freed, so no service
// thread should be running at this point.
void gate_reset() {
  ree_vm = L4_INVALID_CAP;
  g_main_thread = L4_INVALID_CAP;
  g_msg_thread = L4_INVALID_CAP;
  g_tee_status_receiver = L4_INVALID_CAP;
  g_cfg_phys_addr_s = g_drv_phys_addr_s = g_bwd_phys_addr_s = g_log_phys_addr_s = 0;
  g_cfg_given = g_drv_given = g_bwd_given = g_log_given = false;
  g_cfg_virt_addr_s = g_drv_virt_addr_s = g_bwd_virt_addr_s = g_log_virt_addr_s = 0;
  tee_fch_irq_no = tee_drv_irq_no = tee_rev_irq_no = 0;
  g_thread_start_sem = g_drv_call_sem = g_sched_thread = L4_INVALID_CAP;
  sel_work_thread_nq = sel_work_thread_drv = sel_work_thread_tee = sel_work_thread_tui_message =
      L4_INVALID_CAP;
  for (auto& s : g_service_sem) s = L4_INVALID_CAP;
  g_n2t = g_t2n = notification_queue{};
  g_n2t_map = g_t2n_map = g_sysctl_virt = 0;
  g_nq_lock = L4_INVALID_CAP;
  smc_listener_list_handle = smc_listener_list_empty;
  g_service_list = nullptr;
  g_log_area = 0;
  g_log_area_size = 0;
  ree_services_reset();
  listeners_reset();
}

}  // namespace kxgate
