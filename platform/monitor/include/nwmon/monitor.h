// Model of the secure monitor behind the kernel's VM object.
//
// Installed with vm_set_monitor_handler, it answers every function
// identifier from its configuration (reply label 0 and the reply words of the
// identifier), records every call {identifier, flexpage order, argument,
// calling thread} and applies faults chosen per identifier and
// occurrence.  Calls that the normal world waits for are passed to the
// attached normal world (the TEE driver stand-in), which raises its own
// interrupt; T_SCHED_NT lets the normal world do its pending work (its
// response-ring drain) before the call returns.  The model never blocks a
// calling thread on a lock held while another thread waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "l4host/host.h"

namespace nwmon {

// Function identifiers the model knows (the secure world's calls).
namespace id {
constexpr uint32_t kSchedNt = 0x33000000u;
constexpr uint32_t kAckNq = 0x33000002u;
constexpr uint32_t kAckInvokeDrv = 0x33000003u;
constexpr uint32_t kInvokeDrv = 0x33000004u;
constexpr uint32_t kAckBootOk = 0x33000006u;
constexpr uint32_t kAckKernelOk = 0x33000008u;
constexpr uint32_t kNotifyErr = 0x3300000Au;
constexpr uint32_t kGetIrqNo = 0x33000100u;
constexpr uint32_t kBootNtOs = 0xB2000001u;
constexpr uint32_t kForeground = 0xB2000003u;
constexpr uint32_t kBackstage = 0xB2000004u;
constexpr uint32_t kAckFastCall = 0xB2000005u;
constexpr uint32_t kAckInitFcBuf = 0xB2000007u;
constexpr uint32_t kGetBootParams = 0xB2000008u;
constexpr uint32_t kSetIntFiq = 0xB200000Du;
constexpr uint32_t kSetIntIrq = 0xB200000Eu;
constexpr uint32_t kGetRpmbMode = 0xB200000Fu;
constexpr uint32_t kRootOfTrust = 0xB2000014u;
}  // namespace id

struct MonitorConfig {
  uint32_t boot_param = 0;             // T_GET_BOOT_PARAMS word 4
  uint32_t cfg = 0, drv = 0;           // T_ACK_N_KERNEL_OK words 4 and 5
  uint32_t bwd = 0, log = 0;           // T_ACK_N_INIT_FC_BUF words 4 and 5
  uint32_t irq_status = 0;             // T_LOCAL_GET_IRQ_NO word 0
  uint32_t irq_rev = 0, irq_fch = 0, irq_drv = 0;  // its words 1, 2 and 3
  uint32_t rpmb_mode = 0;              // T_GET_RPMB_MODE word 3
  uint32_t root_of_trust[3][4] = {};   // words 3..6 of the 1st, 2nd and 3rd call
};

struct MonitorCall {
  uint32_t id = 0;
  unsigned order = 0;        // flexpage order of message word 1
  uint32_t arg = 0;          // message register 3
  l4_cap_idx_t thread = 0;   // the calling thread's selector in its task
  uint64_t ns = 0;           // the clock at the call
};

// A fault for the `occurrence`-th call of `id` (1 = the first; 0 = every
// call), from thread `thread` only when that is nonzero.  It answers `label`
// instead of 0, or kernel IPC error `ipc_error` (nonzero) instead of a label;
// `words` replace reply words; `no_ack` keeps the call from reaching the
// normal world (for T_SCHED_NT: the normal world does no work).
struct MonitorFault {
  uint32_t id = 0;
  unsigned occurrence = 0;
  l4_cap_idx_t thread = 0;
  std::optional<long> label;
  unsigned ipc_error = 0;
  std::map<unsigned, uint32_t> words;
  bool no_ack = false;
};

// What the normal world learns of the secure world's calls.
class MonitorListener {
 public:
  virtual ~MonitorListener() = default;
  // A call the normal world waits for (acknowledgements, boot, errors,
  // backward calls), on the calling thread after the answer is set.
  virtual void monitor_event(uint32_t id) = 0;
  // T_SCHED_NT: the normal world's pending work, done before the call
  // returns.
  virtual void scheduled() = 0;
};

class Monitor {
 public:
  explicit Monitor(const MonitorConfig& config = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Becomes the process's monitor handler.
  void install();

  MonitorConfig config() const;
  void set_config(const MonitorConfig& config);
  void add_fault(const MonitorFault& fault);
  void set_listener(MonitorListener* listener);

  std::vector<MonitorCall> trace() const;
  std::vector<uint32_t> ids() const;  // the identifiers in call order
  unsigned count(uint32_t id) const;
  void clear_trace();

  // The handler itself (what the VM object runs).
  long handle(uint32_t* mr, unsigned words);

 private:
  mutable std::mutex m_;
  MonitorConfig config_;
  std::vector<MonitorFault> faults_;
  std::vector<MonitorCall> trace_;
  std::map<uint32_t, unsigned> seen_;
  MonitorListener* listener_ = nullptr;
  std::shared_ptr<bool> alive_;
};

}  // namespace nwmon
