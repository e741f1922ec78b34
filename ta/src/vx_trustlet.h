// Lifecycle callbacks and the command dispatcher of the TA.
#pragma once

#include <stdint.h>

// Creation: timing self-test and the SPI channel at 1 MHz.
int vx_trustlet_created_cb(void);
// Teardown.
int vx_trustlet_destroy_cb(void);
// Serves one whole fingerprint message in place; returns its result.
int vx_trustlet_message_cb(uint8_t* msg);
