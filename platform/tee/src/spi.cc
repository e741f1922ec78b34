// The SPI bus with one simulated device and a transcript of every transfer.
#include <string.h>

#include <map>
#include <mutex>
#include <vector>

#include "kx_pf_spi.h"
#include "l4host/host.h"
#include "teehost/tee_host.h"

namespace teehost {
namespace {
std::mutex g_lock;
SpiClockedDevice g_device;
std::map<const l4host::Task*, SpiClockedDevice> g_task_devices;
std::vector<SpiTransfer> g_transcript;
unsigned g_fail_count = 0;
int g_fail_result = 0;
}  // namespace

void spi_attach(SpiDevice device) {
  std::lock_guard<std::mutex> l(g_lock);
  if (device)
    g_device = [d = std::move(device)](const uint8_t* out, uint8_t* in, size_t n,
                                       const nw_chip_conf&) { d(out, in, n); };
  else
    g_device = nullptr;
}

void spi_attach_clocked(SpiClockedDevice device) {
  std::lock_guard<std::mutex> l(g_lock);
  g_device = std::move(device);
}

void spi_attach_task(l4host::Task* task, SpiClockedDevice device) {
  std::lock_guard<std::mutex> l(g_lock);
  if (device)
    g_task_devices[task] = std::move(device);
  else
    g_task_devices.erase(task);
}

const std::vector<SpiTransfer>& spi_transcript() { return g_transcript; }

void spi_fail_next(unsigned count, int result) {
  std::lock_guard<std::mutex> l(g_lock);
  g_fail_count = result ? count : 0;
  g_fail_result = result;
}

void spi_reset() {
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_device = nullptr;
    g_task_devices.clear();
    g_transcript.clear();
    g_fail_count = 0;
    g_fail_result = 0;
  }
  spi_reset_transcript_switch();
}

}  // namespace teehost

// The controller clocks tx_len bytes from `tx` and then rx_len zero bytes,
// and stores every byte clocked in from the start of `rx`.  With no device
// on the bus the data line floats high and reads 0xFF.  The transcript keeps
// every transfer while the calling program has it switched on.
extern "C" int kx_pf_spi_send_and_receive(void* tx, void* rx, uint32_t tx_len, uint32_t rx_len,
                                          struct nw_chip_conf* conf, int flag) {
  using namespace teehost;
  const bool record = spi_transcript_on();
  const l4host::Task* task = l4host::current_task();
  std::lock_guard<std::mutex> l(g_lock);
  const size_t n = size_t(tx_len) + size_t(rx_len);
  std::vector<uint8_t> out(n, 0);
  if (tx && tx_len) memcpy(out.data(), tx, tx_len);
  int result = 0;
  std::vector<uint8_t> in;
  if (g_fail_count > 0) {
    --g_fail_count;
    result = g_fail_result;
  } else {
    in.assign(n, 0xFF);
    const nw_chip_conf none{};
    auto own = task ? g_task_devices.find(task) : g_task_devices.end();
    const SpiClockedDevice& device = own != g_task_devices.end() ? own->second : g_device;
    if (device && n) device(out.data(), in.data(), n, conf ? *conf : none);
    if (rx && n) memcpy(rx, in.data(), n);
  }
  if (record) {
    SpiTransfer t;
    t.tx.assign(out.begin(), out.begin() + tx_len);
    t.tx_len = tx_len;
    t.rx_len = rx_len;
    t.flag = flag;
    if (conf) t.conf = *conf;
    t.rx = std::move(in);
    t.result = result;
    g_transcript.push_back(std::move(t));
  }
  return result;
}
