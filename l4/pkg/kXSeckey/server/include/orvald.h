// The core daemon's program entry.  Its initial capability table names the
// gates "TZ_key" and "TZ_devinf" that it serves and the physical-memory
// server "memory_client" that it maps the boot parameters through.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts the key and device-information threads and blocks for ever.
int orvald_main(int argc, char** argv);

#ifdef __cplusplus
}
#endif
