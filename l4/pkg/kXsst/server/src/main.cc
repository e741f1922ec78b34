// Storage server start-up: the partition file, one administration gate per
// partition, the secure monitor's root-of-trust block and RPMB mode, the
// announcement and the server loop.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "kx_msg.h"
#include "mmc_drv.h"
#include "ree_vm.h"
#include "sst_log.h"
#include "sst_server.h"

// Holds the server's shared state, fills it at start-up and then answers requests one at a time.
// kxsst_main parses the partition file, binds an administration object to each partition's gate,
// fetches the root of trust and RPMB mode from the monitor, announces itself and enters
// server_loop, which does not return. The loop turns a message's label into one of the objects in
// g_admin_server or g_sst_server and calls its dispatch. Record index, pipe id and position in
// these tables are the same number throughout. sst_static_init must have run before the entry, and
// may run again for a later start in the same process.
sst_partition g_partition_info[SST_MAX_PARTITIONS];
int g_partition_nbr = 0;
int g_rpmb_pipe_id_start = 0;
cap_name* g_cap_name_list = nullptr;
admin_server g_admin_server[SST_MAX_PARTITIONS];
sst_server g_sst_server[SST_MAX_PARTITIONS];
l4_cap_idx_t g_sst_ds[SST_MAX_PARTITIONS];
uint32_t g_rpmb_mode = 0;
int g_rpmb_fd = -1;
bool g_rpmb_init = false;
uint32_t g_rpmb_counter = 0;
uint32_t g_rpmb_max_wr_size = 0;
uint8_t g_rpmb_key[32];
uint8_t g_root_of_trust[48];
l4_cap_idx_t g_sst_vm = L4_INVALID_CAP;

namespace {

constexpr const char kVersion[] = "V1.0.0.10";
constexpr size_t kLineRoom = 255;
constexpr unsigned kFields = 7;

// Lenient number: optional sign, leading digits of `base` (hexadecimal may
// start with 0x), trailing text ignored; a signed 32-bit conversion, so
// values beyond it saturate.
int32_t lenient_number(const char* s, int base) {
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  // The prefix is skipped only when a hexadecimal digit follows; "0x" alone is read as the digit 0
  // with trailing text.
  if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit(uint8_t(s[2]))) s += 2;
  int64_t v = 0;
  for (;; ++s) {
    int d;
    if (*s >= '0' && *s <= '9')
      d = *s - '0';
    else if (base == 16 && *s >= 'a' && *s <= 'f')
      d = *s - 'a' + 10;
    else if (base == 16 && *s >= 'A' && *s <= 'F')
      d = *s - 'A' + 10;
    else
      break;
    // Digits are still consumed once v has passed the 32-bit range, but no longer added, so a long
    // number cannot overflow the 64-bit v. Hexadecimal "80000000" ends as 0x7FFFFFFF after the
    // clamp below.
    if (v <= 0x80000000ll) v = v * base + d;
  }
  if (neg) v = -v;
  if (v > 0x7FFFFFFFll) v = 0x7FFFFFFFll;
  if (v < -0x80000000ll) v = -0x80000000ll;
  return int32_t(v);
}

// Sign-extends, so a negative number in the file becomes a very large unsigned one: -1 gives
// 0xFFFFFFFFFFFFFFFF.
uint64_t widened(int32_t v) { return uint64_t(int64_t(v)); }

// Splits at blanks and tabs; up to `max` fields.
unsigned split_fields(char* line, char** fields, unsigned max) {
  // The fields are pointers into line, which is cut up in place, so they last only as long as the
  // caller's buffer. Whatever follows the last wanted field is ignored.
  unsigned n = 0;
  char* p = line;
  while (n < max) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    fields[n++] = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (*p) *p++ = 0;
  }
  return n;
}

uint8_t level_of(const char* t) {
  if (!strcmp(t, "rpmb")) return SST_PRIORITY_LEVEL_1;
  if (!strcmp(t, "vfs")) return SST_PRIORITY_LEVEL_2;
  return SST_LEVEL_OTHER;
}

uint8_t flag_of(const char* t) {
  if (!strcmp(t, "ro")) return SST_FLAG_RO;
  if (!strcmp(t, "rw")) return SST_FLAG_RW;
  return SST_FLAG_OTHER;
}

