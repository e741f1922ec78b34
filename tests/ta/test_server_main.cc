// The TA program for end-to-end tests: started like corvane_fpta, as a task
// of the host kernel, but on the test clock and in virtual time.
#include "l4host/clock.h"
#include "teehost/tee_host.h"

int main(int argc, char** argv) {
  l4host::clock::set_virtual(true, 1000000000ull);
  return teehost::fpta_host_start(argc, argv);
}
