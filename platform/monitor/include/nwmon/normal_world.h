// The normal world's TEE driver, as the gate sees it.
//
// A task of the host kernel, so virtual time sees its threads: the call
// thread makes the calls (one outstanding at a time, as the
// acknowledgements serialise them) and the log thread reads the log area.
// It allocates the shared areas, rings and records in normal-world memory,
// raises the gate's interrupts and waits for acknowledgements on an
// interrupt of its own that the monitor model raises, never longer than its
// bound.  Its ring and record code is its own, written from the layouts.
//
// After T_BOOT_NT_OS it runs the boot script: FCALL_NQ_BUFFERS with two
// 4 KB rings, FCALL_INIT_SERVICE 7 and 8 with a time and a file buffer, and
// N_INVOKE_T_LOAD_TEE.
//
// Its backward-call agent answers T_INVOKE_N_DRV on a thread of its own:
// service 7 (time) writes {seconds, microseconds} of the one clock into the
// time buffer (request word 1 uptime, else the wall clock), service 8 (file)
// runs the file handler on the file buffer; then bwd word 0 = the service id
// and the reverse interrupt.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "l4host/host.h"
#include "nwmon/monitor.h"

namespace nwmon {

using RingEntry = std::array<uint8_t, 32>;

// The driver's side of a notification ring of `size` bytes: it produces
// N2T (put) and consumes T2N (take); false when full, empty or the header's
// indices lie outside the ring.
namespace ring {
bool put(uint8_t* ring, uint32_t size, const RingEntry& entry);
bool take(uint8_t* ring, uint32_t size, RingEntry* entry);
}  // namespace ring

struct NormalWorldOptions {
  unsigned own_irq = 200;         // acknowledgements; own_irq + 1 wakes the call thread for work,
                                  // own_irq + 2 the backward-call agent
  uint32_t fch_irq = 33, drv_irq = 34, rev_irq = 35;  // the gate's interrupts
  uint64_t ack_bound_ms = 3000;   // longest wait for one acknowledgement
  bool boot_script = true;
  uint32_t ring_size = 4096;
};

// The answer to one backward call, scripted by a test.
struct BackwardAnswer {
  std::optional<int32_t> bwd_word;  // written instead of the service id
  bool drop = false;                // no reverse interrupt
  bool twice = false;               // a second reverse interrupt after the first
  uint64_t delay_ms = 0;            // virtual time before the answer
};

// One backward call as the agent saw it.
struct BackwardCall {
  int32_t service_id = 0;  // bwd word 0 at the call
  uint32_t request = 0;    // time buffer word 0 (time calls)
};

// One request of the normal world's client on a trusted application: the
// first 17 words of its command record (the driver fills in the addresses
// of the side buffers it makes unless the request sets them) and what the
// side buffers hold before the call.
struct TaRequest {
  uint32_t words[17] = {};
  std::string name;                   // initialise context: the name buffer
  std::array<uint32_t, 16> block{};   // open and close session: the session block
  uint32_t status_preset = 0xA5A5A5A5u, result_preset = 0x5A5A5A5Au;
  bool own_addresses = false;         // words 6, 11, 12 and 14 as given
};

// What the gate wrote back.
struct TaAnswer {
  bool answered = false;
  uint32_t record[17] = {};     // the record after the answer (word 16 result, 8 origin)
  uint32_t status = 0;          // the status word
  uint32_t result_word = 0;     // invoke's result word
  std::array<uint32_t, 16> block{};
  uint32_t entry_tag = 0;       // word 3 of the answered ring entry
  uint32_t result() const { return record[16]; }
  uint32_t origin() const { return record[8]; }
};

struct BootStep {
  std::string name;
  bool answered = false;
  int32_t result = -1;
};

// Reads the gate's log area with the area's wrap rule: the text from the
// last position read up to the write offset, around the end of the text
// when the offset is behind it.  Bytes read are cleared, so that bytes the
// writer skipped at the end read as nothing.
class LogReader {
 public:
  std::string read(uint8_t* area, uint32_t area_size);

 private:
  uint32_t pos_ = 0;
};

class NormalWorld : public MonitorListener {
 public:
  // Allocates the areas, writes their addresses, the interrupt numbers and
  // a boot-parameter address into the monitor's configuration, becomes its
  // listener and starts the task's threads.
  // Its threads never end: the object (and the monitor) must live as long
  // as the process.
  NormalWorld(Monitor& monitor, const NormalWorldOptions& options = {});
  ~NormalWorld() override;

  l4host::Task* task() const { return task_; }
  const NormalWorldOptions& options() const { return options_; }

  // Runs `fn` on the call thread and waits until it has run.  Called from a
  // plain host thread (not a thread of a task).
  void run(std::function<void(NormalWorld&)> fn);

  // Waits until the boot script has run or the clock has passed `bound_ms`
  // from now; true when it has run.
  bool wait_boot_script(uint64_t bound_ms);
  bool boot_script_done() const;
  std::vector<BootStep> boot_steps() const;

