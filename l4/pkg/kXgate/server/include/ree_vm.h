// Calls of a secure-world program into the secure monitor, through the
// kernel's VM object that stands for the normal world.
//
// A call is one synchronous IPC on the VM object: word 0 = 0, word 1 a
// memory flexpage without rights over the page of the calling thread's stack
// (order 12; 16 for the call with an argument, which also carries the
// argument in message register 3), word 2 the function identifier; the tag
// has the task protocol's label and counts three words.  The reply label is
// the result; the monitor's reply words stay in message registers 0..6 until
// the thread's next IPC.
#pragma once

#include <stdint.h>

#include "l4host/l4.h"

// Function identifiers, secure world to monitor.
constexpr uint32_t T_SCHED_NT = 0x33000000u;
constexpr uint32_t T_ACK_N_NQ = 0x33000002u;
constexpr uint32_t T_ACK_N_INVOKE_DRV = 0x33000003u;
constexpr uint32_t T_INVOKE_N_DRV = 0x33000004u;
constexpr uint32_t T_ACK_N_BOOT_OK = 0x33000006u;
constexpr uint32_t T_ACK_N_KERNEL_OK = 0x33000008u;
constexpr uint32_t T_NOTIFY_N_ERR = 0x3300000Au;
constexpr uint32_t T_LOCAL_GET_IRQ_NO = 0x33000100u;
constexpr uint32_t T_BOOT_NT_OS = 0xB2000001u;
constexpr uint32_t T_ACK_T_OS_FOREGROUND = 0xB2000003u;
constexpr uint32_t T_ACK_T_OS_BACKSTAGE = 0xB2000004u;
constexpr uint32_t T_ACK_N_FAST_CALL = 0xB2000005u;
constexpr uint32_t T_ACK_N_INIT_FC_BUF = 0xB2000007u;
constexpr uint32_t T_GET_BOOT_PARAMS = 0xB2000008u;
constexpr uint32_t SET_INT_FIQ = 0xB200000Du;
constexpr uint32_t SET_INT_IRQ = 0xB200000Eu;
constexpr uint32_t T_GET_RPMB_MODE = 0xB200000Fu;
constexpr uint32_t NWL_SIP_GET_ROOT_OF_TRUST_AARCH32 = 0xB2000014u;

// Commands the normal world puts into the call record.
constexpr uint32_t N_INVOKE_T_NQ = 0x75000002u;
constexpr uint32_t N_INVOKE_T_LOAD_TEE = 0x75000006u;
constexpr uint32_t TUI_NOTICE_SYS_NO = 0xA1u;
constexpr uint32_t FCALL_NQ_BUFFERS = 0x40u;
constexpr uint32_t FCALL_INIT_SERVICE = 0x42u;
constexpr uint32_t FCALL_SYSCTL_BUFFER = 0x44u;
constexpr uint32_t FCALL_INIT_DRIVER = 0x46u;

// Creates the VM object into a fresh capability slot of the program and asks
// the program's task whether the slot now holds a valid capability.  Returns
// the check's label (nonzero: valid, and *vm holds the capability; 0:
// invalid), or a negative result when no slot was free or the factory
// refused.
long ree_vm_create(l4_cap_idx_t* vm);

// One monitor call: the reply label sign-extended from 16 bits, or -2000
// minus the kernel's IPC error code.
int t_send_2_vm(l4_cap_idx_t ree_vm, uint32_t function_id);
// The same with one argument in message register 3 (flexpage order 16).
int t_send_2_vm_arg(l4_cap_idx_t ree_vm, uint32_t function_id, uint32_t arg);
