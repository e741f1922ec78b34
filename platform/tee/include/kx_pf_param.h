// The request descriptor that the platform's fingerprint TA server passes
// with every request, shared by both fingerprint TAs.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t head1;  // request class
  uint32_t head2;  // sub-command
  uint32_t head3;  // output word
  uint32_t len;    // output: reply length in the message buffer
} tarnwick_param_t;

#ifdef __cplusplus
}
static_assert(sizeof(tarnwick_param_t) == 16, "four 32-bit words");
#endif
