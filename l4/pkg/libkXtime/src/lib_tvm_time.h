// Internal operations of the time library: the gate client and the time
// device channel of the calling thread.
#pragma once

#include <stdint.h>

#include "tvm_dev_ref.h"
#include "vexa_tvm.h"

#ifdef __cplusplus
extern "C" {
#endif

// The thread's channel record, kept as the device reference's store.
typedef struct {
  uint32_t sel_obj_dev;  // the device gate
  uint32_t sel_obj_o;    // the channel
} time_objs;

int _GetREETime(uint32_t* out, uint32_t kind);
int tvm_time_open(void* name, void** store);
int tvm_time_close(void* name, void** store);
int Lib_timeOpen(void);
int Lib_timeClose(void);
int tvm_time_init(void);
int tvm_time_comm(dev_payload* payload);
int time_multiple_dev_close(void);
// The program's time device reference.
tvm_dev_ref* tvm_time_ref(void);

#ifdef __cplusplus
}
#endif
