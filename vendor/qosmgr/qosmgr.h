// The performance and power policy daemon: its state, policy records and the
// operations its modules share.
#ifndef VENDOR_QOSMGR_QOSMGR_H
#define VENDOR_QOSMGR_QOSMGR_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>

#define QOSMGR_VERSION "1.0.0"
#define QOSMGR_CONFIG "/system/vendor/etc/qosmgr.db"
#define AMS_DIR "/sys/power/qosmgr/ams/"
#define AMS_ACTIVITY AMS_DIR "activity"
#define AMS_PROCESS AMS_DIR "process"
#define AMS_FOREGROUND AMS_DIR "foreground"
#define AMS_USAGE AMS_DIR "usage"
#define AMS_IME AMS_DIR "ime"
#define AMS_PROCESS_LIST AMS_DIR "process_list"
#define AMS_FOREGROUND_LIST AMS_DIR "foreground_list"
#define PACKAGES_LIST "/data/system/packages.list"

// The scrambling constant of the policy file, shared with the tool that writes it.
#ifndef QOSMGR_DB_SCRAMBLE
#define QOSMGR_DB_SCRAMBLE 0x2D
#endif

enum { EVENT_OTHER = 0, EVENT_ACTIVITY = 1, EVENT_SYS = 2 };

enum {
  ACTION_NONE = 0,
  ACTION_TUNESERVICE = 1,
  ACTION_POLICY = 2,
  ACTION_FILE = 3,
  ACTION_PROP = 4,
  ACTION_FPS = 5,
  ACTION_CGROUP = 6,
  ACTION_CGROUP_CUST = 7,
  ACTION_COND = 8,
};

// Cgroup subsystem bits of the "init" policy's mask (bit number = index).
enum {
  CG_BLKIO = 0x1,
  CG_CPU = 0x2,
  CG_CPUACCT = 0x4,
  CG_CPUSET = 0x8,
  CG_DEVICE = 0x10,
  CG_MEMORY = 0x20,
  CG_FREEZER = 0x40,
  CG_NET_CLS = 0x80,
};

// Block-I/O control modes.
enum { BLKIO_WEIGHT = 1, BLKIO_THROTTLE = 2, BLKIO_GROUP = 4 };

enum { COND_NONE = 0, COND_AND = 1, COND_OR = 2 };

#define DEFAULT_BLKIO_LIMIT 52428800  // 50 MiB/s

// One action.  Fields by type:
//  1 tuneservice: cmd, value
//  2 policy: name
//  3 file: path, data (text to write), org (text found at load)
//  4 prop: prop, prop_value, prop_org
//  5 fps: fps
//  6 cgroup: path (subsystem), data (mode word), blkio_modes, mask
//  7 cgroup_cust: path (package name), uid, whitelist, core, blkio_r, blkio_w,
//    cpu, memory, network, freezer
//  8 cond: path, data (expected value), op
struct policy_action {
  int32_t cmd;
  int32_t value;
  char name[32];
  char path[256];
  char data[256];
  char org[256];
  char prop[32];
  char prop_value[92];
  char prop_org[92];
  int32_t fps;
  int32_t blkio_modes;
  int32_t mask;
  uint8_t op;
  int32_t uid;
  int32_t whitelist;
  int32_t core;
  int32_t blkio_r;
  int32_t blkio_w;
  int32_t cpu;
  int32_t memory;
  int32_t network;
  int32_t freezer;
  int32_t type;
  policy_action* next;
};

struct policy_event {
  int32_t kind;
  char path[256];
  char value[256];
  int32_t action_count;
  int32_t handle;
  int32_t condition;
  policy_action* actions;
  policy_event* next;
};

struct policy_entry {
  char name[32];
  int32_t action_count;
  policy_action* actions;
  policy_entry* next;
};

struct monitor_cache {
  char path[256];
  char last[256];
  int32_t fd;
  int32_t scn;         // handle of the scenario enabled for this file
  int32_t scn_active;  // whether one is enabled (a handle may be 0)
  int32_t prop_flag;
  int32_t file_flag;
  int32_t fps_flag;
  int32_t read_failures;  // reads that failed in a row
  policy_event* matched;
  monitor_cache* next;
};

struct uid_mgr {
  int32_t uid;
  int32_t core;
  int32_t read_limit;
  int32_t write_limit;
  int32_t base_read;
  int32_t base_write;
  uid_mgr* next;
};

enum { CG_FD_CPU, CG_FD_CPU_FG, CG_FD_CPU_FG_CORE, CG_FD_CPU_BG, CG_FD_CPU_TOP, CG_FD_BLKIO,
       CG_FD_BLKIO_FG, CG_FD_BLKIO_BG, CG_FD_COUNT };

struct policy_state {
  policy_event* events;
  int32_t event_count;
  policy_entry* policies;
  int32_t policy_count;
  uid_mgr* uids;
  int32_t uid_count;
  int32_t mask;  // while parsing: 1 in a policy, 2 in an event; then the cgroup mask
  monitor_cache* caches;
  int32_t core_uids[30];
  int32_t data_major;
  int32_t data_minor;
  int32_t blkio_mode;
  int32_t cg_fds[CG_FD_COUNT];
  char acct_path[256];
  pthread_mutex_t throttle_lock;
  pthread_cond_t throttle_signal;
  int32_t throttle_pending;  // a throttle period was asked for and not yet started
};

