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

#include "kx_pf_spi.h"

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
};
void set_storage_faults(const StorageFaults& faults);
// Closes every open descriptor (discarding unfinished replacements) and
// clears the faults.
void storage_reset();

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
// The transcript is on by default; long runs switch it off.
void spi_set_transcript(bool on);
struct SpiTransfer {
  std::vector<uint8_t> tx;  // the tx_len bytes sent
  uint32_t tx_len = 0;
  uint32_t rx_len = 0;
  int flag = 0;
  nw_chip_conf conf{};
  std::vector<uint8_t> rx;  // every byte clocked in
};
const std::vector<SpiTransfer>& spi_transcript();
void spi_reset();  // detaches the device and clears the transcript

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
// Serves request frames from `in_fd` and writes reply frames to `out_fd`
// until the end of the input.  Returns 0 at a clean end, -1 on a broken frame.
int serve_stream(int in_fd, int out_fd);
// Takes standard output for the server's stream: returns a descriptor of it
// and points standard output at standard error from then on.  Idempotent.
int claim_stdout_stream();

}  // namespace teehost
