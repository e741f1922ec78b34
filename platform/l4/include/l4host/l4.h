// The microkernel interface that secure-world programs are written against.
//
// Everything here is a thin accessor over the kernel of the host process
// (platform/l4).  Objects are invoked by IPC in the target's message layout:
// 63 32-bit message registers per thread, a 32-bit message tag, typed items of
// two words, 32-bit capability selectors.  Only what travels in the message
// registers is a byte image of the target; the accessors themselves are C
// functions of this layer.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Capability selectors ------------------------------------------------
 * A selector holds the slot index from bit 12 up; bit 11 set marks an
 * invalid selector and 0xFFFFF800 (-2048) means "no capability". */
typedef uint32_t l4_cap_idx_t;
#define L4_CAP_SHIFT 12u
#define L4_INVALID_CAP_BIT 0x800u
#define L4_INVALID_CAP 0xFFFFF800u
static inline int l4_is_invalid_cap(l4_cap_idx_t c) { return (c & L4_INVALID_CAP_BIT) != 0; }
static inline int l4_is_valid_cap(l4_cap_idx_t c) { return (c & L4_INVALID_CAP_BIT) == 0; }

/* Object rights, carried by every capability.  A gate label that a server
 * receives has the caller's S and W rights in bits 0-1. */
#define L4_CAP_RIGHT_S 0x1u
#define L4_CAP_RIGHT_W 0x2u
#define L4_CAP_RIGHT_R 0x4u
#define L4_CAP_RIGHT_D 0x8u
#define L4_CAP_RIGHTS_ALL 0xFu

/* ---- Flexpages (one 32-bit word) ------------------------------------------
 * bits 0-3 rights, bits 4-5 type, bits 6-11 order (log2 of the size in
 * objects or bytes), bits 12-31 slot index or page address. */
#define L4_FPAGE_TYPE_MEMORY 1u
#define L4_FPAGE_TYPE_IO 2u
#define L4_FPAGE_TYPE_OBJECT 3u
/* Memory rights: X 1, W 2, R 4. */
#define L4_FPAGE_X 0x1u
#define L4_FPAGE_W 0x2u
#define L4_FPAGE_R 0x4u
#define L4_FPAGE_RW 0x6u
#define L4_FPAGE_RWX 0x7u
static inline uint32_t l4_obj_fpage(l4_cap_idx_t sel, unsigned order, unsigned rights) {
  return (sel & ~0xFFFu) | ((order & 0x3Fu) << 6) | (L4_FPAGE_TYPE_OBJECT << 4) | (rights & 0xFu);
}
static inline uint32_t l4_mem_fpage(uint32_t addr, unsigned order, unsigned rights) {
  return (addr & ~0xFFFu) | ((order & 0x3Fu) << 6) | (L4_FPAGE_TYPE_MEMORY << 4) | (rights & 0xFu);
}
static inline unsigned l4_fpage_type(uint32_t fp) { return (fp >> 4) & 3u; }
static inline unsigned l4_fpage_order(uint32_t fp) { return (fp >> 6) & 0x3Fu; }
static inline unsigned l4_fpage_rights(uint32_t fp) { return fp & 0xFu; }
static inline uint32_t l4_fpage_base(uint32_t fp) { return fp & ~0xFFFu; }

/* ---- Typed items ----------------------------------------------------------
 * Send item (two message words): word 0 = 0x8 | flags | send base, word 1 =
 * flexpage.  Flags: bit 0 compound, bit 1 grant (the sender loses the
 * capability); bits 4-6 carry memory caching attributes; bits 12-31 the send
 * base (hot spot) for memory.
 * Receive items (buffer registers, from buffer register 1 on; buffer
 * register 0 is the buffer descriptor):
 *   two-word form:  {0x8 | flags, receive-window flexpage}
 *   one-word form:  selector | 0x8 | 0x2 (one capability), | 0x4 allows a
 *                   local name.
 * A received capability item in the receiver's message registers is
 * {0x8, object flexpage of the slot it landed in}; a local name is
 * {0x8 | 0x2, the receiver's own selector of that object}. */
#define L4_ITEM_MAP 0x8u
#define L4_ITEM_CONT 0x1u
#define L4_MAP_ITEM_GRANT 0x2u
#define L4_RCV_ITEM_SINGLE_CAP 0x2u
#define L4_RCV_ITEM_LOCAL_ID 0x4u
#define L4_RCV_ITEM_IS_LOCAL 0x2u

