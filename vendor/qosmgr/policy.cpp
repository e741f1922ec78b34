// The policy file and the policy records: unscrambling, base64, the XML
// elements, the "init" policy, the values saved for restores, the /data
// device, the cgroup task files and one power scenario per event.
#define LOG_TAG "qosmgr"

#include <expat.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "cutils/properties.h"
#include "log/log.h"
#include "qosmgr.h"

namespace {

// Copies src into a field of n bytes, cut so that the terminating zero stays.
void copy_field(char* dst, size_t n, const char* src) {
  // With n = 4, "abcdef" is stored as "abc" and the zero. n must be at least 1, or n - 1 wraps
  // around.
  size_t len = strnlen(src, n - 1);
  memcpy(dst, src, len);
  dst[len] = 0;
}

// An attribute copied as text: a missing one is taken as empty.
const char* text_attr(const char** attr, const char* name, const char* el) {
  const char* v = attr_get(attr, name);
  if (!v) {
    ALOGW("%s without %s, taken as empty", el, name);
    return "";
  }
  return v;
}

// A missing attribute and text that isn't a number both give 0, without a log line.
int int_attr(const char** attr, const char* name) {
  const char* v = attr_get(attr, name);
  return v ? atoi(v) : 0;
}

struct Subsys {
  const char* name;
  int bit;
};
const Subsys kSubsys[] = {{"blkio", CG_BLKIO},   {"cpu", CG_CPU},       {"cpuacct", CG_CPUACCT},
                          {"cpuset", CG_CPUSET}, {"device", CG_DEVICE}, {"memory", CG_MEMORY},
                          {"freezer", CG_FREEZER}, {"net_cls", CG_NET_CLS}};

// An unknown name gives 0, which leaves a mask unchanged when it is or-ed in.
int subsys_bit(const char* name) {
  for (const Subsys& s : kSubsys) {
    if (strcmp(name, s.name) == 0) return s.bit;
  }
  return 0;
}

// A word that isn't in the list falls back to weight mode.
int blkio_mode_of(const char* word) {
  if (strcmp(word, "weight") == 0) return BLKIO_WEIGHT;
  if (strcmp(word, "throttle") == 0) return BLKIO_THROTTLE;
  if (strcmp(word, "group") == 0) return BLKIO_GROUP;
  return BLKIO_WEIGHT;
}

// Fills an action from its element; `in_event` tells where it stands.
void fill_action(policy_action* a, const char** attr, bool in_event) {
  // The caller has already linked and counted the action, so one that is refused here stays in the
  // list with type 0. Policy references, fps and cond are accepted only inside an event, cgroup
  // and cgroup_cust only inside a policy.
  const char* type = attr_get(attr, "type");
  if (!type) {
    ALOGW("action without type, taken as empty");
    type = "";
  }
  bool in_policy = !in_event;
  if (strcmp(type, "tuneservice") == 0) {
    a->type = ACTION_TUNESERVICE;
    a->cmd = get_tuneservice_cmd(text_attr(attr, "cmd", "tuneservice"));
    a->value = atoi(text_attr(attr, "value", "tuneservice"));
  } else if (strcmp(type, "policy") == 0) {
    if (in_policy) {
      ALOGW("don't allow policy nested\n");
      // Because policies can't contain policies, the apply and restore code needs to follow a
      // reference only one level deep.
      return;
    }
    a->type = ACTION_POLICY;
    copy_field(a->name, sizeof a->name, text_attr(attr, "value", "policy"));
  } else if (strcmp(type, "file") == 0) {
    a->type = ACTION_FILE;
    copy_field(a->path, sizeof a->path, text_attr(attr, "path", "file"));
    copy_field(a->data, sizeof a->data, text_attr(attr, "value", "file"));
  } else if (strcmp(type, "prop") == 0) {
    a->type = ACTION_PROP;
    copy_field(a->prop, sizeof a->prop, text_attr(attr, "prop", "prop"));
    copy_field(a->prop_value, sizeof a->prop_value, text_attr(attr, "value", "prop"));
  } else if (strcmp(type, "fps") == 0 && in_event) {
    a->type = ACTION_FPS;
    int v = atoi(text_attr(attr, "value", "fps"));
    // Values below 1 become 0, the same value that restore_one sets.
    a->fps = v < 1 ? 0 : v;
  } else if (strcmp(type, "cgroup") == 0 && in_policy) {
    a->type = ACTION_CGROUP;
    copy_field(a->path, sizeof a->path, text_attr(attr, "subsys", "cgroup"));
    copy_field(a->data, sizeof a->data, text_attr(attr, "value", "cgroup"));
  } else if (strcmp(type, "cgroup_cust") == 0 && in_policy) {
    a->type = ACTION_CGROUP_CUST;
    copy_field(a->path, sizeof a->path, text_attr(attr, "name", "cgroup_cust"));
    const char* wl = attr_get(attr, "whitelist");
    a->whitelist = wl && strcmp(wl, "true") == 0;
    a->core = attr_get(attr, "core") != nullptr;  // presence counts, whatever the value
    a->blkio_r = int_attr(attr, "blkio_r");
    a->blkio_w = int_attr(attr, "blkio_w");
    a->cpu = int_attr(attr, "cpu");
    a->memory = int_attr(attr, "memory");
    a->network = int_attr(attr, "network");
    a->freezer = int_attr(attr, "freezer");
    // The lookup receives the action itself, so it comes after the name and the limits are filled
    // in.
    a->uid = get_packet_uid(a);
  } else if (strcmp(type, "cond") == 0 && in_event) {
    a->type = ACTION_COND;
    copy_field(a->path, sizeof a->path, text_attr(attr, "path", "cond"));
    copy_field(a->data, sizeof a->data, text_attr(attr, "value", "cond"));
    const char* c = attr_get(attr, "cond");
    // Anything but "and" or "or", including a missing attribute, becomes COND_NONE. That is enough
    // for the first condition of an event, whose operator isn't used.
    a->op = c && strcmp(c, "and") == 0 ? COND_AND : c && strcmp(c, "or") == 0 ? COND_OR : COND_NONE;
  }
  // Anything else stays an inert action of type 0.
}

// New records are appended at the tail, so during parsing the last event is the one whose actions
// are being read. last_policy relies on the same order.
policy_event* last_event(policy_state* ps) {
  policy_event* e = ps->events;
  while (e && e->next) e = e->next;
  return e;
}

policy_entry* last_policy(policy_state* ps) {
  policy_entry* p = ps->policies;
  while (p && p->next) p = p->next;
  return p;
}

void free_actions(policy_action* a) {
  while (a) {
    // The link is read before the record that holds it is freed.
    policy_action* next = a->next;
    free(a);
    a = next;
  }
}

// These deleters let every early return in policy_parse and parser_config release its resource.
// The buffers come from calloc and so need free, not delete.
struct ParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
struct BufferFree {
  void operator()(char* p) const { free(p); }
};

// For these files the restore value isn't read back; get_org_value_action derives it from the
// range of possible cores.
const char* const kResetPaths[] = {"/proc/pwq/policy/ut_fix_core_num", "/proc/pwq/policy/ut_fix_freq_idx",
                                   "/proc/tunemgr/legacy/tunesrv_core",
                                   "/proc/tunemgr/legacy/tunesrv_freq"};

// The order must follow the CG_FD_ indexes, since open_cgroup_files uses one index for both the
// path and the descriptor.
const char* const kCgroupFiles[CG_FD_COUNT] = {
    "/dev/cpuctl/tasks",          "/dev/cpuctl/qosmgr_fg/tasks",
    "/dev/cpuctl/qosmgr_fg_core/tasks", "/dev/cpuctl/qosmgr_bg/tasks",
    "/dev/cpuctl/qosmgr_top_app/cgroup.procs", "/dev/blkio/tasks",
    "/dev/blkio/qosmgr_fg/tasks", "/dev/blkio/qosmgr_bg/tasks"};

// Configures an event's scenario for one tune-service action.
void config_scenario(int handle, const policy_action* a) {
  // Low bytes 1 to 4 are the cluster commands, with the cluster number in the next byte. 0x103 is
  // passed as command 3, cluster 1, then the value; a code such as 10 is passed whole, followed
  // directly by the value. Unused arguments are -1.
  int code = a->cmd;
  int low = code & 0xFF;
  if (low >= 1 && low <= 4) {
    qosmgr_user_regscn_config(handle, low, (code >> 8) & 0xFF, a->value, -1, -1);
  } else {
    qosmgr_user_regscn_config(handle, code, a->value, -1, -1, -1);
  }
}

}  // namespace

