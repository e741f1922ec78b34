// The tvm layer: named kernel objects and device channels whose requests
// and replies are device messages in a packed form of at most 200 bytes.
//
// Packed form: byte 0 header (type in bits 4-7, word count in bits 0-3),
// the words little-endian and unaligned, one data-length byte, the data.
// A request's words name receive slots for capabilities that the reply is
// to carry; a reply's words are capabilities mapped to the caller; a reply
// header always has bit 4 set.
//
// Results are 0 or plain negative integers: -340 bad device gate, -342 bad
// channel, -1 receive timeout, -2 IPC error, -4 bad argument or oversize
// message.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVM_DEV_MSG_MAX 200
#define TVM_DEV_MSG_WORDS 16
#define TVM_DEV_DATA_MAX 200

// The payload: data length and data (also handled on its own).
typedef struct {
  uint8_t len;
  uint8_t data[TVM_DEV_DATA_MAX];
} dev_payload;

// The device message, unpacked.
typedef struct {
  uint8_t type;   // only the high four bits are carried
  uint8_t count;  // words used, 0-15
  uint32_t words[TVM_DEV_MSG_WORDS];
  dev_payload payload;
} dev_msg;

// Packed size of a packed message: 2 + 4 x count + data length.
unsigned tvm_packed_size(const uint8_t* packed);

// Packers: 0, 1 when the output pointer is null, -4 when the message does
// not fit the 200-byte packed form.
int assemble_dev_msg(dev_msg msg, uint8_t* packed);
int disassemble_dev_msg(dev_msg* msg, dev_payload* out, const uint8_t* packed);

// The second record layout: header byte whole, data length, 64 bytes of
// words, the data.
typedef struct {
  uint8_t header;
  uint8_t len;
  uint8_t words[64];
  uint8_t data[TVM_DEV_DATA_MAX];
} dev_msg_raw;
int assemble_dev_msg_raw(const dev_msg_raw* msg, uint8_t* packed);
int disassemble_dev_msg_raw(dev_msg_raw* msg, const uint8_t* packed);

// One request/reply exchange with a server gate; the reply replaces the
// packed message in place.
int tvm_call(uint32_t gate, uint8_t* packed, int with_timeout);
// Serves requests on the calling thread for ever.  The handler gets each
// request unpacked into a 200-byte buffer (no words, count 0) with the gate
// label shifted right by 2, and leaves the packed reply in the buffer.
typedef int (*tvm_reply_handler)(uint32_t* label, uint8_t* packed);
void tvm_reply(tvm_reply_handler handler);

int tvm_get(uint32_t* cap, const char* name);
int tvm_lookup(uint32_t cap);

int tvm_open_dev(uint32_t dev, uint32_t* op);
int tvm_op_dev(uint32_t op, uint8_t* packed, int with_timeout);
int tvm_close_dev(uint32_t dev, uint32_t op);
int tvm_reg_dev(uint32_t dev, uint32_t sg, uint32_t* dev_gate, uint32_t* irq);
int tvm_unreg_dev(uint32_t dev, uint32_t dev_gate);

// Gives back the receive slots named by the first `count` words of a packed
// message (the capabilities themselves stay mapped).
void tvm_release_slots(unsigned count, const uint8_t* packed);

// Object calls.
int tvm_create_pd(uint32_t* out, void* table, int count);
int tvm_create_pt(uint32_t* out, uint32_t thread, uint32_t label);
int tvm_pt_ctrl(uint32_t gate, uint32_t thread, uint32_t label);
int tvm_create_sg(uint32_t* out, uint32_t pd, uint32_t thread);
int tvm_ec_ctrl(void);
int tvm_sc_ctrl(uint32_t sched, uint32_t thread, uint32_t params);
int tvm_create_ds(uint32_t* out, uint32_t* address, uint32_t* size, uint32_t flags);
int tvm_ds_ctrl(uint32_t ds, uint32_t address, int serve);
void tvm_delete_cap(uint32_t task, uint32_t cap);

// Calls into parts of the library that come with the sub-task layer and the
// dataspace server; null until those are built, and a null slot fails.
extern int (*tvm_sub_pd_get_cap)(const char* name, uint32_t* cap);
extern int (*tvm_pdstart_task)(void* table, int count);
extern int (*tvm_create_memds)(uint32_t address, uint32_t size, uint32_t flags, uint32_t* gate);
extern int (*tvm_destory_memds)(uint32_t* gate);

#ifdef __cplusplus
}
#endif
