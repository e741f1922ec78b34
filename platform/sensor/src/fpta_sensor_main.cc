// The corvane_fpta program on the host with the chip FP_HOST_SENSOR names
// on its SPI bus (none: the bus reads 0xFF).
#include "sensorhost/chip.h"
#include "teehost/tee_host.h"

int main(int argc, char** argv) {
  std::shared_ptr<sensorhost::Chip> chip = sensorhost::attach_from_host_settings();
  const int r = teehost::fpta_host_start(argc, argv);
  sensorhost::attach(nullptr);
  return r;
}
