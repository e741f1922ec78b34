// The TA program for end-to-end tests: the TA on the trusted platform layer
// with the test clock, in virtual time.
#include "l4host/clock.h"

int fpta_program_main();

int main() {
  l4host::clock::set_virtual(true, 1000000000ull);
  return fpta_program_main();
}
