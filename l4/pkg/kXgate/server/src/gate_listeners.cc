// The listener chain: the five operations of the normal world on a trusted
// application (initialise and finalise a context, open and close a session,
// invoke a command), the gate's context and session bookkeeping, and the two
// ways of reaching an application (a built-in capability with a shared
// page, or a pipe of the loader library).
#include <stdlib.h>
#include <string.h>

#include "kx_pf_mm.h"
#include "kx_pf_pipe.h"
#include "kxgate.h"
#include "vexa_tvm.h"

// Serves the normal world's requests to trusted applications. For each record the chain finds the
// listener of its command type and runs receive, connect and finish, which copy the request's
// buffers in, exchange one 2048-byte message with the application and write the outcome back. Each
// listener keeps its request in a static object between these steps, so records must be handled
// one at a time, as the queue thread does under g_nq_lock. Contexts are found by the record's fd
// and own their sessions; a context's path decides whether messages go over a shared page or a
// pipe. smc_listener_list_build has to run first.
#define GATE_FILE "smc_listener.cc"
#include "gate_log.h"

#ifndef KXGATE_TA_UUIDS
#define KXGATE_TA_UUIDS ""
#endif

namespace kxgate {

namespace {

constexpr uint32_t kLoaderRefused = 0xFFFF6000u;
constexpr uint32_t kNoContext = 0xFFFF6001u;  // no context, no session or no memory
constexpr uint32_t kCapFailed = 5;
constexpr uint32_t kOriginGate = 9;
constexpr uint32_t kMsgSize = 2048;
// A, B and C are the words at bytes 1024, 1028 and 1032. Their meaning depends on the operation:
// initialise puts its result in A and the context id in B, open puts the session id in B, and
// invoke has the origin in A and the result in B.
constexpr unsigned kMsgAnswer = 1024;  // words A, B, C from here
constexpr uint32_t kNameMap = 256;     // a name is at most 255 characters and its end
constexpr unsigned kRecordCopy = nq_command_record::kMinSize;

enum : uint8_t { kOpOpenSession = 1, kOpCloseSession = 2, kOpInvoke = 3, kOpInitContext = 4,
                 kOpFinalContext = 5 };

// ---- Built-in table --------------------------------------------------------------------

struct ta_row {
  int state = 0;          // 1: the shared page was obtained
  bool reask = false;     // a capability call failed: ask for the page again first
  // 32 characters and the terminating zero, which comes from the initialiser because table_init
  // copies only the characters.
  char uuid[33] = {};
  char cap_name[16] = {};
  uint8_t* page = nullptr;
};
// The additional row always has an empty UUID, where the search in init_connect stops.
ta_row g_table[kTaRows + 1];

// KXGATE_TA_UUIDS is a comma-separated list; the entry's position picks the capability name, so
// the first belongs to drm_ta_01. Entries must be exactly 32 characters: another length leaves the
// row's UUID empty, and an empty UUID ends the search in init_connect.
void table_init() {
  const char* list = KXGATE_TA_UUIDS;
  for (unsigned i = 0; i < kTaRows; ++i) {
    g_table[i] = ta_row{};
    const char* end = strchr(list, ',');
    size_t len = end ? size_t(end - list) : strlen(list);
    if (len == 32) memcpy(g_table[i].uuid, list, 32);
    snprintf(g_table[i].cap_name, sizeof g_table[i].cap_name, "drm_ta_%02u", i + 1);
    list = end ? end + 1 : list + len;
  }
  g_table[kTaRows] = ta_row{};  // the terminating row without UUID
}

// ---- Contexts and sessions ----------------------------------------------------------------

struct session {
  session* next;
  uint32_t handle;
  uint32_t pipe_id;
  uint32_t ta_session;
};

// fd is the normal world's key and context_id the application's. host_id and pipe_id are set on
// the pipe path only, row on the capability path only.
struct context {
  context* next;
  uint32_t fd;
  uint32_t context_id;
  int path;  // 1 capability, 0 pipe
  uint32_t host_id, pipe_id;
  ta_row* row;
  session* sessions;
};
context* g_contexts = nullptr;
uint32_t g_next_handle = 0;

// Looks through the sessions of all contexts, so a handle is unique in the whole gate and not just
// within its context.
bool handle_in_use(uint32_t h) {
  for (context* c = g_contexts; c; c = c->next)
    for (session* s = c->sessions; s; s = s->next)
      if (s->handle == h) return true;
  return false;
}

// Handles count up from 1, never 0 or 0xFFFFFFFF, never one in use.
uint32_t new_handle() {
  do {
    ++g_next_handle;
  } while (g_next_handle == 0 || g_next_handle == 0xFFFFFFFFu || handle_in_use(g_next_handle));
  return g_next_handle;
}

// New contexts are put in front, so of two with the same fd the newer one is found. The flag
// changes only the log text.
context* find_context(uint32_t fd, bool invoke) {
  for (context* c = g_contexts; c; c = c->next) {
    if (invoke)
      GATE_LOGD("<@@@ LOOP FD       %d>\n", int(c->fd));
    else
      GATE_LOGD("<@@@      FD       %d>\n", int(c->fd));
    GATE_LOGD("<@@@ CONTEXT       %d>\n", int(c->context_id));
    GATE_LOGD("<@@@ CALLFLG  \t   %d>\n", c->path);
    if (c->fd == fd) return c;
  }
  return nullptr;
}

// Searches this context alone: a handle that belongs to another fd counts as not found.
session* find_session(context* c, uint32_t handle, bool invoke) {
  for (session* s = c->sessions; s; s = s->next) {
    if (invoke)
      GATE_LOGD("<@@@ LOOP SESSION  %d>\n", int(s->handle));
    else
      GATE_LOGD("<@@@     SESSION   %d>\n", int(s->handle));
    GATE_LOGD("<@@@ SESSION  ID   %d>\n", int(s->ta_session));
    if (s->handle == handle) return s;
  }
  return nullptr;
}

void free_sessions(context* c) {
  while (session* s = c->sessions) {
    c->sessions = s->next;
    free(s);
  }
}

void remove_context(context* c) {
  // Walks the links and not the nodes, so the head needs no special case.
  for (context** p = &g_contexts; *p; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  // Frees the gate's records only; the application gets no close message for these sessions.
  free_sessions(c);
  free(c);
}

void remove_session(context* c, session* s) {
  for (session** p = &c->sessions; *p; p = &(*p)->next) {
    if (*p == s) {
      *p = s->next;
      free(s);
      return;
    }
  }
}

// ---- Reaching an application -------------------------------------------------------------

// Asks for the shared page of a row (datum 1) and attaches it.
bool get_page(ta_row* row) {
  l4_cap_idx_t cap = L4_INVALID_CAP;
  if (call_tee(row->cap_name, &cap, 1, 1) != 0) return false;
  long size = l4re_ds_size(cap);
  void* at = nullptr;
  // The comparison is signed, so a negative error from l4re_ds_size fails here too. A page shorter
  // than one message cannot be used, since send_cap always copies 2048 bytes.
  if (size < long(kMsgSize) ||
      l4re_rm_attach(&at, uint32_t(size), L4RE_RM_SEARCH_ADDR, cap, 0, 12) != 0) {
    // state stays 0 on failure, so the next context for this UUID asks for the page again. On
    // success the capability is kept.
    l4re_util_cap_free(cap);
    return false;
  }
  row->page = static_cast<uint8_t*>(at);
  row->state = 1;
  return true;
}

// After a failed call the application may still be working on its page:
// before the gate writes there again it asks for the page once more, which
// the application answers only once it is done.  The capability it sends
// is given back; the page stays attached.
bool page_ready(ta_row* row) {
  if (!row->reask) return true;
  l4_cap_idx_t cap = L4_INVALID_CAP;
  // If this call fails too, reask stays set and the page is left untouched until a later attempt
  // succeeds.
  if (call_tee(row->cap_name, &cap, 1, 1) != 0) return false;
  l4re_util_cap_free(cap);
  row->reask = false;
  return true;
}

// One message on the capability path; the answer is left in the page.
int send_cap(ta_row* row, const uint8_t msg[kMsgSize]) {
  if (!page_ready(row)) return -2;
  memcpy(row->page, msg, kMsgSize);
  // Datum 2 announces a message in the page, where get_page and page_ready use datum 1; no
  // capability is expected back.
  int r = call_tee(row->cap_name, nullptr, 0, 2);
  if (r != 0) row->reask = true;
  return r;
}

// The request's fields of one listener, between receive, connect and finish.
struct request {
  uint8_t record[kRecordCopy];
  bool unmapped;    // a side buffer could not be mapped: answered 0xFFFF6001
  uint32_t fd;
  uint32_t result;
  uint32_t origin;
  bool failed;
  uint8_t block[session_block::kSize];
  char name[kNameMap];
  uint32_t session_handle, command_id, error_code;
};
request g_init, g_final, g_open, g_close, g_invoke;

// Byte 0 is the operation and bytes 1 to 68 the command record, which initialise leaves out. The
// id (context or session) is put where the answer's word A will be, so the application's reply may
// overwrite it.
void message(uint8_t* msg, uint8_t op, const request& rq, uint32_t id) {
  memset(msg, 0, kMsgSize);
  msg[0] = op;
  if (op != kOpInitContext) memcpy(msg + 1, rq.record, kRecordCopy);
  memcpy(msg + kMsgAnswer, &id, 4);
}

uint32_t answer(const uint8_t* msg, unsigned i) {
  // Copied bytewise because a byte buffer need not be aligned for a 32-bit load.
  uint32_t v;
  memcpy(&v, msg + kMsgAnswer + 4 * i, 4);
  return v;
}

uint32_t rec_word(const uint8_t* record, unsigned w) { return load_word(record, w); }

// A side buffer of the normal world, mapped by whole pages around it.
struct side_map {
  uintptr_t base = 0;   // the mapping (0: not mapped)
  uint8_t* at = nullptr;  // the buffer inside it
  explicit operator bool() const { return base != 0; }
};

// Address 0, size 0, an end above 4 GiB or a refused mapping gives an empty result. For address
// 0x80000FF0 and size 64, first is 0x80000000 and end 0x80002000: two pages are mapped and the
// buffer begins at offset 0xFF0.
side_map map_side(uint32_t phys, uint32_t size) {
  side_map m;
  if (phys == 0 || size == 0) return m;
  uint32_t first = phys & ~0xFFFu;
  // Calculated in 64 bits, since a 32-bit sum could wrap to a small end. A buffer that finishes
  // exactly at 4 GiB is still accepted.
  uint64_t end = (uint64_t(phys) + size + 0xFFFu) & ~uint64_t(0xFFFu);
  if (end > 0x100000000ull) return m;
  uintptr_t v = 0;
  if (kx_pf_mm_map(first, uint32_t(end - first), kMapFlags, &v) != 0) return m;
  kx_pf_mm_invalid(v);
  m.base = v;
  m.at = reinterpret_cast<uint8_t*>(v) + (phys - first);
  return m;
}

void unmap_side(const side_map& m, bool written) {
  // Only buffers that the gate changed are flushed.
  if (written) kx_pf_mm_flush(m.base);
  kx_pf_mm_unmap(m.base);
}

// False when the word cannot be mapped.
bool write_side_word(uint32_t phys, uint32_t value) {
  side_map m = map_side(phys, 4);
  if (!m) return false;
  memcpy(m.at, &value, 4);
  unmap_side(m, true);
  return true;
}

void keep(request& rq, const uint8_t* record) {
  memset(&rq, 0, sizeof rq);
  memcpy(rq.record, record, kRecordCopy);
  rq.fd = rec_word(record, nq_command_record::kFd);
}

// A message to the context's application (pipe of the context or page);
// 0, or the failure code the operation answers.
enum class sent { ok, cap_failed, no_memory, transfer_failed };
// msg_out is request and answer in one: it is overwritten only on success and otherwise still
// holds the request. pipe_id is ignored on the capability path.
sent transmit(context* c, uint32_t pipe_id, uint8_t* msg_out) {
  if (c->path == 1) {
    uint8_t msg[kMsgSize];
    memcpy(msg, msg_out, kMsgSize);
    int r = send_cap(c->row, msg);
    if (r != 0) {
      GATE_LOGE("call call_tee function failed ! err=%d\n", r);
      return sent::cap_failed;
    }
    // The answer leaves the shared page at once, because the next message to this application,
    // even from another context, overwrites it.
    memcpy(msg_out, c->row->page, kMsgSize);
    return sent::ok;
  }
  auto* buf = static_cast<uint8_t*>(malloc(kMsgSize));
  if (!buf) {
    GATE_LOGE("Allocate memory failed !\n");
    return sent::no_memory;
  }
  memcpy(buf, msg_out, kMsgSize);
  int r = VEXA_TransceiveData(pipe_id, buf, kMsgSize, kMsgSize);
  if (r == 0) memcpy(msg_out, buf, kMsgSize);
  free(buf);
  if (r != 0) {
    GATE_LOGE("VEXA_TransceiveData failed !\n");
    return sent::transfer_failed;
  }
  return sent::ok;
}

// ---- Initialise context (type 2) ----------------------------------------------------------

int init_is_coming(uint8_t* r, uint32_t) {
  uint32_t type = rec_word(r, nq_command_record::kType);
  GATE_LOGD("command type =%d\n", int(type));
  if (type == VEXA_CMD_TYPE_INITILIZE_CONTEXT) {
    GATE_LOGD("It's an open context command!\n");
    return 1;
  }
  GATE_LOGD("It's not an open context command!\n");
  return 0;
}

int init_receive(uint8_t* r, uint32_t) {
  keep(g_init, r);
  uint32_t size = rec_word(r, nq_command_record::kNameSize);
  // At most 256 bytes are mapped and searched. A name without an end in that range is cut to 255
  // characters, leaving room for the zero; a size of 0 counts as unmapped.
  uint32_t map = size < kNameMap ? size : kNameMap;
  side_map v = map_side(rec_word(r, nq_command_record::kAddr11), map);
  if (!v) {
    g_init.unmapped = true;
    GATE_LOGE("map name buffer failed !\n");
    // Still 1, because 0 would make the chain skip this listener and nobody would write the
    // failure into the record. connect turns the flag into the error.
    return 1;
  }
  const char* name = reinterpret_cast<const char*>(v.at);
  size_t n = strnlen(name, map);
  if (n > kNameMap - 1) n = kNameMap - 1;
  memcpy(g_init.name, name, n);
  g_init.name[n] = 0;
  unmap_side(v, false);
  GATE_LOGD("VEXA_CMD_TYPE_INITILIZE_CONTEXT\n");
  GATE_LOGD("<FD       %d>\n", int(g_init.fd));
  GATE_LOGD("<TEE NAME %s>\n", g_init.name);
  return 1;
}

int init_connect(uint8_t*, uint32_t) {
  request& rq = g_init;
  rq.result = 0;
  rq.failed = false;
  if (rq.unmapped) {
    rq.result = kNoContext;
    rq.failed = true;
    return -1;
  }
  ta_row* row = nullptr;
  for (unsigned i = 0; g_table[i].uuid[0]; ++i) {
    if (strcmp(g_table[i].uuid, rq.name) != 0) continue;
    // If the page cannot be obtained, row stays null and the same name is tried over the loader's
    // pipe.
    if (g_table[i].state == 1 || get_page(&g_table[i])) row = &g_table[i];
    break;
  }
  uint8_t msg[kMsgSize];
  message(msg, kOpInitContext, rq, 0);
  auto* c = static_cast<context*>(calloc(1, sizeof(context)));
  if (!c) {
    GATE_LOGE("Allocate memory failed !\n");
    rq.result = kNoContext;
    rq.failed = true;
    return -1;
  }
  // The context joins the list only at the end, so each failure below can free it without
  // unlinking.
  c->fd = rq.fd;
  if (row) {
    c->path = 1;
    c->row = row;
    int r = send_cap(row, msg);
    if (r != 0) {
      GATE_LOGE("call call_tee function failed ! err=%d\n", r);
      rq.result = kCapFailed;
      rq.failed = true;
      free(c);
      return -1;
    }
    memcpy(msg, row->page, kMsgSize);
    // Word A is passed on as the result but does not decide whether the context is kept; from here
    // on it is.
    rq.result = answer(msg, 0);
    c->context_id = answer(msg, 1);
    GATE_LOGD("<FLAG  %d>\n", c->path);
    GATE_LOGD("<CONTEXT  %d>\n", int(c->context_id));
    GATE_LOGD("<CAPNAME  %s>\n", row->cap_name);
  } else {
    c->path = 0;
    if (VEXA_GetHostID(rq.name, &c->host_id) != 0) {
      GATE_LOGE("VEXA_GetHostID failed !\n");
      rq.result = kLoaderRefused;
    } else if (VEXA_CreatePipe(c->host_id, 16, 0, 100, &c->pipe_id) != 0) {
      GATE_LOGE("VEXA_CreatePipe failed !\n");
      rq.result = kLoaderRefused;
    } else {
      // The path is already 0, so transmit takes the pipe and cannot return cap_failed.
      sent s = transmit(c, c->pipe_id, msg);
      if (s == sent::no_memory) rq.result = kNoContext;
      if (s == sent::transfer_failed) rq.result = kLoaderRefused;
      if (s != sent::ok) VEXA_DeletePipe(c->pipe_id);  // the context is not kept
    }
    // Only gate and loader failures count here; the application's own result is taken from the
    // message afterwards.
    if (rq.result != 0) {
      rq.failed = true;
      free(c);
      return -1;
    }
    rq.result = answer(msg, 0);
    c->context_id = answer(msg, 1);
    GATE_LOGD("<CONTEXT  %d>\n", int(c->context_id));
    GATE_LOGD("<HOST ID  %d>\n", int(c->host_id));
    GATE_LOGD("<PIPE ID  %d>\n", int(c->pipe_id));
  }
  c->next = g_contexts;
  g_contexts = c;
  return 0;
}

// Finish of both context operations: word 16 and the status word.
// A status word that cannot be written fails the answer: the normal world
// must not read its preset value as the outcome.
int context_finish(request& rq, uint8_t* r) {
  // The status word is 1 when the exchange with the application took place and 0 when the gate
  // failed, whatever the application's result in word 16 is.
  bool ok = write_side_word(rec_word(rq.record, nq_command_record::kStatusAddr), rq.failed ? 0 : 1);
  store_word(r, nq_command_record::kResult, ok ? rq.result : kNoContext);
  return 0;
}

int init_finish(uint8_t* r, uint32_t) { return context_finish(g_init, r); }

// ---- Finalise context (type 3) ------------------------------------------------------------

int final_is_coming(uint8_t* r, uint32_t) {
  uint32_t type = rec_word(r, nq_command_record::kType);
  GATE_LOGD("command type =%d\n", int(type));
  if (type == VEXA_CMD_TYPE_FINALIZE_CONTEXT) {
    GATE_LOGD("It's  a close context command!\n");
    return 1;
  }
  GATE_LOGD("It's not a close context command!\n");
  return 0;
}

int final_receive(uint8_t* r, uint32_t) {
  keep(g_final, r);
  GATE_LOGD("VEXA_CMD_TYPE_FINALIZE_CONTEXT\n");
  GATE_LOGD("<FD       %d>\n", int(g_final.fd));
  return 1;
}

int final_connect(uint8_t*, uint32_t) {
  request& rq = g_final;
  rq.result = 0;
  rq.failed = false;
  context* c = find_context(rq.fd, false);
  if (!c) {
    GATE_LOGE("Find context failed !\n");
    rq.result = kNoContext;
    rq.failed = true;
    return -1;
  }
  // The sessions go before the message is sent, so they are gone even if finalising fails.
  free_sessions(c);
  uint8_t msg[kMsgSize];
  message(msg, kOpFinalContext, rq, c->context_id);
  sent s = transmit(c, c->pipe_id, msg);
  // With no_memory nothing was sent, so pipe and context both stay and the command can be
  // repeated.
  if (c->path == 0 && s != sent::no_memory) {
    // The pipe goes after the transfer, whether it succeeded or not.
    if (VEXA_DeletePipe(c->pipe_id) != 0) {
      GATE_LOGE("VEXA_DeletePipe failed !\n");
      // A pipe that cannot be deleted turns a successful transfer into a failure, and the context
      // is then kept. An earlier failure keeps its own code.
      if (s == sent::ok) s = sent::transfer_failed;
    }
  }
  switch (s) {
    case sent::ok:
      remove_context(c);
      return 0;
    case sent::cap_failed:
      rq.result = kCapFailed;
      break;
    case sent::no_memory:
      rq.result = kNoContext;
      break;
    case sent::transfer_failed:
      rq.result = kLoaderRefused;
      break;
  }
  rq.failed = true;
  return -1;
}

int final_finish(uint8_t* r, uint32_t) { return context_finish(g_final, r); }

// ---- Open session (type 4) ----------------------------------------------------------------

int open_is_coming(uint8_t* r, uint32_t) {
  uint32_t type = rec_word(r, nq_command_record::kType);
  GATE_LOGD("command type =%d\n", int(type));
  if (type == VEXA_CMD_TYPE_OPEN_SESSION) {
    GATE_LOGD("It's an open session command!\n");
    return 1;
  }
  GATE_LOGD("It's not an open session command!\n");
  return 0;
}

int open_receive(uint8_t* r, uint32_t) {
  keep(g_open, r);
  side_map v = map_side(rec_word(r, nq_command_record::kAddr14), session_block::kSize);
  if (!v) {
    g_open.unmapped = true;
    GATE_LOGE("map session block failed !\n");
    return 1;
  }
  // The block is copied whole because open_finish writes all 64 bytes back: words that the gate
  // does not change have to return as they came.
  memcpy(g_open.block, v.at, session_block::kSize);
  unmap_side(v, false);
  uint32_t w2 = load_word(g_open.block, session_block::kUuid23);
  GATE_LOGD("VEXA_CMD_TYPE_OPEN_SESSION\n");
  // The log line below shows word 2 as two halves, low half first: 0x11223344 appears as
  // 3344-1122.
  GATE_LOGD("<FD       %d>\n", int(g_open.fd));
  GATE_LOGD("<UUID     %04x-%04x-%04x>\n", load_word(g_open.block, session_block::kUuid1),
            w2 & 0xFFFFu, w2 >> 16);
  return 1;
}

int open_connect(uint8_t*, uint32_t) {
  request& rq = g_open;
  rq.result = 0;
  if (rq.unmapped) {
    rq.result = kNoContext;
    return -1;
  }
  // Preset before the first lookup, so failures from here on hand back a block with handle
  // 0xFFFFFFFF, and open_finish can write it without knowing what went wrong.
  store_word(rq.block, session_block::kAnswerA, 9);
  store_word(rq.block, session_block::kAnswerC, 5);
  store_word(rq.block, session_block::kHandle, 0xFFFFFFFFu);
  context* c = find_context(rq.fd, false);
  if (!c) {
    GATE_LOGE("Find context failed !\n");
    rq.result = kNoContext;
    return -1;
  }
  // The session record first: no application session the gate forgets.
  auto* s = static_cast<session*>(calloc(1, sizeof(session)));
  if (!s) {
    GATE_LOGE("Allocate memory failed !\n");
    rq.result = kNoContext;
    return -1;
  }
  uint8_t msg[kMsgSize];
  message(msg, kOpOpenSession, rq, c->context_id);
  sent st = transmit(c, c->pipe_id, msg);
  if (st != sent::ok) {
    free(s);
    rq.result = st == sent::cap_failed ? kCapFailed
                : st == sent::no_memory ? kNoContext
                                        : kLoaderRefused;
    return -1;
  }
  // Words C and A are the application's verdict and go into the block. Word 16 stays 0 even if
  // they report an error, and the session is recorded either way.
  store_word(rq.block, session_block::kAnswerC, answer(msg, 2));
  store_word(rq.block, session_block::kAnswerA, answer(msg, 0));
  // Drawn only after the exchange, so a failed open uses up no handle.
  s->handle = new_handle();
  s->pipe_id = c->pipe_id;
  s->ta_session = answer(msg, 1);
  s->next = c->sessions;
  c->sessions = s;
  store_word(rq.block, session_block::kHandle, s->handle);
  GATE_LOGD("<SESSION      %d>\n", int(s->handle));
  GATE_LOGD("<SESSION  ID  %d>\n", int(s->ta_session));
  return 0;
}

int open_finish(uint8_t* r, uint32_t) {
  request& rq = g_open;
  store_word(r, nq_command_record::kResult, rq.result);
  // A block that could not be read is not written either; word 16 already carries the error.
  if (rq.unmapped) return 0;
  side_map v = map_side(rec_word(rq.record, nq_command_record::kAddr14), session_block::kSize);
  if (!v) {
    // Replaces the result stored above, because without the block the normal world has no handle
    // to use.
    store_word(r, nq_command_record::kResult, kNoContext);
    return 0;
  }
  memcpy(v.at, rq.block, session_block::kSize);
  unmap_side(v, true);
  return 0;
}

// ---- Close session (type 5) ---------------------------------------------------------------

int close_is_coming(uint8_t* r, uint32_t) {
  uint32_t type = rec_word(r, nq_command_record::kType);
  GATE_LOGD("command type =%d\n", int(type));
  if (type == VEXA_CMD_TYPE_CLOSE_SESSION) {
    GATE_LOGD("It's  a close session command!\n");
    return 1;
  }
  GATE_LOGD("It's not a close session command!\n");
  return 0;
}

int close_receive(uint8_t* r, uint32_t) {
  keep(g_close, r);
  // The session block's address is in word 11 here, while open session has it in word 14.
  side_map v = map_side(rec_word(r, nq_command_record::kAddr11), session_block::kSize);
  if (!v) {
    g_close.unmapped = true;
    GATE_LOGE("map session block failed !\n");
    return 1;
  }
  memcpy(g_close.block, v.at, session_block::kSize);
  unmap_side(v, false);
  GATE_LOGD("VEXA_CMD_TYPE_CLOSE_SESSION\n");
  GATE_LOGD("<FD       %d>\n", int(g_close.fd));
  GATE_LOGD("<SESSION  %d>\n", int(load_word(g_close.block, session_block::kHandle)));
  return 1;
}

int close_connect(uint8_t*, uint32_t) {
  request& rq = g_close;
  rq.result = 0;
  if (rq.unmapped) {
    rq.result = kNoContext;
    return -1;
  }
  context* c = find_context(rq.fd, false);
  if (!c) {
    GATE_LOGE("Find context failed !\n");
    rq.result = kNoContext;
    return -1;
  }
  // The normal world names the session by the gate's handle; the message then carries the
  // application's ta_session in its place.
  session* s = find_session(c, load_word(rq.block, session_block::kHandle), false);
  if (!s) {
    GATE_LOGE("Find session failed !\n");
    rq.result = kNoContext;
    return -1;
  }
  uint8_t msg[kMsgSize];
  message(msg, kOpCloseSession, rq, s->ta_session);
  sent st = transmit(c, s->pipe_id, msg);
  // The session stays in the list when the exchange fails, so the close can be tried again with
  // the same handle.
  if (st != sent::ok) {
    rq.result = st == sent::cap_failed ? kCapFailed
                : st == sent::no_memory ? kNoContext
                                        : kLoaderRefused;
    return -1;
  }
  remove_session(c, s);
  return 0;
}

int close_finish(uint8_t* r, uint32_t) {
  // Unlike in the context operations the status word is 1 after a failure too, so the outcome of a
  // close is in word 16 alone.
  bool ok = write_side_word(rec_word(g_close.record, nq_command_record::kStatusAddr), 1);
  store_word(r, nq_command_record::kResult, ok ? g_close.result : kNoContext);
  return 0;
}

// ---- Invoke command (type 6) --------------------------------------------------------------

int invoke_is_coming(uint8_t* r, uint32_t) {
  uint32_t type = rec_word(r, nq_command_record::kType);
  GATE_LOGD("command type =%d\n", int(type));
  if (type == VEXA_CMD_TYPE_INVOKE_COMMAND) {
    GATE_LOGD("It's an invoke command!\n");
    return 1;
  }
  GATE_LOGD("It's not an invoke command!\n");
  return 0;
}

int invoke_receive(uint8_t* r, uint32_t) {
  keep(g_invoke, r);
  // Invoke has its session handle directly in the record, so no side buffer is mapped before
  // finish.
  g_invoke.session_handle = rec_word(r, nq_command_record::kSession);
  g_invoke.command_id = rec_word(r, nq_command_record::kCommandId);
  g_invoke.error_code = rec_word(r, nq_command_record::kErrorCode);
  GATE_LOGD("VEXA_CMD_TYPE_INVOKE_COMMAND\n");
  GATE_LOGD("<FD       %d>\n", int(g_invoke.fd));
  GATE_LOGD("<SESSION  %d>\n", int(g_invoke.session_handle));
  GATE_LOGD("<COMMAND  %d>\n", int(g_invoke.command_id));
  GATE_LOGD("<ECODE    %d>\n", int(g_invoke.error_code));
  return 1;
}

int invoke_connect(uint8_t*, uint32_t) {
  request& rq = g_invoke;
  rq.result = 0;
  rq.origin = 0;
  // Failures on the gate's side are answered with 5 and origin 9. The exception is a failed
  // capability call, which gives 0xFFFF6001 and leaves the origin 0.
  context* c = find_context(rq.fd, true);
  if (!c) {
    GATE_LOGE("Find context failed !\n");
    rq.result = kCapFailed;
    rq.origin = kOriginGate;
    return -1;
  }
  session* s = find_session(c, rq.session_handle, true);
  if (!s) {
    GATE_LOGE("Find session failed !\n");
    rq.result = kCapFailed;
    rq.origin = kOriginGate;
    return -1;
  }
  uint8_t msg[kMsgSize];
  message(msg, kOpInvoke, rq, s->ta_session);
  sent st = transmit(c, s->pipe_id, msg);
  if (st == sent::cap_failed) {
    rq.result = kNoContext;
    return -1;
  }
  if (st != sent::ok) {
    rq.result = kCapFailed;
    rq.origin = kOriginGate;
    return -1;
  }
  // Read in the opposite order to initialise: B is the result and A the origin.
  rq.result = answer(msg, 1);
  rq.origin = answer(msg, 0);
  return 0;
}

int invoke_finish(uint8_t* r, uint32_t) {
  request& rq = g_invoke;
  // The result goes out twice, to the address in word 14 and into word 16. If the address cannot
  // be written, word 16 becomes 0xFFFF6001 while the origin stays as connect set it.
  bool ok = write_side_word(rec_word(rq.record, nq_command_record::kAddr14), rq.result);
  store_word(r, nq_command_record::kResult, ok ? rq.result : kNoContext);
  store_word(r, nq_command_record::kReturnOrigin, rq.origin);
  return 0;
}

// ---- The chain ------------------------------------------------------------------------------

int listener_init() { return 1; }

// connect stands before receive_request here although the chain calls receive first. The handlers
// share one signature, so the compiler would not notice two swapped in the table below.
struct listener {
  listener* next;
  int (*init)();
  int (*is_command_coming)(uint8_t*, uint32_t);
  int (*connect)(uint8_t*, uint32_t);
  int (*receive_request)(uint8_t*, uint32_t);
  int (*finish)(uint8_t*, uint32_t);
};
listener g_listeners[5] = {
    {nullptr, listener_init, init_is_coming, init_connect, init_receive, init_finish},
    {nullptr, listener_init, final_is_coming, final_connect, final_receive, final_finish},
    {nullptr, listener_init, open_is_coming, open_connect, open_receive, open_finish},
    {nullptr, listener_init, close_is_coming, close_connect, close_receive, close_finish},
    {nullptr, listener_init, invoke_is_coming, invoke_connect, invoke_receive, invoke_finish},
};
listener* g_chain = nullptr;

}  // namespace

// Returns 0, -1 if the capability is missing, or -2 if the call failed or brought fewer
// capabilities than count. out may be null when count is 0, since it is written only for expected
// capabilities.
int call_tee(const char* name, l4_cap_idx_t* out, unsigned count, uint32_t datum) {
  l4_cap_idx_t cap = L4_INVALID_CAP;
  if (name && strlen(name) <= 16) cap = l4re_env_get_cap(name);
  if (!cap_present(cap)) {
    GATE_LOGE("Get %s capability failed !!!\n", name ? name : "(null)");
    return -1;
  }
  dev_msg m;
  memset(&m, 0, sizeof m);
  m.type = 0;
  m.count = uint8_t(count);  // receive slots for the answer (taken by tvm_call)
  m.payload.len = 4;
  memcpy(m.payload.data, &datum, 4);
  uint8_t packed[TVM_DEV_MSG_MAX];
  int r = assemble_dev_msg(m, packed);
  // An application that does not answer within 5 s fails the call.
  if (r == 0) r = tvm_call(cap, packed, 1);
  if (r != 0) {
    GATE_LOGE("call %s failed !!!\n", name);
    return -2;
  }
  // packed now holds the answer: the low four bits of its first byte count the received
  // capabilities, and their indices follow as 32-bit words from byte 1.
  unsigned got = packed[0] & 0x0F;
  if (got < count) {
    // A partial delivery is given back whole, so the caller owns either count capabilities or
    // none.
    tvm_release_slots(got, packed);
    GATE_LOGE("call %s failed !!!\n", name);
    return -2;
  }
  for (unsigned i = 0; i < count; ++i) {
    uint32_t v;
    memcpy(&v, packed + 1 + 4 * i, 4);
    out[i] = v;
  }
  return 0;
}

// Returns -1 before the chain is built, 0 if no listener took the record and 1 once it is served.
// A failed operation also gives 1, with its error in the record.
int smc_listener_list_chain(uint8_t* record, uint32_t size) {
  if (!g_chain) return -1;
  GATE_LOGD("vexa_cmd_type: %d\n", int(load_word(record, nq_command_record::kType)));
  if (size < kRecordCopy) return 0;
  // The listeners work on a copy in gate memory: the normal world may
  // change its record meanwhile.  Only words 8 and 16 go back.
  uint8_t copy[kRecordCopy];
  memcpy(copy, record, kRecordCopy);
  for (listener* l = g_chain; l; l = l->next) {
    // The type tests exclude one another, so at most one listener takes a record and the chain's
    // order does not affect the outcome.
    if (!l->is_command_coming(copy, kRecordCopy) || !l->receive_request(copy, kRecordCopy)) continue;
    // The return value is not needed: connect leaves its outcome in the listener's request, and
    // finish must run after failures too because it writes the answer.
    l->connect(copy, kRecordCopy);
    l->finish(copy, kRecordCopy);
    // Written before word 16, both with release order, so a reader that acquires the new result
    // also sees the matching origin. Only invoke changes word 8; for the others the received value
    // goes back.
    store_word_release(record, nq_command_record::kReturnOrigin,
                       load_word(copy, nq_command_record::kReturnOrigin));
    store_word_release(record, nq_command_record::kResult, load_word(copy, nq_command_record::kResult));
    return 1;
  }
  return 0;
}

void smc_listener_list_build() {
  table_init();
  g_chain = nullptr;
  // Linking from the last to the first leaves the chain in table order, and a repeated build sets
  // each link anew.
  for (int i = 4; i >= 0; --i) {
    g_listeners[i].next = g_chain;
    g_chain = &g_listeners[i];
  }
  for (listener* l = g_chain; l; l = l->next) l->init();
  // Stored last, so the queue thread cannot enter a chain that is still being linked.
  smc_listener_list_handle = smc_listener_list_chain;
}

// The handler pointer stays on the chain function, which returns -1 while g_chain is null, so
// records are refused until the next build.
void listeners_reset() {
  while (g_contexts) remove_context(g_contexts);
  g_next_handle = 0;
  g_chain = nullptr;
  for (auto& row : g_table) row = ta_row{};
}

// The pointer leads into g_table, so its text changes with a reset or rebuild. The terminating row
// is out of range and gives nullptr.
const char* ta_table_uuid(unsigned row) { return row < kTaRows ? g_table[row].uuid : nullptr; }

}  // namespace kxgate
