// The normal-world gate: start-up and main thread, interrupt handlers and
// work threads, and the gate services (message service TZ_msg, log service
// TZ_log) with the frame they share.
//
// The gate's state is global, as the program keeps it for its lifetime; the
// program runs once per process.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "ipc_frame.h"
#include "l4host/l4.h"
#include "shared_areas.h"

// The program's entry (its `main`); never returns.
extern "C" int kxgate_main(int argc, char** argv);

namespace kxgate {

// ---- Start-up and main thread -----------------------------------------------------
extern l4_cap_idx_t ree_vm;
extern l4_cap_idx_t g_main_thread;         // receiver of service load statuses
extern std::atomic<l4_cap_idx_t> g_msg_thread;  // the message service's thread

// Physical addresses from the monitor, whether the monitor gave them, and
// where they are mapped (0 while unmapped).
extern uint32_t g_cfg_phys_addr_s, g_drv_phys_addr_s, g_bwd_phys_addr_s, g_log_phys_addr_s;
extern bool g_cfg_given, g_drv_given, g_bwd_given, g_log_given;
extern uintptr_t g_cfg_virt_addr_s, g_drv_virt_addr_s, g_bwd_virt_addr_s, g_log_virt_addr_s;

// Interrupt numbers: fast call, driver, reverse call.
extern uint32_t tee_fch_irq_no, tee_drv_irq_no, tee_rev_irq_no;

extern l4_cap_idx_t g_thread_start_sem;  // posted by every gate thread once it is ready
extern l4_cap_idx_t g_drv_call_sem;      // one backward call at a time (initial value 1)
extern l4_cap_idx_t g_sched_thread;

constexpr uint32_t REE_LOAD_FINISH = 0xAA55;
constexpr uint32_t TEE_LOAD_FINISH = 0x55AA;
constexpr unsigned kMaxServices = 16;
constexpr unsigned kMaxTeePrograms = 28;
constexpr uint32_t kMainStatusWaitUs = 15000000;  // the load loop's wait for a status
constexpr uint32_t kTeeStatusWaitUs = 5000000;    // the TEE-loading thread's wait

// Whether `cap` names a capability the program holds.
bool cap_present(l4_cap_idx_t cap);
int create_thread_xxxx(void* (*entry)(void*), unsigned priority, l4_cap_idx_t* thread);
void* t_sched_thread(void*);
void fatal_error_handle();
int tee_get_irq_no(uint32_t* rev, uint32_t* fch, uint32_t* drv);
int ree_agent_init();
int ree_agent_map_memory();
int ree_agent_load_service();

// ---- Interrupt handlers and work threads ---------------------------------------------
extern std::atomic<l4_cap_idx_t> sel_work_thread_nq, sel_work_thread_drv, sel_work_thread_tee,
    sel_work_thread_tui_message;
// Semaphores of the services with backward calls, by service id.
constexpr unsigned kServiceSems = 16;
extern l4_cap_idx_t g_service_sem[kServiceSems];

// The notification rings, replaced only under g_nq_lock, which the queue
// thread holds while it drains; the system-control buffer.
extern notification_queue g_n2t, g_t2n;
extern uintptr_t g_n2t_map, g_t2n_map;
extern l4_cap_idx_t g_nq_lock;
extern uintptr_t g_sysctl_virt;

int __nos_irq_enable__();
void __nos_handler__(void*);
void __nos_drv_handler__(void*);
void __nos_rev_handler__(void*);
void* __smc_work_thread_nq__(void*);
void* __smc_work_thread_drv__(void*);
void* __smc_work_thread_tee__(void*);
void* __smc_work_thread_tui_message__(void*);

// One fast-call command; its result goes into the call record's answer.
int run_fast_call(uint32_t command, const uint32_t args[4]);

// The driver list: newest first, each node initialised at its first request.
struct driver_node {
  driver_node* next;
  int32_t driver_id;
  bool initialised;
  uint32_t arg1, arg2;
};
int smc_listener_list_init_driver(int32_t driver_id, uint32_t arg1, uint32_t arg2);
int smc_listener_list_driver_handle(const uint8_t* request);

// The listener chain's entry, through which the queue thread hands each
// command record on (record, mapped size).  It answers -1, the empty chain's
// answer, until the chain is installed.
using listener_handle_fn = int (*)(uint8_t* record, uint32_t size);
extern std::atomic<listener_handle_fn> smc_listener_list_handle;
int smc_listener_list_empty(uint8_t* record, uint32_t size);

// ---- Gate services ---------------------------------------------------------------------
// The service thread shared by every gate service: binds `gate_name` to the
// calling thread with `object` as label, logs, posts the thread-start
// semaphore and serves for ever.
struct service_texts {
  const char* no_gate;   // the gate is missing or cannot be bound
  int no_gate_level;
  const char* started;
  int started_level = 3;
};
[[noreturn]] void gate_service_thread(const char* gate_name, L4::Server_object* object,
                                      const service_texts& texts);

class TZ_xxxx_server : public L4::Server_object {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;
};

// The receiver of TEE load statuses (the TEE-loading thread).
extern std::atomic<l4_cap_idx_t> g_tee_status_receiver;

int xxxx_init_service(uint32_t service_id, uint32_t arg1, uint32_t arg2);
void* xxxx_thread(void*);

// Services that the normal world starts with FCALL_INIT_SERVICE.
struct service_entry {
  service_entry* next;
  int (*start)(uint32_t service_id, uint32_t arg1, uint32_t arg2);
};
extern service_entry* g_service_list;
int smc_service_list_init_service(uint32_t service_id, uint32_t arg1, uint32_t arg2);

// The log service on the log area.
class TZ_log_server : public L4::Server_object {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;
};
extern uintptr_t g_log_area;
extern uint32_t g_log_area_size;
int log_init_service(uint32_t service_id, uintptr_t area, uint32_t size);
void* log_thread(void*);

// ---- Services of the normal world's driver -------------------------------------------
// Backward calls: the service id goes into bwd word 0, T_INVOKE_N_DRV asks
// the normal world, and the reverse-call interrupt posts the service's
// semaphore.  One call is in flight at a time (the caller holds
// g_drv_call_sem).
extern std::atomic<int32_t> g_bwd_in_flight;  // the id of the call in flight, or -1
extern std::atomic<int32_t> g_bwd_failure;    // a negative bwd word that ended it
// 0 when the normal world answered; the refusal of T_INVOKE_N_DRV, the
// negative bwd word, or -1 after 10 s without an answer.  *invoke_result:
// what T_INVOKE_N_DRV answered.
int backward_call(uint32_t service_id, int32_t* invoke_result);
// The reverse-call interrupt's bwd word: posts the semaphore of the call in
// flight (its id, or a negative word that fails it); 0, or -1 for an id
// that no call waits for (dropped).
int reverse_call_answered(int32_t id);

class TZ_reetime_server : public L4::Server_object {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;
};
class TZ_vfs_server : public L4::Server_object {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;
};
class TZ_drm_server : public L4::Server_object {
 public:
  long dispatch(uintptr_t label, kx::IpcFrame& frame) override;
};
int reetime_init_service(uint32_t service_id, uint32_t phys, uint32_t size);
void* reetime_thread(void*);
int vfs_init_service(uint32_t service_id, uint32_t arg1, uint32_t arg2);
void* vfs_thread(void*);
// Started by nothing in the gate (its tests start it).
int drm_init_service();
void* drm_thread(void*);
// The service list of FCALL_INIT_SERVICE: the time service, then the file
// bridge.
void smc_service_list_build();
void ree_services_reset();

// ---- Listener chain and trusted-application sessions ----------------------------------
constexpr unsigned kTaRows = 10;
// Sends a device message of type 0 carrying `datum` to the application
// behind initial capability `name`, with `count` receive slots for its
// answer; 0 (the capabilities in out), -1 without the capability, -2 when
// the call failed or the application did not answer within 5 s.
int call_tee(const char* name, l4_cap_idx_t* out, unsigned count, uint32_t datum);
int smc_listener_list_chain(uint8_t* record, uint32_t size);
// Builds the built-in table and the chain of five listeners and installs it
// as smc_listener_list_handle.
void smc_listener_list_build();
void listeners_reset();
// The UUID of a built-in table row (32 lower-case hex digits, or empty).
const char* ta_table_uuid(unsigned row);

// Forgets the gate's state (for tests that run parts of the gate in a
// process of their own).
void gate_reset();

}  // namespace kxgate