/* ---- Message tag ------------------------------------------------------------
 * bits 16-31 label (16 bits, sign-extended when read), bits 12-15 flags
 * (bit 15 = error), bits 6-11 typed items, bits 0-5 untyped words. */
typedef uint32_t l4_msgtag_t;
#define L4_MSGTAG_ERROR 0x8000u
static inline l4_msgtag_t l4_msgtag(long label, unsigned words, unsigned items, unsigned flags) {
  return ((uint32_t)(label & 0xFFFF) << 16) | ((flags & 0xFu) << 12) | ((items & 0x3Fu) << 6) |
         (words & 0x3Fu);
}
static inline long l4_msgtag_label(l4_msgtag_t t) { return (long)(int16_t)(uint16_t)(t >> 16); }
static inline unsigned l4_msgtag_words(l4_msgtag_t t) { return t & 0x3Fu; }
static inline unsigned l4_msgtag_items(l4_msgtag_t t) { return (t >> 6) & 0x3Fu; }
static inline unsigned l4_msgtag_flags(l4_msgtag_t t) { return (t >> 12) & 0xFu; }
static inline int l4_msgtag_has_error(l4_msgtag_t t) { return (t & L4_MSGTAG_ERROR) != 0; }

/* Protocol labels of the kernel's and the runtime's objects. */
#define L4_PROTO_IRQ (-1L)
#define L4_PROTO_TASK (-11L)
#define L4_PROTO_LOG (-13L)
#define L4_PROTO_SCHEDULER (-14L)
#define L4_PROTO_FACTORY (-15L)
#define L4_PROTO_VM (-16L)
#define L4_PROTO_SEMAPHORE (-20L)
#define L4_PROTO_META (-21L)
#define L4_PROTO_KOBJECT 0L
#define L4_PROTO_THREAD (-2L)
#define L4RE_PROTO_DATASPACE 0x4000L
#define L4RE_PROTO_NAMESPACE 0x4001L
#define L4RE_PROTO_MEM_ALLOC 0x4004L
#define L4RE_PROTO_RM 0x4005L
#define L4RE_PROTO_PARENT 0x6000L
#define L4RE_PROTO_CAP_BY_NAME 0x6001L

/* ---- Thread control block ------------------------------------------------- */
#define L4_UTCB_MRS 63
#define L4_UTCB_BRS 33
uint32_t* l4_utcb_mr(void); /* the calling thread's 63 message registers */
uint32_t* l4_utcb_br(void); /* its buffer registers; br[0] is the descriptor */
/* Kernel error code of the calling thread's last IPC (0 = none). */
unsigned l4_ipc_error_code(void);

/* Kernel IPC error codes (low five bits of the error register).  Odd codes
 * belong to the receive phase. */
#define L4_IPC_ENOT_EXISTENT 1u
#define L4_IPC_SETIMEOUT 2u
#define L4_IPC_RETIMEOUT 3u
#define L4_IPC_SECANCELED 6u
#define L4_IPC_RECANCELED 7u
#define L4_IPC_SEMAPFAILED 8u
#define L4_IPC_REMAPFAILED 9u
#define L4_IPC_SEMSGCUT 16u

/* ---- Timeouts ---------------------------------------------------------------
 * Send and receive timeouts in microseconds; L4_TIMEOUT_NEVER waits for ever
 * and 0 does not wait (a zero-timeout send succeeds only when the receiver
 * is already waiting). */
#define L4_TIMEOUT_NEVER 0xFFFFFFFFu
typedef struct {
  uint32_t snd_us;
  uint32_t rcv_us;
} l4_timeout_t;
static inline l4_timeout_t l4_timeout(uint32_t snd_us, uint32_t rcv_us) {
  l4_timeout_t t = {snd_us, rcv_us};
  return t;
}
#define L4_IPC_NEVER l4_timeout(L4_TIMEOUT_NEVER, L4_TIMEOUT_NEVER)
#define L4_IPC_BOTH_TIMEOUT_0 l4_timeout(0, 0)
#define L4_IPC_SEND_TIMEOUT_0 l4_timeout(0, L4_TIMEOUT_NEVER)

