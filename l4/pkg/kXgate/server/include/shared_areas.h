// Memory the gate shares with the normal world's TEE driver: the four fixed
// areas (cfg, drv, bwd, log), the call record at the start of the cfg area,
// the two notification rings and the command records their entries name.
//
// Every layout is read and written word by word through the accessors
// below (32-bit little-endian words).  Words the normal world changes while
// the gate reads them (the call record's valid flag, the ring indices) are
// 32-bit atomic accesses with acquire and release order.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kxgate {

constexpr uint32_t kAreaSize = 4096;         // cfg, drv and bwd areas
constexpr uint32_t kLogAreaSize = 0x40000;   // log area
constexpr uint32_t kMapFlags = 5;            // access flags of every mapping

// Plain and atomic word access at a 4-byte aligned word index.
uint32_t load_word(const uint8_t* base, unsigned word);
void store_word(uint8_t* base, unsigned word, uint32_t value);
uint32_t load_word_acquire(const uint8_t* base, unsigned word);
void store_word_release(uint8_t* base, unsigned word, uint32_t value);

// ---- shared_area_cfg: starts with the nos_call_record -------------------------
struct nos_call_record {
  static constexpr unsigned kValid = 0;    // 0: no call pending
  static constexpr unsigned kKind = 1;     // 0x100 fast call, 0x200 scheduled call
  static constexpr unsigned kCommand = 2;
  static constexpr unsigned kWord3 = 3;    // 4 in a fast-call answer
  static constexpr unsigned kArg0 = 4;     // words 4..7; word 4 carries the result
  static constexpr uint32_t kFastCall = 0x100;
  static constexpr uint32_t kScheduledCall = 0x200;

  uint8_t* area;
  uint32_t valid() const { return load_word_acquire(area, kValid); }
  uint32_t kind() const { return load_word(area, kKind); }
  uint32_t command() const { return load_word(area, kCommand); }
  uint32_t arg(unsigned i) const { return load_word(area, kArg0 + i); }
  // The answer to a fast call: {0x100, command + 1, 4, result}.
  void answer_fast_call(uint32_t command, int32_t result) const;
  // The answer before T_ACK_N_NQ: {0x200, code}, words 3 and 4 unchanged.
  void answer_scheduled(uint32_t code) const;
};

// ---- shared_area_drv: word 0 the driver id of the pending request --------------
struct shared_area_drv {
  static constexpr unsigned kDriverId = 0;
};

// ---- shared_area_bwd: word 0 the service id of the pending backward call -------
struct shared_area_bwd {
  static constexpr unsigned kServiceId = 0;
};
constexpr int32_t REE_DRV_TIME = 7;
constexpr int32_t REE_DRV_VFS = 8;

// ---- shared_area_log: word 1 the area size, word 2 the write offset ----------
struct shared_area_log {
  static constexpr unsigned kSize = 1;
  static constexpr unsigned kOffset = 2;
  static constexpr uint32_t kTextStart = 16;
};

// ---- notification_queue ------------------------------------------------------------
// Header of 32 bytes: word 0 get, word 1 put, word 2 capacity; entries of
// 32 bytes from byte 32.  The gate consumes N2T and produces T2N.
constexpr uint32_t kRingHeader = 32;
constexpr uint32_t kRingEntry = 32;
constexpr uint32_t kRingMinSize = 64;

// The gate's handle of one ring.  The capacity is computed once from the
// buffer size and kept here; the header's capacity word is written for the
// normal world and never read back.
struct notification_queue {
  uint8_t* header = nullptr;
  uint8_t* entries = nullptr;
  uint32_t capacity = 0;
  // The mapping that holds the buffer, for cache maintenance.
  uintptr_t mapping = 0;
};

// 0, or -1 (handle cleared) when `size` is below 64 bytes.
int nq_ring_init(notification_queue* q, uint8_t* buffer, uint32_t size, uintptr_t mapping);
// 0; -1 not set up or an index outside 0..capacity-1; -2 full.
int nq_ring_push(notification_queue* q, const uint8_t entry[kRingEntry]);
// 0; -1 not set up or an index outside 0..capacity-1; -2 empty.
int nq_ring_pop(notification_queue* q, uint8_t entry[kRingEntry]);

// Ring entry words.
struct nq_entry {
  static constexpr unsigned kPresent = 0;
  static constexpr unsigned kRecordSize = 1;
  static constexpr unsigned kRecordPhys = 2;
};

// ---- nq_command_record ------------------------------------------------------------
struct nq_command_record {
  static constexpr uint32_t kMinSize = 68;  // the part handed to a trusted application
  static constexpr unsigned kType = 0;
  static constexpr unsigned kCommandId = 1;
  static constexpr unsigned kSession = 2;
  static constexpr unsigned kErrorCode = 3;
  static constexpr unsigned kNameSize = 6;
  static constexpr unsigned kReturnOrigin = 8;
  static constexpr unsigned kAddr11 = 11;
  static constexpr unsigned kStatusAddr = 12;
  static constexpr unsigned kAddr14 = 14;
  static constexpr unsigned kFd = 15;
  static constexpr unsigned kResult = 16;
};
constexpr uint32_t VEXA_CMD_TYPE_INITILIZE_CONTEXT = 2;
constexpr uint32_t VEXA_CMD_TYPE_FINALIZE_CONTEXT = 3;
constexpr uint32_t VEXA_CMD_TYPE_OPEN_SESSION = 4;
constexpr uint32_t VEXA_CMD_TYPE_CLOSE_SESSION = 5;
constexpr uint32_t VEXA_CMD_TYPE_INVOKE_COMMAND = 6;

// The 64-byte session block of open and close session.
struct session_block {
  static constexpr uint32_t kSize = 64;
  static constexpr unsigned kHandle = 0;
  static constexpr unsigned kUuid1 = 1;
  static constexpr unsigned kUuid23 = 2;
  static constexpr unsigned kAnswerA = 5;
  static constexpr unsigned kAnswerC = 6;
};

}  // namespace kxgate