const char* attr_get(const char** attr, const char* name) {
  // Expat passes names and values in turn, ended by a null pointer, hence the step of two.
  for (int i = 0; attr && attr[i]; i += 2) {
    if (strcmp(attr[i], name) == 0) return attr[i + 1];
  }
  return nullptr;
}

// Appends a zeroed record at the tail, so the list keeps the order of the file. The caller uses
// the result without a check, which relies on do_exit not returning. push_action and push_policy
// work the same way.
policy_event* push_event(policy_event** list) {
  auto* e = static_cast<policy_event*>(calloc(1, sizeof(policy_event)));
  if (!e) {
    ALOGE("malloc event error");
    do_exit();
  }
  e->handle = -1;  // no scenario until one is registered
  policy_event** at = list;
  while (*at) at = &(*at)->next;
  *at = e;
  return e;
}

policy_action* push_action(policy_action** list) {
  auto* a = static_cast<policy_action*>(calloc(1, sizeof(policy_action)));
  if (!a) {
    ALOGE("malloc action error");
    do_exit();
  }
  policy_action** at = list;
  while (*at) at = &(*at)->next;
  *at = a;
  return a;
}

policy_entry* push_policy(policy_entry** list) {
  auto* p = static_cast<policy_entry*>(calloc(1, sizeof(policy_entry)));
  if (!p) {
    ALOGE("malloc policy error");
    do_exit();
  }
  policy_entry** at = list;
  while (*at) at = &(*at)->next;
  *at = p;
  return p;
}