/* ---- IPC ------------------------------------------------------------------------
 * The returned tag has L4_MSGTAG_ERROR set when the kernel reports an error;
 * l4_ipc_error_code() then gives it.  The label a receiver gets is
 * pointer-sized: the gate's label with the caller's rights in bits 0-1, the
 * IRQ's label, or 0 for a message sent to the thread itself. */
l4_msgtag_t l4_ipc_call(l4_cap_idx_t dest, l4_msgtag_t tag, l4_timeout_t to);
l4_msgtag_t l4_ipc_send(l4_cap_idx_t dest, l4_msgtag_t tag, l4_timeout_t to);
l4_msgtag_t l4_ipc_wait(uintptr_t* label, l4_timeout_t to);
l4_msgtag_t l4_ipc_receive(l4_cap_idx_t src, l4_timeout_t to);
l4_msgtag_t l4_ipc_reply_and_wait(l4_msgtag_t tag, uintptr_t* label, l4_timeout_t to);
l4_msgtag_t l4_ipc_send_and_wait(l4_cap_idx_t dest, l4_msgtag_t tag, uintptr_t* label,
                                 l4_timeout_t to);

/* Gates. */
int l4_ipc_gate_bind_thread(l4_cap_idx_t gate, l4_cap_idx_t thread, uintptr_t label);

/* ---- Factory, task, IRQ, ICU, scheduler, VM ------------------------------------
 * Each is one IPC on the object; results are 0 or a negative label, or
 * -2000 minus the kernel's IPC error code. */
long l4_factory_create_gate(l4_cap_idx_t factory, l4_cap_idx_t target, l4_cap_idx_t thread,
                            uintptr_t label);
long l4_factory_create_irq(l4_cap_idx_t factory, l4_cap_idx_t target);
long l4_factory_create_vm(l4_cap_idx_t factory, l4_cap_idx_t target);
long l4_factory_create_semaphore(l4_cap_idx_t factory, l4_cap_idx_t target, unsigned value);

/* Task protocol: capability check (1 valid, 0 invalid), unmap, delete. */
long l4_task_cap_valid(l4_cap_idx_t task, l4_cap_idx_t cap);
#define L4_FP_OTHER_SPACES 0x0u /* revoke what was mapped from it elsewhere */
#define L4_FP_ALL_SPACES 0x80000000u /* and remove it from this task too */
#define L4_FP_DELETE_OBJ 0x40000000u /* destroy the object (needs the D right) */
long l4_task_unmap(l4_cap_idx_t task, uint32_t fpage, uint32_t flags);
long l4_task_delete_cap(l4_cap_idx_t task, l4_cap_idx_t cap);
/* Maps a flexpage of the calling task into another task (send base = the
 * slot there). */
long l4_task_map(l4_cap_idx_t dst_task, uint32_t src_fpage, l4_cap_idx_t dst_base);

long l4_irq_attach(l4_cap_idx_t irq, uintptr_t label, l4_cap_idx_t thread);
long l4_irq_detach(l4_cap_idx_t irq);
long l4_irq_trigger(l4_cap_idx_t irq);
l4_msgtag_t l4_irq_receive(l4_cap_idx_t irq, l4_timeout_t to);

long l4_icu_bind(l4_cap_idx_t icu, unsigned irqnum, l4_cap_idx_t irq);
long l4_icu_unbind(l4_cap_idx_t icu, unsigned irqnum, l4_cap_idx_t irq);

/* Scheduler protocol (label -14):
 *   information {0, gran_offset}: reply {map, cpu_max};
 *   run thread  {1, gran_offset, map, priority, quantum} and the thread as a
 *               capability item;
 *   idle time   {2, gran_offset, map}.
 * A CPU set is {gran_offset: offset in bits 0-23, granularity (log2 of CPUs
 * per bit) in bits 24-31; map}: bit i of the map stands for the CPUs
 * [offset + i * 2^granularity, offset + (i + 1) * 2^granularity).
 * The scheduler also speaks the interrupt-controller protocol: interrupt 0
 * bound there is triggered whenever CPUs come or go. */
