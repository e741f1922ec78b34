// Word access and the notification rings (see shared_areas.h).
#include "shared_areas.h"

#include <string.h>

#include "kx_pf_mm.h"

namespace kxgate {

// Reads and writes 32-bit words in shared areas, and builds call records and single-producer,
// single-consumer rings on top. Plain accesses copy bytes, while the acquire and release forms
// order a word against the data around it. A ring must be initialised before push or pop, which
// otherwise return -1.
uint32_t load_word(const uint8_t* base, unsigned word) {
  uint32_t v;
  memcpy(&v, base + 4 * word, 4);
  return v;
}

void store_word(uint8_t* base, unsigned word, uint32_t value) { memcpy(base + 4 * word, &value, 4); }

uint32_t load_word_acquire(const uint8_t* base, unsigned word) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(base + 4 * word), __ATOMIC_ACQUIRE);
}

void store_word_release(uint8_t* base, unsigned word, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(base + 4 * word), value, __ATOMIC_RELEASE);
}

void nos_call_record::answer_fast_call(uint32_t command, int32_t result) const {
  store_word(area, kKind, kFastCall);
  store_word(area, kCommand, command + 1);
  store_word(area, kWord3, 4);
  // Written last with release, so a reader that acquires this word also sees the kind, the command
  // and word 3.
  store_word_release(area, kArg0, uint32_t(result));
}

void nos_call_record::answer_scheduled(uint32_t code) const {
  store_word(area, kKind, kScheduledCall);
  store_word_release(area, kCommand, code);
}

namespace {

constexpr unsigned kGet = 0, kPut = 1, kCapacity = 2;

// Reads both indices once; false when either lies outside the ring.
bool indices(const notification_queue* q, uint32_t* get, uint32_t* put) {
  // Done before the loads so that they see what the other side wrote, not stale cached indices.
  kx_pf_mm_invalid(q->mapping);
  *get = load_word_acquire(q->header, kGet);
  *put = load_word_acquire(q->header, kPut);
  // The indices come from shared memory and later address entries, so they are checked against the
  // capacity kept in the private queue structure.
  return *get < q->capacity && *put < q->capacity;
}

}  // namespace

int nq_ring_init(notification_queue* q, uint8_t* buffer, uint32_t size, uintptr_t mapping) {
  *q = notification_queue{};
  if (buffer == nullptr || size < kRingMinSize) return -1;
  uint32_t capacity = (size - kRingHeader) / kRingEntry;
  if (capacity == 0) return -1;
  store_word_release(buffer, kGet, 0);
  store_word_release(buffer, kPut, 0);
  store_word_release(buffer, kCapacity, capacity);
  q->header = buffer;
  q->entries = buffer + kRingHeader;
  q->capacity = capacity;
  q->mapping = mapping;
  kx_pf_mm_flush(mapping);
  return 0;
}

int nq_ring_push(notification_queue* q, const uint8_t entry[kRingEntry]) {
  if (q->header == nullptr || q->entries == nullptr) return -1;
  uint32_t get, put;
  if (!indices(q, &get, &put)) return -1;
  uint32_t next = (put + 1) % q->capacity;
  // One slot stays empty to tell full from empty: with capacity 4, get 0 and put 3, next is 0 and
  // the push returns -2 with three entries queued.
  if (get == next) return -2;
  memcpy(q->entries + size_t(put) * kRingEntry, entry, kRingEntry);
  // The index is published after the entry.
  store_word_release(q->header, kPut, next);
  kx_pf_mm_flush(q->mapping);
  return 0;
}

int nq_ring_pop(notification_queue* q, uint8_t entry[kRingEntry]) {
  if (q->header == nullptr || q->entries == nullptr) return -1;
  uint32_t get, put;
  if (!indices(q, &get, &put)) return -1;
  if (get == put) return -2;
  memcpy(entry, q->entries + size_t(get) * kRingEntry, kRingEntry);
  // Advanced only after the copy, since this hands the slot back to the producer.
  store_word_release(q->header, kGet, (get + 1) % q->capacity);
  kx_pf_mm_flush(q->mapping);
  return 0;
}

}  // namespace kxgate