// n counts from 0. Running past the end goes to do_exit instead of returning null; get_action and
// get_policy treat it alike.
policy_event* get_event(policy_event* list, int n) {
  for (int i = 0; list && i < n; ++i) list = list->next;
  if (!list) {
    ALOGW("can't get the event, %d\n", n);
    do_exit();
  }
  return list;
}

policy_action* get_action(policy_action* list, int n) {
  for (int i = 0; list && i < n; ++i) list = list->next;
  if (!list) do_exit();
  return list;
}

policy_entry* get_policy(policy_entry* list, int n) {
  for (int i = 0; list && i < n; ++i) list = list->next;
  if (!list) {
    ALOGE("can't get policy\n");
    do_exit();
  }
  return list;
}

// With duplicate names the first policy in the file wins.
policy_entry* find_policy(policy_state* ps, const char* name) {
  for (policy_entry* p = ps->policies; p; p = p->next) {
    if (strcmp(p->name, name) == 0) return p;
  }
  return nullptr;
}

// Cluster 1 commands are the cluster 0 codes plus 0x100, the layout that config_scenario takes
// apart. An unknown name gives -1.
int get_tuneservice_cmd(const char* name) {
  static const struct {
    const char* name;
    int code;
  } kCmds[] = {
      {"SET_CLUSTER_0_CPU_CORE_MIN", 1},         {"SET_CLUSTER_0_CPU_CORE_MAX", 2},
      {"SET_CLUSTER_0_CPU_CORE_FREQ_MIN", 3},    {"SET_CLUSTER_0_CPU_CORE_FREQ_MAX", 4},
      {"SET_CLUSTER_1_CPU_CORE_MIN", 0x101},     {"SET_CLUSTER_1_CPU_CORE_MAX", 0x102},
      {"SET_CLUSTER_1_CPU_CORE_FREQ_MIN", 0x103}, {"SET_CLUSTER_1_CPU_CORE_FREQ_MAX", 0x104},
      {"SET_GPU_FREQ_MIN", 6},                   {"SET_GPU_FREQ_MAX", 7},
      {"SET_VCORE_MIN", 10},                     {"SET_SCREEN_OFF_STATE", 11},
  };
  for (const auto& c : kCmds) {
    if (strcmp(name, c.name) == 0) return c.code;
  }
  return -1;
}