// The lock over the policy lists (events, policies, actions, uids, caches):
// the monitor, the package watcher and the stop path each hold it while they
// walk or change them.
std::mutex& policy_lock();
bool policy_lock_held();  // by the calling thread
void policy_lock_note_held(bool held);
// Holds the lock for a scope; do_exit gives it up before parking (the lists
// are linked whole at every step), so a stop can still release the state.
struct PolicyGuard {
  PolicyGuard() {
    policy_lock().lock();
    policy_lock_note_held(true);
  }
  ~PolicyGuard() {
    if (policy_lock_held()) {
      policy_lock_note_held(false);
      policy_lock().unlock();
    }
  }
  PolicyGuard(const PolicyGuard&) = delete;
  PolicyGuard& operator=(const PolicyGuard&) = delete;
};

// Process (main.cpp).
extern policy_state* g_policy_state;
void do_exit();
void signal_handler(int sig);
void make_ioctl(policy_state* ps, int on);
void* do_ioctl(void* arg);
// One throttle period once one is asked for; the throttle thread runs it forever.
void ioctl_cycle(policy_state* ps);
// What the monitor does on an activity change: asks for a period unless one runs.
void throttle_signal(policy_state* ps);
// Zeroes the state, descriptors closed (-1), locks ready.
void policy_state_init(policy_state* ps);

// Power HAL wrapper (power_hal_wrap.cpp).
extern "C" {
int PowerHal_Wrap_nwlPowerHint(int32_t hint, int32_t data);
int PowerHal_Wrap_nwlCusPowerHint(int32_t hint, int32_t data);
int PowerHal_Wrap_querySysInfo(int32_t cmd, int32_t param);
int PowerHal_Wrap_scnReg();
int PowerHal_Wrap_scnConfig(int32_t hdl, int32_t cmd, int32_t p1, int32_t p2, int32_t p3,
                            int32_t p4);
int PowerHal_Wrap_scnUnreg(int32_t hdl);
int PowerHal_Wrap_scnEnable(int32_t hdl, int32_t timeout);
int PowerHal_Wrap_scnDisable(int32_t hdl);
int PowerHal_TouchBoost(int32_t data);
}
int qosmgr_user_regscn();
int qosmgr_user_regscn_config(int32_t hdl, int32_t cmd, int32_t p1, int32_t p2, int32_t p3,
                              int32_t p4);
int qosmgr_user_unregscn(int32_t hdl);
int qosmgr_user_enable(int32_t hdl);
int qosmgr_user_disable(int32_t hdl);
int fps_set(int32_t value);
void QosMgrInit();
// Back to the state before the first wrapper call (tests).
void power_hal_wrap_reset();

// Policy file and records (policy.cpp).
struct base64_decode_context {
  unsigned int i;
  char buf[4];
};
void base64_decode_ctx_init(base64_decode_context* ctx);
bool base64_decode_ctx(base64_decode_context* ctx, const char* in, size_t inlen, char* out,
                       size_t* outlen);
int parser_config(const char* path, policy_state* ps);
// Steps after a successful parse of the decoded text: the parse itself is
// policy_parse (0, or -1 with the expat error logged).
int policy_parse(policy_state* ps, const char* xml, size_t len);
void startElement(void* data, const char* el, const char** attr);
void endElement(void* data, const char* el);
const char* attr_get(const char** attr, const char* name);
policy_event* push_event(policy_event** list);
policy_action* push_action(policy_action** list);
policy_entry* push_policy(policy_entry** list);
policy_event* get_event(policy_event* list, int n);
policy_action* get_action(policy_action* list, int n);
policy_entry* get_policy(policy_entry* list, int n);
policy_entry* find_policy(policy_state* ps, const char* name);
int get_tuneservice_cmd(const char* name);
void get_org_value_action(policy_action* actions);
void dump_action(policy_action* actions);
void free_ps(policy_state* ps);

// Monitor (monitor.cpp).
void* do_monitor(void* arg);
int monitor_setup(policy_state* ps);
// One poll of the watched files (timeout in ms, -1 none) and the handling of
// every change it reports; the monitor thread runs it forever.
int monitor_wait(policy_state* ps, int timeout_ms);
// The handling of a text read from a record's file.
void monitor_handle(policy_state* ps, monitor_cache* mc, const char* text);
int action_condition_match(policy_event* ev);
void apply_action(policy_state* ps, policy_event* ev, monitor_cache* mc);
void restore_action(policy_state* ps, monitor_cache* mc, policy_event* ev);
void write_file(const char* path, const char* data, size_t len);
int read_file_string(const char* path, char* buf, size_t len);

// Cgroup and block-I/O control (cgroup.cpp).
int process_monitor(policy_state* ps, int mask);
int restore_process(policy_state* ps);
int cg_policy_control(policy_state* ps);
void update_app_usage(policy_state* ps, int fd);
int update_system_ime(policy_state* ps, int fd);
bool in_whitelist(policy_state* ps, int uid);
bool is_fg_core(policy_state* ps, int uid);
uid_mgr* push_uid(uid_mgr** list);
int cg_create(uid_mgr* um, int index);
int make_pid_control(uid_mgr* um, int pid, int index);
void cg_make_param(policy_state* ps, uid_mgr* um, int pid, int index);
int get_packet_uid(policy_action* action);
void* do_packages_notify(void* arg);
// One watch of the package list: waits for a change, then resolves the
// packages again; the watcher thread runs it forever.
void packages_notify_once(policy_state* ps);
// Resolves every cgroup_cust package of "init" again.
void packages_refresh(policy_state* ps);

#endif
