// The monitor model (see monitor.h).
#include "nwmon/monitor.h"

#include "l4host/clock.h"

namespace nwmon {

// Answers monitor calls from a stored configuration and keeps a trace of them. install() routes
// incoming calls to handle(), which under m_ counts and records the call, fills seven reply words
// and lets the injected faults change them. It then releases m_, writes the reply and tells the
// listener. The accessors take the same m_, so other threads may use them while calls arrive.
Monitor::Monitor(const MonitorConfig& config) : config_(config), alive_(std::make_shared<bool>(true)) {}

Monitor::~Monitor() {
  std::lock_guard<std::mutex> l(m_);
  *alive_ = false;
}

void Monitor::install() {
  // The handler holds a weak reference, so a call that arrives after the monitor is destroyed gets
  // -1 without touching `this`.
  std::weak_ptr<bool> alive = alive_;
  l4host::vm_set_monitor_handler([this, alive](uint32_t* mr, unsigned words) -> long {
    auto a = alive.lock();
    if (!a || !*a) return -1;
    return handle(mr, words);
  });
}

MonitorConfig Monitor::config() const {
  std::lock_guard<std::mutex> l(m_);
  return config_;
}

void Monitor::set_config(const MonitorConfig& config) {
  std::lock_guard<std::mutex> l(m_);
  config_ = config;
}

void Monitor::add_fault(const MonitorFault& fault) {
  std::lock_guard<std::mutex> l(m_);
  faults_.push_back(fault);
}

void Monitor::set_listener(MonitorListener* listener) {
  std::lock_guard<std::mutex> l(m_);
  listener_ = listener;
}

std::vector<MonitorCall> Monitor::trace() const {
  std::lock_guard<std::mutex> l(m_);
  return trace_;
}

std::vector<uint32_t> Monitor::ids() const {
  std::lock_guard<std::mutex> l(m_);
  std::vector<uint32_t> v;
  for (const auto& c : trace_) v.push_back(c.id);
  return v;
}

unsigned Monitor::count(uint32_t fid) const {
  std::lock_guard<std::mutex> l(m_);
  unsigned n = 0;
  for (const auto& c : trace_) n += c.id == fid;
  return n;
}

// seen_ is left alone, so fault occurrence numbers and the root-of-trust row keep counting across
// a clear.
void Monitor::clear_trace() {
  std::lock_guard<std::mutex> l(m_);
  trace_.clear();
}

namespace {

// Calls the normal world waits for.
bool is_event(uint32_t fid) {
  switch (fid) {
    case id::kAckNq:
    case id::kAckInvokeDrv:
    case id::kInvokeDrv:
    case id::kAckBootOk:
    case id::kNotifyErr:
    case id::kBootNtOs:
    case id::kAckFastCall:
    case id::kForeground:
    case id::kBackstage:
      return true;
    default:
      return false;
  }
}

}  // namespace

long Monitor::handle(uint32_t* mr, unsigned) {
  MonitorCall call;
  call.id = mr[2];
  call.order = l4_fpage_order(mr[1]);
  call.arg = mr[3];
  call.thread = l4re_thread_self();
  call.ns = l4host::clock::now_ns();
  long label = 0;
  unsigned ipc_error = 0;
  bool ack = true;
  MonitorListener* listener;
  uint32_t reply[7] = {};
  {
    std::lock_guard<std::mutex> l(m_);
    unsigned n = ++seen_[call.id];
    trace_.push_back(call);
    const MonitorConfig& c = config_;
    switch (call.id) {
      case id::kGetBootParams:
        reply[4] = c.boot_param;
        break;
      case id::kAckKernelOk:
        reply[4] = c.cfg;
        reply[5] = c.drv;
        break;
      case id::kAckInitFcBuf:
        reply[4] = c.bwd;
        reply[5] = c.log;
        break;
      case id::kGetIrqNo:
        reply[0] = c.irq_status;
        reply[1] = c.irq_rev;
        reply[2] = c.irq_fch;
        reply[3] = c.irq_drv;
        break;
      case id::kGetRpmbMode:
        reply[3] = c.rpmb_mode;
        break;
      case id::kRootOfTrust:
        // The row follows the call count: calls 1, 2 and 3 return rows 0, 1 and 2, and call 4
        // returns row 0 again.
        for (unsigned i = 0; i < 4; ++i) reply[3 + i] = c.root_of_trust[(n - 1) % 3][i];
        break;
      default:
        break;
    }
    // Matching faults apply in the order they were added, so a later one overrides the labels and
    // words of an earlier one. Occurrence 0 and thread 0 match everything.
    for (const auto& f : faults_) {
      if (f.id != call.id || (f.occurrence != 0 && f.occurrence != n)) continue;
      if (f.thread != 0 && f.thread != call.thread) continue;
      if (f.label) label = *f.label;
      if (f.ipc_error) ipc_error = f.ipc_error;
      for (const auto& [w, v] : f.words)
        if (w < 7) reply[w] = v;
      if (f.no_ack) ack = false;
    }
    listener = listener_;
  }
  for (unsigned i = 0; i < 7; ++i) mr[i] = reply[i];
  // m_ is not recursive, so the listener is called after its release and may use the monitor's
  // accessors. no_ack suppresses both notifications, while the caller still gets its reply.
  if (listener) {
    if (call.id == id::kSchedNt && ack) listener->scheduled();
    if (ack && is_event(call.id)) listener->monitor_event(call.id);
  }
  if (ipc_error) l4host::vm_answer_ipc_error(ipc_error);
  return label;
}

}  // namespace nwmon