void startElement(void* data, const char* el, const char** attr) {
  auto* ps = static_cast<policy_state*>(data);
  if (strcmp(el, "policy") == 0) {
    // While parsing, mask only tells where actions belong: 1 for the last policy, 2 for the last
    // event. apply_init clears it before it takes on its later meaning of cgroup bits.
    ps->mask = 1;
    policy_entry* p = push_policy(&ps->policies);
    ps->policy_count++;
    copy_field(p->name, sizeof p->name, text_attr(attr, "name", "policy"));
  } else if (strcmp(el, "event") == 0) {
    ps->mask = 2;
    policy_event* e = push_event(&ps->events);
    ps->event_count++;
    const char* type = attr_get(attr, "type");
    if (type && strcmp(type, "activity") == 0) {
      e->kind = EVENT_ACTIVITY;
      copy_field(e->path, sizeof e->path, AMS_ACTIVITY);
      copy_field(e->value, sizeof e->value, text_attr(attr, "value", "event"));
    } else if (type && strcmp(type, "sys") == 0) {
      e->kind = EVENT_SYS;
      copy_field(e->path, sizeof e->path, text_attr(attr, "path", "event"));
      copy_field(e->value, sizeof e->value, text_attr(attr, "value", "event"));
    } else {
      // The mask is already 2, so actions inside this element are still attached to the empty
      // event.
      return;  // an empty event of kind 0
    }
    const char* cond = attr_get(attr, "cond");
    e->condition = cond && strcmp(cond, "enable") == 0;
  } else if (strcmp(el, "action") == 0) {
    // A mask of 1 or 2 is set together with a push, so the last record exists here. An action
    // before any policy or event finds 0 and is ignored.
    if (ps->mask == 1) {
      policy_entry* p = last_policy(ps);
      policy_action* a = push_action(&p->actions);
      p->action_count++;
      fill_action(a, attr, false);
    } else if (ps->mask == 2) {
      policy_event* e = last_event(ps);
      policy_action* a = push_action(&e->actions);
      e->action_count++;
      fill_action(a, attr, true);
    }
  }
}

// Nothing needs closing, because the next policy or event element sets the mask anew.
void endElement(void*, const char*) {}

// --- base64 -----------------------------------------------------------------

namespace {

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes one group of four characters; the number of bytes written (0 to
// 3), or -1 for a group that is not base64.
int decode_4(const char in[4], char* out) {
  // Four characters carry 6 bits each, giving three bytes. For "TWE=" the values are 19, 22 and 4:
  // the first byte is 76 | 1 = 77 and the second 96 | 1 = 97, which is "Ma", and the padding makes
  // the result 2.
  int a = b64_value(static_cast<unsigned char>(in[0]));
  int b = b64_value(static_cast<unsigned char>(in[1]));
  if (a < 0 || b < 0) return -1;
  out[0] = static_cast<char>((a << 2) | (b >> 4));
  // A "=" in third place is valid only with another one after it.
  if (in[2] == '=') return in[3] == '=' ? 1 : -1;
  int c = b64_value(static_cast<unsigned char>(in[2]));
  if (c < 0) return -1;
  out[1] = static_cast<char>(((b & 0xF) << 4) | (c >> 2));
  if (in[3] == '=') return 2;
  int d = b64_value(static_cast<unsigned char>(in[3]));
  if (d < 0) return -1;
  out[2] = static_cast<char>(((c & 0x3) << 6) | d);
  return 3;
}

}  // namespace

// i counts the characters held from an unfinished group. It carries over between calls, so it must
// be zeroed before the first one.
void base64_decode_ctx_init(base64_decode_context* ctx) { ctx->i = 0; }

// Decodes as far as the text is base64: line feeds are skipped (a group may
// be split by one); decoding stops at the first other byte or after padding.
// *outlen is the room on entry and the bytes written on return; false when
// decoding stopped early.
bool base64_decode_ctx(base64_decode_context* ctx, const char* in, size_t inlen, char* out,
                       size_t* outlen) {
  size_t room = *outlen;
  size_t written = 0;
  bool ok = true;
  for (size_t i = 0; i < inlen; ++i) {
    char c = in[i];
    if (c == '\n') continue;
    // "=" is let through here; decode_4 decides whether it stands in a valid place.
    if (c != '=' && b64_value(static_cast<unsigned char>(c)) < 0) {
      ok = false;
      break;
    }
    ctx->buf[ctx->i++] = c;
    if (ctx->i < 4) continue;
    ctx->i = 0;
    char group[3];
    int n = decode_4(ctx->buf, group);
    // A group that doesn't fit is dropped whole, so out never receives part of one.
    if (n < 0 || written + size_t(n) > room) {
      ok = false;
      break;
    }
    memcpy(out + written, group, size_t(n));
    written += size_t(n);
    if (n < 3) break;  // padding ends the text
  }
  *outlen = written;
  // Characters of an incomplete last group remain in ctx and don't make the result false.
  return ok;
}

// --- loading ------------------------------------------------------------------

int policy_parse(policy_state* ps, const char* xml, size_t len) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) {
    ALOGE("malloc config failed");
    return -1;
  }
  XML_SetUserData(parser.get(), ps);
  XML_SetElementHandler(parser.get(), startElement, endElement);
  // The final 1 marks this as the whole document, so empty or cut-off text is an error. Elements
  // read before the error are already in ps, and the caller must not go on with them.
  if (XML_Parse(parser.get(), xml, int(len), 1) == XML_STATUS_ERROR) {
    ALOGE("Parsing config error: %s\n", XML_ErrorString(XML_GetErrorCode(parser.get())));
    return -1;
  }
  return 0;
}