typedef struct {
  uint32_t gran_offset;
  uint32_t map;
} l4_sched_cpu_set_t;
static inline l4_sched_cpu_set_t l4_sched_cpu_set(uint32_t offset, unsigned granularity,
                                                  uint32_t map) {
  l4_sched_cpu_set_t s = {(offset & 0xFFFFFFu) | ((granularity & 0xFFu) << 24), map};
  return s;
}
static inline uint32_t l4_sched_cpu_set_offset(l4_sched_cpu_set_t s) { return s.gran_offset & 0xFFFFFFu; }
static inline unsigned l4_sched_cpu_set_granularity(l4_sched_cpu_set_t s) { return s.gran_offset >> 24; }
long l4_scheduler_info_cpus(l4_cap_idx_t sched, l4_sched_cpu_set_t* cpus, uint32_t* cpu_max);
long l4_scheduler_run_thread_cpus(l4_cap_idx_t sched, l4_cap_idx_t thread, unsigned prio,
                                  unsigned quantum_us, l4_sched_cpu_set_t cpus);
/* The same with offset 0 and granularity 0. */
long l4_scheduler_run_thread(l4_cap_idx_t sched, l4_cap_idx_t thread, unsigned prio,
                             unsigned quantum_us, uint32_t cpu_map);
/* Binds the IRQ that the kernel triggers when CPUs come or go (interrupt 0
 * of the scheduler's interrupt-controller protocol). */
long l4_scheduler_bind_hotplug_irq(l4_cap_idx_t sched, l4_cap_idx_t irq);
/* Number of CPUs and the map of present CPUs (granularity 0, offset 0). */
long l4_scheduler_info(l4_cap_idx_t sched, uint32_t* cpu_max, uint32_t* cpu_map);

/* ---- Counting semaphores --------------------------------------------------- */
long l4_sem_post(l4_cap_idx_t sem);
/* 0 taken, -110 timed out (timeout in microseconds, L4_TIMEOUT_NEVER). */
long l4_sem_wait(l4_cap_idx_t sem, uint32_t timeout_us);

/* ---- Sleeping and the clock -------------------------------------------------- */
void l4_sleep(unsigned ms);
void l4_usleep(uint64_t us);
/* The 64-bit physical count of the generic timer (13 MHz). */
uint64_t l4_generic_timer_count(void);
/* gettimeofday of the secure world (the one clock). */
int l4_gettimeofday(uint32_t* seconds, uint32_t* microseconds);

/* ---- Kernel user page ---------------------------------------------------------
 * The log-level byte (bits 2-4 are the log threshold) and the atomic
 * compare-and-swap and exchange routines. */
uint8_t l4_kip_log_level(void);
int l4_atomic_cmpxchg(volatile uint32_t* p, uint32_t oldval, uint32_t newval); /* 1 swapped */
uint32_t l4_atomic_xchg(volatile uint32_t* p, uint32_t val);

/* Kernel-debugger thread naming. */
void l4_debugger_set_object_name(l4_cap_idx_t cap, const char* name);

/* ---- Cache maintenance (recorded by the host kernel) --------------------------- */
void l4_cache_clean_data(uintptr_t start, uintptr_t end);
void l4_cache_inv_data(uintptr_t start, uintptr_t end);
void l4_cache_flush_data(uintptr_t start, uintptr_t end);

/* ---- Program environment --------------------------------------------------------- */
typedef struct {
  uint32_t cap;
  uint32_t flags; /* 0xFFFFFFFF ends the table */
  char name[16];  /* not terminated when 16 characters long */
} l4re_env_cap_entry_t;
#define L4RE_ENV_CAP_END_FLAGS 0xFFFFFFFFu

typedef struct {
  l4_cap_idx_t parent;
  l4_cap_idx_t mem_alloc;
  l4_cap_idx_t rm;
  l4_cap_idx_t main_thread;
  l4_cap_idx_t log;
  l4_cap_idx_t factory;
  l4_cap_idx_t scheduler;
  l4_cap_idx_t task;
  l4_cap_idx_t icu;
  l4_cap_idx_t first_free_cap;
  const l4re_env_cap_entry_t* caps;
} l4re_env_t;
const l4re_env_t* l4re_env(void);
/* Whole-name lookup in the initial capability table (at most 16
 * characters); L4_INVALID_CAP when missing. */
l4_cap_idx_t l4re_env_get_cap(const char* name);
/* The calling thread's own capability. */
l4_cap_idx_t l4re_thread_self(void);
/* The capability of a thread that the calling task made with
 * pthread_create (L4_INVALID_CAP for any other handle). */