// Fills record `index` from one line; false (after the field's message) when
// a field is missing or not acceptable.
bool parse_record(char* line, int index) {
  char* f[kFields] = {};
  unsigned n = split_fields(line, f, kFields);
  sst_partition& r = g_partition_info[index];
  // Clears the slot first, so a line that fails half-way leaves valid at 0.
  memset(&r, 0, sizeof r);
  // A name longer than the record holds would reach another partition's
  // gate or cut into the record: it ends parsing like a missing name.
  if (n < 1 || strlen(f[0]) > sizeof r.partition_name - 1) {
    SST_LOGE("Error parsing name\n\n");
    return false;
  }
  memcpy(r.partition_name, f[0], strlen(f[0]) + 1);
  if (n < 2) {
    SST_LOGE("Error parsing sst_level\n\n");
    return false;
  }
  r.sst_level = level_of(f[1]);
  // Records are looked up by pipe id as their index: a pipe id that is not
  // the record's position would let one client reach another's partition.
  int32_t pipe = n >= 3 ? lenient_number(f[2], 10) : -1;
  if (n < 3 || pipe != index) {
    SST_LOGE("Error parsing pipeid\n\n");
    return false;
  }
  r.pipeid = uint8_t(pipe);
  if (n < 4) {
    SST_LOGE("Error parsing blocksize\n\n");
    return false;
  }
  // Block size, start and size are read as hexadecimal with or without 0x, unlike the decimal pipe
  // id: "100" is 256 here.
  r.blocksize = uint32_t(lenient_number(f[3], 16));
  if (n < 5) {
    SST_LOGE("Error parsing start address\n\n");
    return false;
  }
  r.start = widened(lenient_number(f[4], 16));
  if (n < 6) {
    SST_LOGE("Error parsing size\n\n");
    return false;
  }
  r.size = widened(lenient_number(f[5], 16));
  if (n < 7) {
    SST_LOGE("Error parsing flag\n\n");
    return false;
  }
  r.flag = flag_of(f[6]);
  // The size counts blocks. With size 0x80 and block size 0x100 the partition has 0x8000 bytes;
  // the product is formed in 64 bits.
  r.byte_size = r.size * uint64_t(r.blocksize);
  r.valid = 1;
  return true;
}

}  // namespace

int parse_partition_file() {
  g_partition_nbr = 0;
  FILE* f = fopen(SST_PARTITION_FILE, "r");
  if (!f) {
    SST_LOGE("<!ERROR!> open %s failed.\n", SST_PARTITION_FILE);
    return 0;
  }
  long pos = 0;
  while (g_partition_nbr < int(SST_MAX_PARTITIONS)) {
    char buf[kLineRoom + 1];
    memset(buf, 0, sizeof buf);
    // Each turn reads a full buffer from the start of the next line, so the surplus behind the
    // newline is simply read again. For "a\nb" the newline is at index 1 and the next turn starts
    // at offset 2.
    if (fseek(f, pos, SEEK_SET) != 0) break;
    size_t got = fread(buf, 1, kLineRoom, f);
    if (got == 0) break;
    char* nl = static_cast<char*>(memchr(buf, '\n', got));
    bool last = false;
    if (!nl) {
      // No newline and no end of file means a line that does not fit in 255 bytes; parsing stops
      // there rather than treating a piece of it as a record.
      if (!feof(f)) break;
      last = true;
    } else {
      *nl = 0;
      pos += long(nl - buf) + 1;
    }
    char* line = buf;
    while (isspace(uint8_t(*line))) ++line;
    if (*line && *line != '#') {
      // The first bad line ends the file, but the records before it remain in use. Blank and
      // comment lines do not advance the index that the pipe id has to equal.
      if (!parse_record(line, g_partition_nbr)) break;
      ++g_partition_nbr;
    }
    if (last) break;
  }
  fclose(f);
  return g_partition_nbr;
}

cap_name* sst_find_node_by_label(uintptr_t label) {
  // In L4Re the two lowest bits of a received label carry the sender's rights on the gate, so they
  // are removed before comparing with an object's address.
  uintptr_t want = label & ~uintptr_t{3};
  for (cap_name* n = g_cap_name_list; n; n = n->next)
    if (n->pipe_state != SST_PIPE_CLOSED && n->sst_label == want) return n;
  return nullptr;
}

// Unlike the search by label this also finds closed partitions, which open depends on.
cap_name* sst_find_node_by_admin(const admin_server* admin) {
  for (cap_name* n = g_cap_name_list; n; n = n->next)
    if (n->admin == admin) return n;
  return nullptr;
}