void get_org_value_action(policy_action* actions) {
  char possible[10] = {};
  const char* reset = nullptr;
  // Nine characters and the zero are enough for the two accepted texts. "0-3" gives one -1 and
  // "0-7" gives two; for any other range reset stays null and the reset files get no restore
  // value.
  if (read_file_string("/sys/devices/system/cpu/possible", possible, sizeof possible) == 0) {
    size_t n = strlen(possible);
    if (n > 0 && possible[n - 1] == '\n') possible[n - 1] = 0;  // the kernel ends the text with one
    if (strcmp(possible, "0-3") == 0) {
      reset = "-1";
    } else if (strcmp(possible, "0-7") == 0) {
      reset = "-1 -1";
    } else {
      ALOGE("%s is wrong number", possible);
      ALOGE("wrong core : %d", -1);
    }
  } else {
    ALOGE("wrong core : %d", -1);
  }
  for (policy_action* a = actions; a; a = a->next) {
    if (a->type == ACTION_FILE) {
      bool is_reset = false;
      for (const char* p : kResetPaths) is_reset = is_reset || strcmp(a->path, p) == 0;
      if (is_reset) {
        if (reset) copy_field(a->org, sizeof a->org, reset);
      } else {
        read_file_string(a->path, a->org, sizeof a->org);
      }
    } else if (a->type == ACTION_PROP) {
      // An unset property is saved as empty, so a restore sets it to the empty string.
      property_get(a->prop, a->prop_org, "");
    }
  }
}

namespace {

// "/data" in the mount table: its device's numbers; false when missing, and
// then both numbers are -1, so the throttle writes that need them are skipped.
bool find_data_device(policy_state* ps) {
  ps->data_major = -1;
  ps->data_minor = -1;
  int fd = open("/proc/mounts", O_RDONLY);
  if (fd < 0) {
    ALOGE("open /proc/mounts fail, errno:%d\n", errno);
    return false;
  }
  std::string text;
  char buf[4096];
  // The mount table can arrive in several pieces; it is collected whole first, so that no line is
  // split at a buffer edge.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    char dev[256], mnt[256];
    // The widths of 255 leave room for the zero in the 256-byte buffers. The first field is the
    // device, the second the mount point.
    if (sscanf(line.c_str(), "%255s %255s", dev, mnt) != 2 || strcmp(mnt, "/data") != 0) continue;
    struct stat st;
    if (stat(dev, &st) != 0) {
      ALOGE("stat %s fail, errno:%d", dev, errno);
      return false;
    }
    // st_rdev is the number of the device the node stands for; st_dev would name the file system
    // that holds the node.
    ps->data_major = int(major(st.st_rdev));
    ps->data_minor = int(minor(st.st_rdev));
    ALOGD("/data->%d:%d\n", ps->data_major, ps->data_minor);
    return true;
  }
  ALOGE("no /data in /proc/mounts: block-I/O limits of its device are not written");
  return false;
}

