// The tessmark_fpta program on the host with the chip FP_HOST_SENSOR names on
// its SPI bus when it is one of the second sensor family (otherwise none:
// the bus reads 0xFF).
#include "sensorhost/chip.h"
#include "teehost/tfpta.h"

int main(int argc, char** argv) {
  std::shared_ptr<sensorhost::Chip> chip =
      sensorhost::attach_from_host_settings(sensorhost::second_family_chip);
  const int r = teehost::tfpta_host_start(argc, argv);
  sensorhost::attach(nullptr);
  return r;
}