l4_cap_idx_t l4host_pthread_cap(pthread_t thread);

/* Start and exit hooks of a library, in place of its static initialisers
 * and destructors: every program that the host starts runs the start hooks
 * on its main thread before its own hooks and its entry, and the exit hooks
 * after them.  A library registers them once, from a static initialiser. */
void l4host_register_program_hooks(void (*start)(void), void (*exit)(void));

/* ---- Capability-slot allocator of the program (the counting allocator) -----------
 * A byte per slot and a lowest-free hint; shared by the task's threads and
 * locked.  Allocation yields L4_INVALID_CAP when no slot is free. */
l4_cap_idx_t l4re_util_cap_alloc(void);
/* Gives a slot back (the capability itself stays mapped). */
void l4re_util_cap_free(l4_cap_idx_t cap);
/* Gives a slot back and unmaps its capability from the own task. */
void l4re_util_cap_free_um(l4_cap_idx_t cap);
/* The allocator's table: first slot and number of slots. */
void l4re_util_cap_range(uint32_t* base_slot, uint32_t* count);

/* ---- Dataspaces, memory allocator and region manager ------------------------------ */
#define L4RE_MA_CONTINUOUS 0x1u
#define L4RE_MA_PINNED 0x2u
/* Memory allocator protocol (label 0x4004): allocate {0, size, flags} into
 * the caller's receive window; free {1} with the dataspace as a capability
 * item. */
long l4re_ma_alloc(uint32_t size, l4_cap_idx_t ds, uint32_t flags);
long l4re_ma_free(l4_cap_idx_t ds);
long l4re_ds_size(l4_cap_idx_t ds);
/* Physical address of the byte at `offset` and the contiguous bytes from
 * there; fails for dataspaces that are not physically contiguous. */
long l4re_ds_phys(l4_cap_idx_t ds, uint32_t offset, uint32_t* phys, uint32_t* phys_size);

#define L4RE_RM_SEARCH_ADDR 0x20u
/* Attaches `size` bytes of `ds` from `offset`, aligned to 2^align bytes,
 * in the window below 2 GiB; *start receives the address. */
long l4re_rm_attach(void** start, uint32_t size, uint32_t flags, l4_cap_idx_t ds,
                    uint32_t offset, unsigned align);
long l4re_rm_detach(void* addr);

/* ---- Devices on the io bus ----------------------------------------------------------- */
/* Looks a device up by name: its register window and interrupt number. */
long l4io_lookup_device(const char* name, uint32_t* phys, uint32_t* size, unsigned* irq);
/* The bus's device handles and resource descriptors: a device has a memory
 * resource (its register window, start..end inclusive) and an interrupt
 * resource (start = end = its number). */
typedef uint32_t l4io_device_handle_t;
#define L4IO_RESOURCE_IRQ 1u
#define L4IO_RESOURCE_MEM 2u
typedef struct {
  uint32_t type;
  uint32_t flags;
  uint32_t start;
  uint32_t end;
} l4io_resource_t;
/* Finds a device by name: its handle and its first resource (the memory
 * window).  0, or -19 for an unknown name. */
long l4io_lookup_device_res(const char* name, l4io_device_handle_t* dev, l4io_resource_t* res);
/* The device's resource of `type`: 0, or -19 when it has none. */
long l4io_lookup_resource(l4io_device_handle_t dev, uint32_t type, l4io_resource_t* res);
/* Maps a register window; accesses go through the accessors below. */
long l4io_request_iomem(uint32_t phys, uint32_t size, uintptr_t* virt);
uint32_t l4io_read32(uintptr_t addr);
void l4io_write32(uintptr_t addr, uint32_t value);
uint8_t l4io_read8(uintptr_t addr);
void l4io_write8(uintptr_t addr, uint8_t value);

/* ---- Console of the program ---------------------------------------------------------- */
/* Writes text on the task's console (through its log object, which may
 * overwrite the caller's message registers). */
void l4re_console_write(const char* text, size_t len);

/* ---- Per-task storage ------------------------------------------------------------------
 * Zero-filled storage of `size` bytes for the calling task under `key`,
 * made on first use and freed when the task ends: what a program keeps
 * "per process". */
void* l4host_task_local(const char* key, size_t size);

#ifdef __cplusplus
}
#endif