void open_cgroup_files(policy_state* ps) {
  for (int i = CG_FD_CPU; i <= CG_FD_CPU_TOP; ++i) {
    ps->cg_fds[i] = open(kCgroupFiles[i], O_RDWR);
    if (ps->cg_fds[i] < 0) {
      ALOGE("open %s fail, errno:%d", kCgroupFiles[i], errno);
      // A cpu file that fails gives up both groups: everything opened so far is closed and the
      // blkio files aren't tried. The loop relies on unopened entries being -1, which
      // parser_config sets beforehand.
      for (int& fd : ps->cg_fds) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
      return;
    }
  }
  for (int i = CG_FD_BLKIO; i <= CG_FD_BLKIO_BG; ++i) {
    ps->cg_fds[i] = open(kCgroupFiles[i], O_RDWR);
    if (ps->cg_fds[i] < 0) {
      ALOGE("open %s fail, errno:%d", kCgroupFiles[i], errno);
      // A blkio failure closes only the blkio files; the cpu descriptors stay usable. Each group
      // is therefore either complete or all -1.
      for (int j = CG_FD_BLKIO; j <= CG_FD_BLKIO_BG; ++j) {
        if (ps->cg_fds[j] >= 0) close(ps->cg_fds[j]);
        ps->cg_fds[j] = -1;
      }
      return;
    }
  }
}

void apply_init(policy_state* ps) {
  // Drops the parser's 1 or 2 even when there is no "init" policy; otherwise it would be read as
  // cgroup bits.
  ps->mask = 0;
  policy_entry* init = find_policy(ps, "init");
  if (!init) return;
  policy_action* builtin = nullptr;
  for (policy_action* a = init->actions; a; a = a->next) {
    if (a->type == ACTION_FILE) {
      write_file(a->path, a->data, strlen(a->data));
      ALOGD("INIT: UPDATE %s, %s\n", a->path, a->data);
    } else if (a->type == ACTION_PROP) {
      property_set(a->prop, a->prop_value);
      ALOGD("INIT: UPDATE %s, %s\n", a->prop, a->prop_value);
    } else if (a->type == ACTION_CGROUP) {
      // The first cgroup action creates the built-in event; later ones only add their bits to it.
      // Two actions for blkio and cpu thus leave one event with mask CG_BLKIO | CG_CPU.
      if (!builtin) {
        const char* notify_paths[] = {AMS_FOREGROUND, AMS_USAGE, AMS_IME};
        policy_event* e = push_event(&ps->events);
        ps->event_count++;
        e->kind = EVENT_SYS;
        e->handle = -1;
        copy_field(e->path, sizeof e->path, AMS_PROCESS);
        copy_field(e->value, sizeof e->value, "-1,-1");
        builtin = push_action(&e->actions);
        e->action_count++;
        builtin->type = ACTION_CGROUP;
        copy_field(builtin->path, sizeof builtin->path, "cgroup");
        copy_field(builtin->data, sizeof builtin->data, "cgroup");
        // These events exist so that monitor_setup opens and watches the three files. Once the
        // mask is nonzero, monitor_handle sends their changes to the cgroup code instead of
        // comparing "notify".
        for (const char* p : notify_paths) {
          policy_event* n = push_event(&ps->events);
          ps->event_count++;
          n->kind = EVENT_SYS;
          n->handle = -1;
          copy_field(n->path, sizeof n->path, p);
          copy_field(n->value, sizeof n->value, "notify");
        }
      }
      int bit = subsys_bit(a->path);
      // The value is read as a mode word only for blkio; the other subsystems add no mode.
      int mode = bit == CG_BLKIO ? blkio_mode_of(a->data) : 0;
      builtin->mask |= bit;
      builtin->blkio_modes |= mode;
      ps->mask |= bit;
      ps->blkio_mode |= mode;
    }
  }
}

}  // namespace