namespace {

// The object a label names: one of the server's own objects, else null.
L4::Server_object* object_of(uintptr_t label) {
  // The label is compared with known addresses and never used as a pointer itself, so an
  // unexpected value yields null instead of a stray access.
  uintptr_t p = label & ~uintptr_t{3};
  for (unsigned i = 0; i < SST_MAX_PARTITIONS; ++i) {
    if (p == reinterpret_cast<uintptr_t>(&g_admin_server[i])) return &g_admin_server[i];
    if (p == reinterpret_cast<uintptr_t>(&g_sst_server[i])) return &g_sst_server[i];
  }
  return nullptr;
}

[[noreturn]] void server_loop() {
  uintptr_t label = 0;
  l4_msgtag_t tag = l4_ipc_wait(&label, L4_IPC_NEVER);
  for (;;) {
    // This also catches a failed reply from the combined call below: there is no request to handle
    // then, so the loop just waits again.
    if (l4_msgtag_has_error(tag)) {
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    kx::IpcFrame frame(l4_utcb_mr(), tag);
    L4::Server_object* obj = object_of(label);
    long r = obj ? obj->dispatch(label, frame) : -2;
    // No dispatch has run to clear the frame, so it is done here; otherwise the request's words
    // could be taken for a reply.
    if (!obj) frame.reset_reply();
    // The dispatch asked for no reply at all, so the loop waits without answering the caller.
    if (r == -1000) {
      tag = l4_ipc_wait(&label, L4_IPC_NEVER);
      continue;
    }
    // The zero send timeout drops the reply if the client is not ready for it, so one client
    // cannot hold up the others.
    tag = l4_ipc_reply_and_wait(frame.reply_tag(r), &label, L4_IPC_SEND_TIMEOUT_0);
  }
}

}  // namespace

#define SST_MAIN_LOGI(fmt, ...) SST_LOG_AT("main", 3, "[I]", fmt, ##__VA_ARGS__)
#define SST_MAIN_LOGD(fmt, ...) SST_LOG_AT("main", 2, "[D]", fmt, ##__VA_ARGS__)
#define SST_MAIN_LOGE(fmt, ...) SST_LOG_AT("main", 5, "[E]", fmt, ##__VA_ARGS__)

extern "C" int kxsst_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  SST_MAIN_LOGI("quorvel sst driver %s\n", kVersion);

  for (admin_server& a : g_admin_server) a.set_obj_cap(L4_INVALID_CAP);
  memset(g_partition_info, 0, sizeof g_partition_info);

  if (parse_partition_file() <= 0) {
    SST_MAIN_LOGE("SST Server parse g_partition_info file failed.\n");
    return -2;
  }
  // Stays at the number of partitions, one past the last index, when there is no RPMB partition.
  g_rpmb_pipe_id_start = g_partition_nbr;
  for (int i = 0; i < g_partition_nbr; ++i) {
    if (g_partition_info[i].sst_level == SST_PRIORITY_LEVEL_1) {
      g_rpmb_pipe_id_start = i;
      break;
    }
  }
  SST_MAIN_LOGI("g_partition_nbr=%d, g_rpmb_pipe_id_start=%d\n\n", g_partition_nbr,
                g_rpmb_pipe_id_start);
  for (int i = 0; i < g_partition_nbr; ++i) {
    const sst_partition& r = g_partition_info[i];
    if (!r.valid) continue;
    SST_MAIN_LOGD("g_partition_info[%d] = %s, 0x%x %d 0x%lx 0x%llx 0x%llx 0x%llx 0x%x\n\n", i,
                  r.partition_name, r.sst_level, r.pipeid, (unsigned long)r.blocksize,
                  (unsigned long long)r.start, (unsigned long long)r.size,
                  (unsigned long long)r.byte_size, r.flag);
  }

  for (int i = 0; i < g_partition_nbr; ++i) {
    cap_name* node = new (std::nothrow) cap_name{};
    if (!node) {
      SST_MAIN_LOGE("malloc cap_name failed!!\n");
      return -2;
    }
    // The gate is looked up by the partition's own name, and one missing gate ends the start-up.
    // Nodes linked so far are released by free_nodes.
    l4_cap_idx_t gate = l4re_env_get_cap(g_partition_info[i].partition_name);
    if (l4_is_invalid_cap(gate)) {
      SST_MAIN_LOGE("Could not register my service, \t\t\t\t\tis there a 'sst_server[%d]' in the caps table? \n", i);
      delete node;
      return -2;
    }
    hhci::bind_gate(&g_admin_server[i], gate);
    node->partition = &g_partition_info[i];
    node->admin = &g_admin_server[i];
    node->pipe_state = SST_PIPE_CLOSED;
    // Nodes are put in front, so partitions 0, 1, 2 are listed as 2, 1, 0. The searches match on
    // one object's address and do not depend on the order.
    node->next = g_cap_name_list;
    if (g_cap_name_list) g_cap_name_list->prev = node;
    g_cap_name_list = node;
  }

