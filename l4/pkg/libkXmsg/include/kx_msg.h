// Service message client: a secure-world server reports its state to the
// gate's message service "TZ_msg".
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message types and the codes the message service knows them by.
#define VEXA_msg_From_SERVICE 0x41u
#define VEXA_msg_From_TEE 0x42u
#define VEXA_msg_From_SERVICE_Finish 0x43u
#define VEXA_msg_From_TEE_Finish 0x44u
#define VEXA_msg_From_TUI 0x45u

// Sends the message of `type` (1 service, 2 TEE, 6 service finished, 7 TEE
// finished, 3 TUI) with the value `*value` (0 without a pointer).  Returns the
// first word of the service's reply, or -1 when the message could not be
// delivered (no "TZ_msg", an unknown type, a failed call).
int send_msg_2_reeagent(int type, const uint32_t* value);

#ifdef __cplusplus
}
#endif
