// Host-side controls of the trusted platform layer: settings, the simulated
// SPI device and its transcript, the device's HMAC key, fault injection and
// the server loop's stream.  System code never includes this header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kx_pf_param.h"
#include "kx_pf_spi.h"

namespace l4host {
namespace k {
struct Task;
}
using Task = k::Task;
}  // namespace l4host

namespace teehost {

// Host settings are environment variables named FP_HOST_<name>.
std::optional<std::string> setting(const char* name);

// ---- console -------------------------------------------------------------
// Where console output goes: 1 standard output, 2 standard error.  By
// default it is standard error, or standard output when the TA server
// listens on a socket (setting TA_SOCKET).  A capture, when set, receives
// every console text instead.
void console_to_fd(int fd);
void set_console_capture(std::function<void(const std::string&)> capture);

// ---- heap ----------------------------------------------------------------
// When set, kx_sys_malloc asks it first and fails when it answers true.
void set_malloc_failure(std::function<bool(size_t)> fail);

// ---- trusted storage -----------------------------------------------------
// The storage root; defaults to the setting STORAGE, else "fp-storage".
void set_storage_root(const std::string& dir);
std::string storage_root();

struct StorageFaults {
  int fail_open = 0;          // the next n opens fail
  long short_read = -1;       // when >= 0, a read returns at most this many bytes
  long flip_read_offset = -1; // when >= 0, the byte at this file offset reads inverted
  int fail_write = 0;         // the next n writes fail
  int fail_close = 0;         // the next n closes fail
  bool zero_descriptor = false;  // hand out descriptor 0 while it is free
  // Power cut: when > 0, the n-th step that changes the folder (a write, a
  // close that puts a replacement in place, an unlink, mkdir, rmdir; counted
  // from 1 since these faults were set) and every later one fails: nothing
  // reaches the folder any more (replacements being written are dropped, no
  // file is created) until storage_reset.  Reads see what the folder holds.
  long power_cut_step = 0;
  int fail_read = 0;          // the next n reads fail (a negative result)
};
// Sets the faults and starts counting steps from 0.
void set_storage_faults(const StorageFaults& faults);
// Steps that changed, or tried to change, the folder since the faults were
// set or the storage was reset: a scenario run whole tells its cut points.
long storage_steps();
// Closes every open descriptor (discarding unfinished replacements), clears
// the faults and the step count, and ends a power cut.
void storage_reset();

// ---- switches of a program -------------------------------------------------
// What a program switches in the layer belongs to its task, since both TAs
// may run in one process.  A host thread that belongs to no task (a test) has
// one set of switches of its own.
//
// Directory names in trusted storage (off by default: plain names only).
void storage_use_directories(bool on);
bool storage_directories_on();
// The SPI transcript (on by default).  A program switches it off, since a
// frame read alone moves tens of kilobytes.  A task that never set it follows
// the setting of the threads outside every task, so a host start path or a
// long test switches it off for all.  spi_reset switches it on again for the
// threads outside every task and the calling task.
void spi_set_transcript(bool on);
bool spi_transcript_on();
void spi_reset_transcript_switch();

// ---- SPI -----------------------------------------------------------------
// A simulated device on the bus: it sees `n` bytes clocked out and fills the
// `n` bytes clocked in.
using SpiDevice = std::function<void(const uint8_t* out, uint8_t* in, size_t n)>;
void spi_attach(SpiDevice device);  // an empty device detaches
// The same with the controller configuration of the transfer, so a device
// knows the clock it is driven at (120 MHz / (2 x high_time)).
using SpiClockedDevice =
    std::function<void(const uint8_t* out, uint8_t* in, size_t n, const nw_chip_conf& conf)>;
void spi_attach_clocked(SpiClockedDevice device);
// A device on the bus of one task: that task's transfers reach it instead of
// the device above, so two programs in one process each drive their own chip.
// An empty device gives the task the shared bus back.
void spi_attach_task(l4host::Task* task, SpiClockedDevice device);
struct SpiTransfer {
  std::vector<uint8_t> tx;  // the tx_len bytes sent
  uint32_t tx_len = 0;
  uint32_t rx_len = 0;
  int flag = 0;
  nw_chip_conf conf{};
  std::vector<uint8_t> rx;  // every byte clocked in (none after a failure)
  int result = 0;           // what the transfer returned
};
const std::vector<SpiTransfer>& spi_transcript();
// The next `count` transfers return `result` (non-zero) with nothing clocked
// in: the device sees nothing and the receive buffer is left as it is.
void spi_fail_next(unsigned count, int result);
void spi_reset();  // detaches the device, clears the transcript and the failures

// ---- platform crypto (kx_pf_cp_*) -------------------------------------------
enum class CpCall { Open, McStart, McUpdate, McFinish, RdRandom, Close };
// The n-th call of `call` from now on (1: the next) fails with `result`
// (negative) and does nothing, except that a failing close still releases its
// context.  One failure per kind of call is pending at a time.
void cp_fail_call(CpCall call, unsigned nth, int result);
// Every random call fills its buffer with `pattern` repeated from its start
// ({0}: all zero); an empty pattern gives real random bytes again.
void cp_fix_random(const std::vector<uint8_t>& pattern);
// Contexts opened and not yet closed.
size_t cp_open_contexts();
// Releases every context and clears failures and the fixed pattern.
void cp_reset();

// ---- keymaster -----------------------------------------------------------
// The device's HMAC key lives in the device folder (setting DEVICE, else
// "fp-device"); tests set their own key or make the call fail.
void set_device_folder(const std::string& dir);
std::string device_folder();
void set_hmac_key(const std::vector<uint8_t>& key);
void set_hmac_key_failure(int result);  // 0 clears
void keymaster_reset();

// ---- start path -------------------------------------------------------------
// Creates the host kernel and the first TA's task (with TZ_reetime and
// TZ_log in its capability table and the stand-ins that answer them) and
// runs the TA program's entry as its first thread; returns its result.
int fpta_host_start(int argc, char** argv);

// ---- fingerprint TA server -------------------------------------------------
// The TA behind the frames: serves one request, the message buffer holding
// the request's `n` bytes (zero after them); leaves the reply in the buffer
// and its length in `len`.
using TaInvoke = std::function<void(tarnwick_param_t* param, uint8_t* msg, uint32_t n)>;
// Serves request frames from `in_fd` and writes reply frames to `out_fd`
// until the end of the input.  Returns 0 at a clean end, -1 on a broken frame.
int serve_frames(int in_fd, int out_fd, const TaInvoke& invoke);
// Listens on the Unix socket `path` (owner only) and serves its clients one
// after another; returns only when it cannot listen or accept (-1).
int serve_frames_on_socket(const std::string& path, const TaInvoke& invoke);
// serve_frames with the first TA's exports behind it.
int serve_stream(int in_fd, int out_fd);
// Serves the TA-server gate "ta_server" of the calling task, when it has
// one, for ever (false at once when it has none or cannot bind it).
bool serve_ta_gate_with(TaInvoke invoke);
// Takes standard output for the server's stream: returns a descriptor of it
// and points standard output at standard error from then on.  Idempotent.
int claim_stdout_stream();

}  // namespace teehost