// Returns -1 when the file can't be opened, read or buffered, while bad XML or an unknown policy
// name goes to do_exit. The worker threads must start after it, since they use the lists and
// handles built here.
int parser_config(const char* path, policy_state* ps) {
  char booted[PROPERTY_VALUE_MAX];
  // The wait comes before the lock is taken, so the signal thread can still get the lock and end
  // the process during a long boot.
  for (;;) {
    property_get("sys.boot_completed", booted, "0");
    if (strcmp(booted, "1") == 0) break;
    ALOGD("wait for service ready");
    sleep(5);
  }
  ALOGD("service ready");

  PolicyGuard guard;
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    ALOGE("can't open the config:%s", path);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ALOGE("can't stat the config:%s", path);
    close(fd);
    return -1;
  }
  size_t size = size_t(st.st_size);
  // One byte more, so that an empty file still has a buffer and reaches the
  // XML parser (which refuses it).
  std::unique_ptr<char, BufferFree> raw(static_cast<char*>(calloc(1, size + 1)));
  if (!raw) {
    ALOGE("malloc config failed");
    close(fd);
    return -1;
  }
  size_t got = 0;
  // read may return less than asked for, so it is repeated; a file that ends before the size from
  // fstat is refused below.
  while (got < size) {
    ssize_t n = read(fd, raw.get() + got, size - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  if (got != size) {
    ALOGE("can't read the config:%s", path);
    return -1;
  }
  // Undoes a fixed offset on each byte; the conversion back to char makes values below zero wrap
  // around.
  for (size_t i = 0; i < size; ++i) raw.get()[i] = char(uint8_t(raw.get()[i]) - QOSMGR_DB_SCRAMBLE);
  std::unique_ptr<char, BufferFree> xml(static_cast<char*>(calloc(1, size + 1)));
  if (!xml) {
    ALOGE("malloc config failed");
    return -1;
  }
  base64_decode_context ctx;
  base64_decode_ctx_init(&ctx);
  // Base64 turns four characters into three bytes, so a buffer of the input's size is large
  // enough. The extra byte from calloc keeps the text terminated.
  size_t xml_len = size;
  // The result isn't used: whatever was decoded goes to the XML parser, which reports an
  // incomplete document.
  base64_decode_ctx(&ctx, raw.get(), size, xml.get(), &xml_len);

  // Nothing is written, set or registered before the whole file parsed.
  memset(ps, 0, offsetof(policy_state, cg_fds));
  // The memset stops before cg_fds because 0 is a valid descriptor; unopened entries must be -1.
  for (int& c : ps->cg_fds) c = -1;
  memset(ps->acct_path, 0, sizeof ps->acct_path);
  if (policy_parse(ps, xml.get(), xml_len) != 0) do_exit();

  // The memory cgroup directory is chosen only if its tasks file can be written, otherwise /acct
  // is used.
  if (access("/dev/memcg/apps", F_OK) == 0 && access("/dev/memcg/apps/tasks", W_OK) == 0) {
    copy_field(ps->acct_path, sizeof ps->acct_path, "/dev/memcg/apps");
  } else {
    copy_field(ps->acct_path, sizeof ps->acct_path, "/acct");
  }
  ALOGD("ACCT PATH:%s", ps->acct_path);

  // Runs before the original values are read, so a later restore returns to the settings of "init"
  // and not to those from before the daemon started. It also adds events, which the loops below
  // must see.
  apply_init(ps);
  for (policy_event* e = ps->events; e; e = e->next) get_org_value_action(e->actions);
  policy_entry* init = find_policy(ps, "init");
  for (policy_entry* p = ps->policies; p; p = p->next) {
    // The name test also leaves out further policies called "init", of which find_policy returns
    // only the first.
    if (p != init && strcmp(p->name, "init") != 0) get_org_value_action(p->actions);
  }
  find_data_device(ps);
  open_cgroup_files(ps);

  for (policy_event* e = ps->events; e; e = e->next) {
    // Each event gets its own scenario, including those apply_init added. The handle has to exist
    // before config_scenario can use it.
    e->handle = qosmgr_user_regscn();
    for (policy_action* a = e->actions; a; a = a->next) {
      if (a->type == ACTION_TUNESERVICE) {
        config_scenario(e->handle, a);
      } else if (a->type == ACTION_POLICY) {
        policy_entry* p = find_policy(ps, a->name);
        if (!p || !p->actions) {
          ALOGE("Not found the match policy");
          // A reference to a missing or empty policy stops the load here, before any event can be
          // applied.
          do_exit();
        }
        for (policy_action* pa = p->actions; pa; pa = pa->next) {
          // A policy's commands are configured under the event's handle, so several events can
          // share one policy and still be switched on and off separately.
          if (pa->type == ACTION_TUNESERVICE) config_scenario(e->handle, pa);
        }
      }
    }
  }

  for (policy_entry* p = ps->policies; p; p = p->next) {
    ALOGD("Policy:%s\n", p->name);
    dump_action(p->actions);
  }
  for (policy_event* e = ps->events; e; e = e->next) {
    if (e->kind == EVENT_ACTIVITY) {
      ALOGD("Event(activity):handle=%d, %s, condition:%d\n", e->handle, e->value, e->condition);
    } else {
      ALOGD("Event(sys):handle=%d, %s, value:%s, condition:%d\n", e->handle, e->path, e->value,
            e->condition);
    }
    dump_action(e->actions);
  }
  ALOGD("ps state:%d", ps->mask);

  char state[PROPERTY_VALUE_MAX];
  property_get("sys.qosmgr.state", state, "");
  // The property outlives the process but not a reboot, so "running" at this point means the
  // daemon was restarted within the same boot. It has to be read before it is set below.
  if (ps->mask != 0 && strcmp(state, "running") == 0) {
    ALOGD("restart!!!");
    restore_process(ps);
  }
  property_set("sys.qosmgr.state", "running");
  return 0;
}

void dump_action(policy_action* actions) {
  for (policy_action* a = actions; a; a = a->next) {
    switch (a->type) {
      case ACTION_TUNESERVICE:
        // Only the low byte is logged, as a signed number: 0x103 shows as 3 and an unknown command
        // as -1.
        ALOGD("\tAction(Ser)->cmd:%d, value:%d\n", int(int8_t(a->cmd & 0xFF)), a->value);
        break;
      case ACTION_POLICY: ALOGD("\tAction(Policy)->name:%s\n", a->name); break;
      case ACTION_FILE: ALOGD("\tAction(File)->path:%s, value:%s\n", a->path, a->data); break;
      case ACTION_PROP: ALOGD("\tAction(Prop)->prop:%s, value:%s\n", a->prop, a->prop_value); break;
      case ACTION_FPS: ALOGD("\tAction(FPS)->value:%d\n", a->fps); break;
      case ACTION_CGROUP:
        ALOGD("\tAction(CGroup)->subsys:%s, value:%s, val:%d, mask=0x%x\n", a->path, a->data,
              a->blkio_modes, unsigned(a->mask));
        break;
      case ACTION_COND: ALOGD("\tAction(COND)->path:%s, value:%s, cond:%d\n", a->path, a->data, a->op); break;
      default: break;
    }
  }
}

// The caller must hold the policy lock, as the workers walk the same lists. ps itself isn't freed,
// and the cleared pointers let a second call find nothing left to release.
void free_ps(policy_state* ps) {
  for (policy_event* e = ps->events; e;) {
    policy_event* next = e->next;
    // The scenario is unregistered while its handle can still be read from the event; -1 means
    // none was registered.
    if (e->handle != -1) qosmgr_user_unregscn(e->handle);
    free_actions(e->actions);
    free(e);
    e = next;
  }
  ps->events = nullptr;
  ps->event_count = 0;
  for (policy_entry* p = ps->policies; p;) {
    policy_entry* next = p->next;
    free_actions(p->actions);
    free(p);
    p = next;
  }
  ps->policies = nullptr;
  ps->policy_count = 0;
  for (uid_mgr* u = ps->uids; u;) {
    uid_mgr* next = u->next;
    ALOGD("free uid:%d", u->uid);
    free(u);
    u = next;
  }
  ps->uids = nullptr;
  ps->uid_count = 0;
  for (monitor_cache* c = ps->caches; c;) {
    monitor_cache* next = c->next;
    if (c->fd >= 0) close(c->fd);
    free(c);
    c = next;
  }
  ps->caches = nullptr;
  for (int& fd : ps->cg_fds) {
    if (fd >= 0) close(fd);
    // Resetting to -1 keeps a second call from closing a number that may by then belong to another
    // file.
    fd = -1;
  }
}
