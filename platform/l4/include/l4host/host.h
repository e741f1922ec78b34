// Host side of the in-process kernel: what a deliverable's thin `main`, the
// stand-ins and the tests use.  System code never includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "l4host/l4.h"

namespace l4host {

namespace k {
struct Object;
struct Task;
struct Thread;
}  // namespace k

using Task = k::Task;
using ObjectRef = std::shared_ptr<k::Object>;

// ---- Kernel --------------------------------------------------------------
// One kernel per process, made on first use.  reset() forgets every task and
// object (threads still blocked in the kernel stay blocked for good); tests
// call it between cases that share a process.
void kernel_reset();

// ---- Tasks and their capabilities ---------------------------------------------
// A new task with its environment capabilities (task, factory, log,
// scheduler, region manager, memory allocator, ICU) in fixed slots and an
// empty initial capability table.
Task* task_create(const std::string& name);
const std::string& task_name(Task* t);
// The task of the calling thread; null for a host thread that belongs to no
// task (host layers keep per-program switches with the task).
Task* current_task();
// Adds `obj` to the task's initial capability table under `name` (at most
// 16 characters) with `rights`; returns its selector.
l4_cap_idx_t task_add_initial_cap(Task* t, const std::string& name, ObjectRef obj,
                                  uint32_t rights = L4_CAP_RIGHTS_ALL);
// The object a task holds at `sel` (null when empty).
ObjectRef task_object(Task* t, l4_cap_idx_t sel);
// Whether a task holds a valid capability at `sel`.
bool task_has_cap(Task* t, l4_cap_idx_t sel);
uint32_t task_cap_rights(Task* t, l4_cap_idx_t sel);
// Replaces one of the task's environment capabilities (what a loader gives a
// new program: its memory allocator, its scheduler, its parent).
enum class EnvCap { MemAlloc, Scheduler, Parent };
void task_set_env_cap(Task* t, EnvCap which, ObjectRef obj, uint32_t rights = L4_CAP_RIGHTS_ALL);
// Maps `obj` into a free slot of the task (outside the slot allocator's
// range) and returns its selector.
l4_cap_idx_t task_map_object(Task* t, ObjectRef obj, uint32_t rights = L4_CAP_RIGHTS_ALL);

// The task's console: every line written with l4re_console_write goes to the
// sink (standard output by default) and is kept for tests.
void task_set_console_sink(Task* t, std::function<void(std::string_view)> sink);
std::string task_console_text(Task* t);
void task_clear_console(Task* t);

// Where the console of a task without its own sink goes: a file descriptor
// of the host process (1 by default; 2 when standard output carries a
// protocol stream).
void set_console_fd(int fd);

// Kernel objects made by the host.
ObjectRef gate_create();
// The task of the thread a gate is bound to (null when unbound).
Task* gate_bound_task(const ObjectRef& gate);
// Binds a gate to thread `thread` of task `t` with `label` (host side, so
// that the gate is bound before the thread runs).
bool gate_bind(const ObjectRef& gate, Task* t, l4_cap_idx_t thread, uintptr_t label);

// ---- Threads -------------------------------------------------------------------
// Runs `fn` on a new host thread that is a thread of `t` (with its own
// message and buffer registers and a thread capability).  The first thread
// of a task is its main thread.  Returns the thread's selector in `t`.
l4_cap_idx_t thread_start(Task* t, std::function<void()> fn, const std::string& name = {});
// Runs `fn` as a thread of `t` and waits for it to end.
void thread_run(Task* t, std::function<void()> fn);
// Makes the calling host thread a thread of `t` for the scope's lifetime
// (tests use it to act as a client task).
class ThreadScope {
 public:
  explicit ThreadScope(Task* t);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  k::Thread* thread_;
};

// ---- Programs and the host start path -------------------------------------------
// A registered program image: its entry, the names of its initial
// capability table and the hooks that take the place of static initialisers.
struct ProgramImage {
  std::string name;
  int (*entry)(int argc, char** argv) = nullptr;
  std::vector<std::string> caps;
  std::vector<void (*)()> start_hooks;
  std::vector<void (*)()> exit_hooks;
};
void program_register(const ProgramImage& image);
const ProgramImage* program_find(const std::string& name);

// Runs the image as a new task: start hooks, then `entry` on the task's main
// thread, then exit hooks; returns the entry's result once it returns.
// Capabilities named in image.caps must be in the task already (see
// task_add_initial_cap) or be served by a stand-in (standins.h).
int program_run(Task* t, const ProgramImage& image, int argc, char** argv);
// The same without waiting: the image runs on the task's main thread while
// the caller goes on (what a loader does when it starts a service).
void program_start(Task* t, const ProgramImage& image, int argc, char** argv);

// Starts the image as the program of task `t` without waiting: the main
// thread runs the hooks and the entry, then calls `on_exit` with the entry's
// result.  Returns the main thread's selector in `t`.
l4_cap_idx_t program_start(Task* t, const ProgramImage& image,
                           std::function<void(int)> on_exit = {});

// What a deliverable's thin `main` calls: creates the kernel and the task,
// starts the stand-ins for every name of image.caps that a stand-in serves
// (TZ_reetime, TZ_log, time_client), maps their gates into the task's table
// and runs the image.
int host_main(const ProgramImage& image, int argc, char** argv);

// ---- Interrupts ---------------------------------------------------------------------
// Raises interrupt `n` of the interrupt controller (for simulated devices and
// the simulated normal world).  Returns false when no IRQ is bound to it.
bool raise(unsigned n);

// ---- The scheduler -------------------------------------------------------------------
// Triggers the scheduler's CPU-hotplug IRQs without changing the CPUs; false
// when none is bound.
bool cpu_hotplug_event();
// The kernel scheduler starts with 4 CPUs, all present.  Setting the CPUs
// triggers the CPU-hotplug interrupts bound at the scheduler (interrupt 0 of
// its interrupt-controller protocol); returns how many were triggered.
unsigned scheduler_set_cpus(uint32_t cpu_max, uint32_t present_map);
// Run-thread requests the scheduler has carried out, for tests.
struct SchedRun {
  Task* task;              // the task whose thread runs
  l4_cap_idx_t thread;     // that thread's selector in its own task
  unsigned prio, quantum;
  uint32_t gran_offset, map;
};
std::vector<SchedRun> scheduler_runs();
void scheduler_runs_clear();

// ---- Physical memory -------------------------------------------------------------------
// One shared region of simulated physical memory (a memfd); secure memory
// first, normal-world memory after it.
constexpr uint32_t kPhysBase = 0x20000000u;
constexpr uint32_t kPhysSecureSize = 0x08000000u;  // 128 MiB
constexpr uint32_t kPhysNormalSize = 0x08000000u;  // 128 MiB
constexpr uint32_t kPhysNormalBase = kPhysBase + kPhysSecureSize;
// A host view of physical memory [phys, phys + size) (shares the bytes).
uint8_t* phys_view(uint32_t phys, uint32_t size);
// A dataspace object covering a physical range (what the physical-memory
// server stand-in hands out).
ObjectRef phys_dataspace(uint32_t phys, uint32_t size);
// Allocates a physically contiguous range of normal-world memory (for the
// simulated normal world's buffers).
uint32_t phys_alloc_normal(uint32_t size);

// Recorded cache operations.
struct CacheOp {
  enum Kind { Clean, Invalidate, Flush } kind;
  uintptr_t start, end;
};
std::vector<CacheOp> cache_ops();
size_t cache_ops_count();
void cache_ops_clear();

// ---- Devices ------------------------------------------------------------------------------
struct DeviceModel {
  virtual ~DeviceModel() = default;
  virtual uint32_t read32(uint32_t offset) = 0;
  virtual void write32(uint32_t offset, uint32_t value) = 0;
};
// Adds a device to the io bus with its register window and interrupt number.
void io_add_device(const std::string& name, uint32_t phys, uint32_t size, unsigned irq,
                   std::shared_ptr<DeviceModel> model);

// ---- The VM object --------------------------------------------------------------------------
// A call on a VM object runs the monitor handler on the caller's thread with
// the caller's message registers; its result is the reply label.  The
// default handler records the function identifier (message word 2) and
// answers 0.
using MonitorHandler = std::function<long(uint32_t* mr, unsigned words)>;
void vm_set_monitor_handler(MonitorHandler h);
// Called by a monitor handler: the call it is answering then fails with
// kernel IPC error `code` (low five bits, non-zero) instead of returning the
// handler's label.
void vm_answer_ipc_error(unsigned code);
std::vector<uint32_t> vm_recorded_calls();

// ---- Test switches --------------------------------------------------------------------------
// Blocks until the thread behind `thread` of task `t` (or the thread a gate
// is bound to) waits in a receive, so that zero-timeout sends are
// deterministic.  Gives up after `real_ms` of real time and returns false.
bool wait_until_receiving(Task* t, l4_cap_idx_t thread_or_gate, unsigned real_ms = 5000);

// Fault injection: the next `count` operations of the kind fail.  DsPhys
// makes a dataspace's physical-address answer fail (-22); DsPhysShort makes
// it report a contiguous run one page shorter than the dataspace holds.
enum class Fault { CapAlloc, MemAlloc, Attach, Ipc, DsPhys, DsPhysShort };
// For Fault::Ipc, `code` is the kernel error code the IPC reports.
void inject_fault(Fault f, unsigned count, unsigned code = L4_IPC_SECANCELED);
void clear_faults();

// Console scribble mode: console output overwrites the writer's message
// registers, as it may on the target.
void set_console_scribble(bool on);

// The log-level byte of the kernel user page (bits 2-4 = threshold).  It
// starts as 0x0C (threshold 3: info and error lines, no debug lines).
constexpr uint8_t kDefaultKipLogLevel = 0x0C;
void set_kip_log_level(uint8_t v);

}  // namespace l4host