  long valid = ree_vm_create(&g_sst_vm);
  if (valid <= 0 || l4_is_invalid_cap(g_sst_vm)) {
    SST_MAIN_LOGE("capability is invalidate! %d\n", int(valid));
    return -1;
  }

  // Each call returns 16 of the 48 bytes in message words 3 to 6. Word w of a call lands at call *
  // 16 + w * 4, so the last word of the third call fills bytes 44 to 47.
  for (unsigned call = 0; call < 3; ++call) {
    int r = t_send_2_vm(g_sst_vm, NWL_SIP_GET_ROOT_OF_TRUST_AARCH32);
    if (r < 0) {
      SST_MAIN_LOGE("send NWL_SIP_GET_ROOT_OF_TRUST_AARCH32. Error:%d\n", r);
      return -13;
    }
    // The reply words are copied out before anything else uses IPC.
    const uint32_t* mr = l4_utcb_mr();
    for (unsigned w = 0; w < 4; ++w) {
      uint32_t v = mr[3 + w];
      memcpy(g_root_of_trust + call * 16 + w * 4, &v, 4);
    }
  }

  int r = t_send_2_vm(g_sst_vm, T_GET_RPMB_MODE);
  if (r != 0) {
    SST_MAIN_LOGE("SST t_send_2_vm Error!\n");
    return r;
  }
  // Taken from the message registers before the log lines below, for the next IPC may overwrite
  // them.
  g_rpmb_mode = l4_utcb_mr()[3];
  if (g_rpmb_mode)
    SST_MAIN_LOGI("SST server rpmb mode is virtual rpmb!!!!\n");
  else
    SST_MAIN_LOGI("SST server rpmb mode is emmc rpmb!!!!\n");

  // The announcement comes last, when gates, root of trust and mode are in place, so whoever waits
  // for it finds a server about to enter its loop.
  uint32_t value = 0;
  r = send_msg_2_reeagent(1, &value);
  if (r != 0) {
    SST_MAIN_LOGE("SST server send message to reeagent fail!!!!\n");
    return r;
  }

  SST_MAIN_LOGD("Start SST server loop. \n");
  server_loop();
}

namespace kxsst {

namespace {

// The partition nodes of an earlier run of the program in this process
// (whose main thread, if any, waits for good).
void free_nodes() {
  while (g_cap_name_list) {
    cap_name* n = g_cap_name_list;
    // The head moves on before the delete, since next cannot be read afterwards.
    g_cap_name_list = n->next;
    delete n;
  }
}

}  // namespace

// Gives a repeated start in one process the same state as a fresh one. Capabilities are set to
// L4_INVALID_CAP explicitly, because the code tests for that value to see whether a pipe or
// dataspace exists.
void sst_static_init() {
  for (unsigned i = 0; i < SST_MAX_PARTITIONS; ++i) {
    g_sst_server[i].set_obj_cap(L4_INVALID_CAP);
    g_admin_server[i].set_obj_cap(L4_INVALID_CAP);
    g_sst_ds[i] = L4_INVALID_CAP;
  }
  // Has to come before the partition count and table are used again: the old nodes point into
  // g_partition_info and would be found by the searches.
  free_nodes();
  memset(g_partition_info, 0, sizeof g_partition_info);
  g_partition_nbr = 0;
  g_rpmb_pipe_id_start = 0;
  g_rpmb_mode = 0;
  g_rpmb_fd = -1;
  g_rpmb_init = false;
  g_rpmb_counter = 0;
  g_rpmb_max_wr_size = 0;
  memset(g_rpmb_key, 0, sizeof g_rpmb_key);
  memset(g_root_of_trust, 0, sizeof g_root_of_trust);
  g_sst_vm = L4_INVALID_CAP;
  rpmb_reset_state();
  hhci::init_pipes();
}

// Also runs after a failed start-up, so it relies on free_nodes accepting an empty or partly built
// list.
void sst_static_exit() {
  for (unsigned i = 0; i < SST_MAX_PARTITIONS; ++i) g_sst_server[i].set_obj_cap(L4_INVALID_CAP);
  free_nodes();
}

l4host::ProgramImage image(const std::vector<std::string>& partition_gates) {
  l4host::ProgramImage img;
  img.name = "kXsst";
  img.entry = kxsst_main;
  img.caps = partition_gates;
  // The message service is needed besides the partitions' gates, whatever partitions there are.
  img.caps.push_back("TZ_msg");
  img.start_hooks = {sst_static_init, mmc_drv_static_init};
  img.exit_hooks = {sst_static_exit};
  return img;
}

}  // namespace kxsst