  // ---- On the call thread (inside run) ---------------------------------------------
  struct Answer {
    bool answered = false;
    uint32_t words[8] = {};  // the call record after the answer
    int32_t result() const { return int32_t(words[4]); }
  };
  // A fast call {valid 1, kind 0x100, command, 0, args}.
  Answer fast_call(uint32_t command, std::array<uint32_t, 4> args);
  // Writes the call record as given (valid flag and kind included), raises
  // the fast-call interrupt and waits for `ack`, then clears the valid flag
  // (0: waits for nothing and leaves the record as it is).
  Answer raw_call(uint32_t valid, uint32_t kind, uint32_t command, std::array<uint32_t, 4> args,
                  uint32_t ack, unsigned acks = 1);
  // A scheduled call; waits for `acks` acknowledgements `ack`.
  bool scheduled_call(uint32_t command, uint32_t ack, unsigned acks = 1);
  // A driver request for `driver_id`; waits for T_ACK_N_INVOKE_DRV.
  bool driver_request(int32_t driver_id);
  // The answer to a backward call: bwd word 0 = `service_id`, reverse
  // interrupt.
  void reverse_call(int32_t service_id);
  // Waits for one acknowledgement `id` (within the bound).
  bool wait_event(uint32_t id, uint64_t bound_ms);
  // Puts a request entry into N2T, waiting for room while it is full.
  bool push_request(const RingEntry& entry);
  // Takes the responses out of T2N.
  void drain_responses();
  // ---- Backward-call agent (any thread) ---------------------------------------------
  // Runs on the file buffer for each file call (default: leaves it as it is).
  void set_file_handler(std::function<void(uint8_t* buffer, uint32_t size)> handler);
  // Answers for the next backward calls, in order; later calls get the default.
  void script_backward(std::vector<BackwardAnswer> answers);
  std::vector<BackwardCall> backward_calls() const;
  // Backward calls that came while the previous one was still unanswered.
  unsigned backward_overlaps() const;

  // ---- Client operations on trusted applications (on the call thread) ----------------
  // Puts the request into N2T, calls N_INVOKE_T_NQ, waits for T_ACK_N_NQ and
  // the response entry (within the bound) and reads what the gate wrote.
  TaAnswer ta_call(const TaRequest& request);
  TaAnswer ta_init_context(uint32_t fd, const std::string& name);
  TaAnswer ta_finalize_context(uint32_t fd);
  TaAnswer ta_open_session(uint32_t fd, std::array<uint32_t, 16> block = {});
  TaAnswer ta_close_session(uint32_t fd, uint32_t handle);
  TaAnswer ta_invoke(uint32_t fd, uint32_t handle, uint32_t command, uint32_t error_code = 0);
  // The side-buffer addresses of ta_call (a record page, then name, status
  // word, result word and session block).
  uint32_t ta_record() const { return ta_page_; }

  // The next interrupt the stand-in would raise is not raised.
  void drop_next_interrupt() { drop_irqs_ = 1; }

  // ---- Memory of the normal world -------------------------------------------------
  uint32_t alloc(uint32_t size);  // physically contiguous, page aligned
  static uint8_t* mem(uint32_t phys, uint32_t size);
  uint32_t cfg() const { return cfg_; }
  uint32_t drv() const { return drv_; }
  uint32_t bwd() const { return bwd_; }
  uint32_t log_area() const { return log_; }
  uint32_t n2t() const { return n2t_; }
  uint32_t t2n() const { return t2n_; }
  uint32_t time_buffer() const { return time_buf_; }
  uint32_t file_buffer() const { return file_buf_; }

  // ---- What it saw --------------------------------------------------------------------
  std::vector<RingEntry> responses() const;
  unsigned events(uint32_t id) const;
  std::string log_text();

  // MonitorListener.
  void monitor_event(uint32_t id) override;
  void scheduled() override;

 private:
  void call_thread();
  void log_thread();
  void agent_thread();
  void answer_backward(const BackwardAnswer& answer);
  void boot_script();
  void raise(unsigned n);
  void drain_locked();

  Monitor& monitor_;
  NormalWorldOptions options_;
  l4host::Task* task_ = nullptr;
  uint32_t cfg_ = 0, drv_ = 0, bwd_ = 0, log_ = 0, n2t_ = 0, t2n_ = 0, time_buf_ = 0,
           file_buf_ = 0, boot_page_ = 0;
  l4_cap_idx_t ack_irq_ = L4_INVALID_CAP, work_irq_ = L4_INVALID_CAP;
  unsigned drop_irqs_ = 0;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<uint32_t> pending_;            // acknowledgements not yet taken
  std::map<uint32_t, unsigned> counts_;     // every event seen
  std::deque<std::function<void(NormalWorld&)>> work_;
  unsigned work_done_ = 0, work_queued_ = 0;
  bool ready_ = false, agent_ready_ = false, boot_started_ = false, boot_done_ = false;
  std::vector<BootStep> steps_;
  std::vector<RingEntry> responses_;
  bool rings_ready_ = false;
  LogReader reader_;
  std::string log_text_;
  // Backward-call agent.
  uint32_t ta_page_ = 0, ta_side_ = 0;
  uint32_t ta_tag_ = 0;
  unsigned backward_pending_ = 0;
  bool backward_busy_ = false;
  unsigned backward_overlaps_ = 0;
  std::deque<BackwardAnswer> backward_script_;
  std::vector<BackwardCall> backward_calls_;
  std::function<void(uint8_t*, uint32_t)> file_handler_;
};

}  // namespace nwmon
