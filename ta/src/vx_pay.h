// Identities that payment services query.
#pragma once

#include <stdint.h>

// {count, fid 1, ..., fid 10}: the enrolled finger ids without gaps.
extern uint32_t m_vx_fid_list[11];
// Finger id of the last authentication capture, 0 when it did not match.
extern uint32_t pay_finger_id;
// Chip device id given at initialisation.
extern uint32_t pay_snesor_id;

int vx_ta_get_identify_id(uint8_t* buf, uint32_t* len);
int vx_ta_get_pay_id_list(uint8_t* buf, uint32_t* len);
int vx_get_authenticator_version(uint32_t* version);
int vx_get_authenticator_name(uint8_t* buf, uint32_t* len);

void vx_pay_reset(void);
