// The corvane_fpta program on the host.
#include "teehost/tee_host.h"

int main(int argc, char** argv) { return teehost::fpta_host_start(argc, argv); }
