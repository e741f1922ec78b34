// corvane_fpta as it is started, on the time library, in virtual time.
#include "l4host/clock.h"
#include "teehost/tee_host.h"

int main(int argc, char** argv) {
  l4host::clock::set_virtual(true, 1000000000ull);
  return teehost::fpta_host_start(argc, argv);
}
