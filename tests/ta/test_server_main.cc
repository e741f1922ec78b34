// The TA program for end-to-end tests: started like corvane_fpta, as a task
// of the host kernel, but on the test clock and in virtual time.  With
// FPTA_TEST_NOISE set, the clock also chatters on the console.
#include <stdlib.h>

#include "fake_time.h"
#include "l4host/clock.h"
#include "teehost/tee_host.h"

int main(int argc, char** argv) {
  l4host::clock::set_virtual(true, 1000000000ull);
  if (getenv("FPTA_TEST_NOISE")) fake_time_console_noise(true);
  return teehost::fpta_host_start(argc, argv);
}
