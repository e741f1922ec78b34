// Application cgroup and block-I/O control: the controlled uids, their
// per-uid groups, foreground changes moving threads between CPU groups and
// setting block-I/O weight, limits or group; the package list watch.
#define LOG_TAG "qosmgr"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "log/log.h"
#include "qosmgr.h"

namespace {

// A list pass reads at most this many records.
constexpr int kMaxListRecords = 4096;

// The index is a bit position in the policy mask. An index without a root here gives null, which
// cg_create and make_pid_control turn into -1.
const char* cg_root(int index) {
  switch (index) {
    case 0: return "/dev/blkio";
    case 4: return "/sys/fs/cgroup/device";
    case 6: return "/sys/fs/cgroup/freezer";
    case 7: return "/sys/fs/cgroup/netcls";
    default: return nullptr;
  }
}

// The per-uid customisations are actions of the policy entry named "init"; without that entry
// callers behave as if there were none.
policy_entry* init_policy(policy_state* ps) { return find_policy(ps, "init"); }

// The first matching action wins when a uid has several.
policy_action* cust_for_uid(policy_state* ps, int uid) {
  policy_entry* init = init_policy(ps);
  if (!init) return nullptr;
  for (policy_action* a = init->actions; a; a = a->next) {
    if (a->type == ACTION_CGROUP_CUST && a->uid == uid) return a;
  }
  return nullptr;
}

uid_mgr* find_uid(policy_state* ps, int uid) {
  for (uid_mgr* u = ps->uids; u; u = u->next) {
    if (u->uid == uid) return u;
  }
  return nullptr;
}

// A 0 marks an unused slot, as update_app_usage clears the array before filling it.
bool in_core_list(policy_state* ps, int uid) {
  for (int u : ps->core_uids) {
    if (u != 0 && u == uid) return true;
  }
  return false;
}

// Parses up to n comma-separated decimal numbers; a missing one keeps its value.
void parse_numbers(const char* text, int* out[], int n) {
  // "10050,,3" sets the first number to 10050, leaves the second as it was and sets the third to
  // 3.
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    // strtol leaves end at p when it found no digits, which is how an empty field is told from a
    // real 0.
    if (end != p) *out[i] = int(v);
    p = end;
    const char* comma = strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
}

// Reads one record of a list attribute: its text, or false when the read
// failed or handed out nothing (the list is over).
bool read_record(int fd, char* buf, size_t len) {
  // Clearing the buffer and reading one byte less than its size keeps the text terminated.
  memset(buf, 0, len);
  ssize_t n = read(fd, buf, len - 1);
  // Puts the offset back to the start, since the loops expect each read from there to hand out the
  // next record.
  lseek(fd, 0, SEEK_SET);
  return n > 0;
}

// Doubling a limit can pass the 32-bit range: 2000000000 * 2 is 4000000000 and becomes 2147483647.
int32_t clamp_i32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}

void write_text(const char* path, const char* text) {
  write_file(path, text, strlen(text));
}

// Writes every thread id of the process, one write each, to target.
void move_threads(policy_state* ps, int uid, int pid, int target_fd) {
  char path[512];
  snprintf(path, sizeof path, "%s/uid_%d/pid_%d/tasks", ps->acct_path, uid, pid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    ALOGE("open %s fail, errno:%d", path, errno);
    return;
  }
  // The list is collected whole before it is split, because a read may end in the middle of a
  // thread id.
  std::string text;
  char buf[1024];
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
    if (end > pos) {
      // A cgroup tasks file takes one id per write. A thread that has exited since the read makes
      // just its own write fail, and the loop carries on.
      ssize_t w = write(target_fd, text.data() + pos, end - pos);
      (void)w;
    }
    pos = end + 1;
  }
}

// Adds the uid to the end of ps->uids. The core flag is taken once, here, while the limits stay 0
// until cg_make_param sets them.
uid_mgr* register_uid(policy_state* ps, int uid) {
  uid_mgr* um = push_uid(&ps->uids);
  if (!um) return nullptr;
  ps->uid_count++;
  um->uid = uid;
  um->core = is_fg_core(ps, uid);
  return um;
}

// The argument is the listed type plus one: type 5 arrives as 6 and gets 800, type 0 arrives as 1
// and gets 200.
int weight_of(int a) {
  switch (a) {
    case 0: return 400;
    case 1: return 200;
    case 2: case 3: case 4: case 5: return 400;
    case 6: return 800;
    default: return 500;
  }
}

}  // namespace

// Looks through all the uid's actions instead of stopping at the first as cust_for_uid does, so
// the flag counts on whichever one carries it. The list passes leave a whitelisted uid alone.
bool in_whitelist(policy_state* ps, int uid) {
  policy_entry* init = init_policy(ps);
  if (!init) return false;
  for (policy_action* a = init->actions; a; a = a->next) {
    if (a->type == ACTION_CGROUP_CUST && a->uid == uid && a->whitelist == 1) return true;
  }
  return false;
}

bool is_fg_core(policy_state* ps, int uid) {
  policy_entry* init = init_policy(ps);
  if (!init) return false;
  for (policy_action* a = init->actions; a; a = a->next) {
    if (a->type == ACTION_CGROUP_CUST && a->uid == uid && a->core == 1) return true;
  }
  return false;
}

// Appends a zeroed entry that the list holds; the returned pointer is for filling it in. Walking
// the address of each next field lets an empty list work without a special case.
uid_mgr* push_uid(uid_mgr** list) {
  auto* u = static_cast<uid_mgr*>(calloc(1, sizeof(uid_mgr)));
  if (!u) {
    ALOGE("malloc uid_mgr error");
    return nullptr;
  }
  uid_mgr** at = list;
  while (*at) at = &(*at)->next;
  *at = u;
  return u;
}

// Index 6 and uid 10050 make /sys/fs/cgroup/freezer/uid_10050. A directory that already exists
// also counts as an error and gives -1.
int cg_create(uid_mgr* um, int index) {
  const char* root = cg_root(index);
  if (!root) {
    ALOGE("can't create cgroup for uid(%d):%d", index, um->uid);
    return -1;
  }
  char path[256];
  snprintf(path, sizeof path, "%s/uid_%d", root, um->uid);
  if (mkdir(path, 0755) != 0) {
    ALOGE("create cgroup for uid(%d):%d error, errno:%d", index, um->uid, errno);
    return -1;
  }
  ALOGD("Add UID:%d(type:%d), to control\n", um->uid, index);
  return 0;
}

// Writes just the pid, unlike move_threads, which writes each thread id. The result 0 means that
// the index has a root, not that the write succeeded.
int make_pid_control(uid_mgr* um, int pid, int index) {
  const char* root = cg_root(index);
  if (!root) {
    ALOGE("can't add pid(%d):%d to task", index, pid);
    return -1;
  }
  char path[256];
  char text[16];
  snprintf(path, sizeof path, "%s/uid_%d/tasks", root, um->uid);
  snprintf(text, sizeof text, "%d", pid);
  write_text(path, text);
  ALOGD("Add PID:%d(type:%d) to control\n", pid, index);
  return 0;
}

// Index 0, block I/O, is the one with parameters: the limits come from the uid's customisation if
// it has one, else from the default.
void cg_make_param(policy_state* ps, uid_mgr* um, int, int index) {
  if (index != 0) return;
  policy_action* cust = cust_for_uid(ps, um->uid);
  if (cust) {
    um->read_limit = cust->blkio_r;
    um->write_limit = cust->blkio_w;
  } else {
    um->read_limit = DEFAULT_BLKIO_LIMIT;
    um->write_limit = DEFAULT_BLKIO_LIMIT;
  }
  // The base values stay fixed while cg_policy_control changes the limits. It doubles from the
  // base, so repeated records do not double an already doubled limit.
  um->base_read = um->read_limit;
  um->base_write = um->write_limit;
}

// Makes one pass over the process list, registering uids not seen before and putting each listed
// pid into the groups chosen by mask.
int process_monitor(policy_state* ps, int mask) {
  int fd = open(AMS_PROCESS_LIST, O_RDONLY);
  if (fd < 0) {
    ALOGE("open %s error, errno:%d", AMS_PROCESS_LIST, errno);
    return -1;
  }
  // Kept across records: a field missing from one record keeps the value of the record before it.
  int uid = -1, pid = -1;
  char buf[64];
  for (int records = 0; records < kMaxListRecords && read_record(fd, buf, sizeof buf); ++records) {
    int* fields[] = {&uid, &pid};
    parse_numbers(buf, fields, 2);
    // A uid of 0 ends the list; uids up to 9999 belong to the system and are passed over.
    if (uid == 0) break;
    if (uid <= 9999) {
      ALOGD("System AP, uid:%d, pid:%d", uid, pid);
      continue;
    }
    if (in_whitelist(ps, uid)) continue;
    uid_mgr* um = find_uid(ps, uid);
    if (!um) {
      um = register_uid(ps, uid);
      if (!um) continue;
      for (int i = 0; i < 8; ++i) {
        if (!(mask & (1 << i))) continue;
        // Bits 0 and 1 get no directory here. With mask 0x41, bit 0 sets the I/O limits and bit 6
        // creates the freezer group.
        if (i > 1) cg_create(um, i);
        cg_make_param(ps, um, pid, i);
      }
    }
    // Outside the registration branch, so that a further process of a known uid joins the groups
    // too.
    for (int i = 2; i < 8; ++i) {
      if (mask & (1 << i)) make_pid_control(um, pid, i);
    }
  }
  close(fd);
  return 0;
}

// Rebuilds the uid list from the uid_ directories of the accounting tree. It sets entries and
// limits but creates no groups and moves no processes.
int restore_process(policy_state* ps) {
  DIR* dir = opendir(ps->acct_path);
  if (!dir) {
    ALOGE("open dir:%s fail, errno:%d", ps->acct_path, errno);
    return -1;
  }
  while (dirent* d = readdir(dir)) {
    if (strncmp(d->d_name, "uid_", 4) != 0) continue;
    char* end = nullptr;
    long n = strtol(d->d_name + 4, &end, 10);
    // The whole rest of the name must be a number above 9999 that fits an int: "uid_10050" passes,
    // while "uid_", "uid_10050x" and "uid_1000" do not.
    if (end == d->d_name + 4 || *end != 0 || n <= 9999 || n > INT32_MAX) continue;
    int uid = int(n);
    if (in_whitelist(ps, uid) || find_uid(ps, uid)) continue;
    ALOGD("Restore Uid:%d", uid);
    uid_mgr* um = register_uid(ps, uid);
    if (!um) break;
    for (int i = 0; i < 8; ++i) {
      if (ps->mask & (1 << i)) cg_make_param(ps, um, -1, i);
    }
  }
  closedir(dir);
  return 0;
}

// Replaces the core uid list with the one in the attribute, up to 30 entries. The descriptor stays
// open and is rewound for the next update.
void update_app_usage(policy_state* ps, int fd) {
  char buf[256] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  lseek(fd, 0, SEEK_SET);
  if (n < 0) n = 0;
  // Cleared before parsing, so a failed or empty read leaves an empty list, not the old one.
  memset(ps->core_uids, 0, sizeof ps->core_uids);
  int count = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(buf, ", \n", &save); tok && count < 30; tok = strtok_r(nullptr, ", \n", &save)) {
    int uid = atoi(tok);
    // atoi gives 0 for text that is not a number, so such a token is dropped here as well.
    if (uid < 10001 || in_whitelist(ps, uid)) continue;
    ps->core_uids[count++] = uid;
    ALOGD("update uid:%d to core", uid);
  }
}

// Adds the input method's uid as a whitelisted customisation, after which the list passes skip it.
// A number below 10000 is refused with -1.
int update_system_ime(policy_state* ps, int fd) {
  char buf[12] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  lseek(fd, 0, SEEK_SET);
  if (n < 0) n = 0;
  int uid = atoi(buf);
  if (uid < 10000) return -1;
  // Keeps an existing customisation as it is and prevents a second entry when the same uid is
  // reported again.
  if (cust_for_uid(ps, uid)) return 0;
  policy_entry* init = init_policy(ps);
  if (!init) return 0;
  ALOGD("GOT IME UID:%d", uid);
  policy_action* a = push_action(&init->actions);
  init->action_count++;
  a->type = ACTION_CGROUP_CUST;
  strncpy(a->path, "IME", sizeof a->path - 1);
  a->uid = uid;
  a->whitelist = 1;
  return 0;
}

// For each record of the foreground list, finds the registered uid and applies the block-I/O mode
// and then the CPU group, each if its mask bit is set.
int cg_policy_control(policy_state* ps) {
  int fd = open(AMS_FOREGROUND_LIST, O_RDWR);
  if (fd < 0) {
    ALOGE("open %s error, errno:%d", AMS_FOREGROUND_LIST, errno);
    return -1;
  }
  // A type that was never read leaves a at -1, which matches no throttle branch and gets the
  // default weight of 500.
  int uid = -1, pid = -1, type = -2;
  char buf[64];
  for (int records = 0; records < kMaxListRecords; ++records) {
    lseek(fd, 0, SEEK_SET);
    if (!read_record(fd, buf, sizeof buf)) break;
    int* fields[] = {&uid, &pid, &type};
    parse_numbers(buf, fields, 3);
    if (uid == 0) break;
    if (uid < 10000 || in_whitelist(ps, uid) || ps->uids == nullptr) continue;
    int a = type + 1;
    for (uid_mgr* um = ps->uids; um; um = um->next) {
      if (um->uid != uid) continue;
      if (ps->mask & CG_BLKIO) {
        char path[256], text[64];
        switch (ps->blkio_mode) {
          case BLKIO_GROUP: {
            // Values up to 5 go to the background group and 6 to the normal one; above 6 the
            // threads stay where they are.
            int target = a <= 5 ? CG_FD_BLKIO_BG : a == 6 ? CG_FD_BLKIO : -1;
            if (target >= 0 && ps->cg_fds[target] >= 0) move_threads(ps, uid, pid, ps->cg_fds[target]);
            break;
          }
          case BLKIO_THROTTLE: {
            // With a base of 1048576, a value of 1 sets 1048576, 3 sets 2097152, and 6 sets 0,
            // which the kernel's throttle files take as no limit.
            if (a == 1) {
              um->read_limit = um->base_read;
              um->write_limit = um->base_write;
            } else if (a == 6) {
              um->read_limit = 0;
              um->write_limit = 0;
            } else if (a == 0 || (a >= 2 && a <= 5)) {
              um->read_limit = clamp_i32(int64_t(um->base_read) * 2);
              um->write_limit = clamp_i32(int64_t(um->base_write) * 2);
            }
            if (um->read_limit < 0) um->read_limit = 0;
            if (um->write_limit < 0) um->write_limit = 0;
            // This break leaves the switch, not the loop, so the CPU part below still runs.
            if (ps->data_major < 0) break;  // no "/data" device: nothing to limit
            snprintf(path, sizeof path, "%s/uid_%d/%s", "/dev/blkio", uid, "blkio.throttle.write_bps_device");
            // The throttle files take "major:minor bytes_per_second", so each write concerns the
            // one device behind the data partition.
            snprintf(text, sizeof text, "%d:%d %d", ps->data_major, ps->data_minor, um->write_limit);
            write_text(path, text);
            snprintf(path, sizeof path, "%s/uid_%d/%s", "/dev/blkio", uid, "blkio.throttle.read_bps_device");
            snprintf(text, sizeof text, "%d:%d %d", ps->data_major, ps->data_minor, um->read_limit);
            write_text(path, text);
            ALOGD("UID:%d Blkio Control, r:%dKB, w:%dKB", uid, um->read_limit >> 10, um->write_limit >> 10);
            break;
          }
          case BLKIO_WEIGHT: {
            snprintf(path, sizeof path, "%s/uid_%d/%s", "/dev/blkio", uid, "blkio.weight");
            snprintf(text, sizeof text, "%d", weight_of(a));
            write_text(path, text);
            ALOGD("UID:%d Blkio Control, Weight=%d", uid, weight_of(a));
            break;
          }
          default: break;
        }
      }
      if ((ps->mask & CG_CPU) && a <= 6) {
        int target;
        bool core_list = in_core_list(ps, uid);
        // A value of 6 goes to the top group whatever the uid. At 1, only the current core list
        // keeps a uid out of the background group; for the rest, the flag set at registration
        // counts too.
        if (a == 6) {
          target = CG_FD_CPU_TOP;
        } else if (a == 1) {
          target = core_list ? CG_FD_CPU : CG_FD_CPU_BG;
        } else {
          target = (um->core || core_list) ? CG_FD_CPU : CG_FD_CPU_FG;
        }
        if (ps->cg_fds[target] >= 0) move_threads(ps, uid, pid, ps->cg_fds[target]);
      }
    }
  }
  close(fd);
  return 0;
}

// Finds the package named by action->path and returns the second field of its line. It gives -1 if
// the file cannot be opened, the name is not listed or the field is missing.
int get_packet_uid(policy_action* action) {
  int fd = -1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    fd = open(PACKAGES_LIST, O_RDONLY);
    if (fd >= 0) break;
    ALOGE("open %s fail, errno:%d", PACKAGES_LIST, errno);
    // There is no sleep after the tenth try, so the longest wait is nine minutes.
    if (attempt < 9) sleep(60);
  }
  if (fd < 0) return -1;
  std::string text;
  char buf[4096];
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
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    size_t b = line.find_first_of(" \t", a);
    if (b == std::string::npos) continue;
    // The whole name has to match: "com.example" does not match a line for "com.example.app".
    if (line.compare(a, b - a, action->path) != 0 || strlen(action->path) != b - a) continue;
    size_t c = line.find_first_not_of(" \t", b);
    if (c == std::string::npos) return -1;
    return atoi(line.c_str() + c);
  }
  return -1;
}

void packages_refresh(policy_state* ps) {
  // The names are taken under the lock; the file is read without it (its
  // retries can take minutes); the uids are written under it again.
  std::vector<std::pair<policy_action*, policy_action>> todo;
  {
    PolicyGuard guard;
    if (policy_entry* init = init_policy(ps)) {
      for (policy_action* a = init->actions; a; a = a->next) {
        // Keeps a copy to read the name from without the lock and the pointer to write the uid
        // back through, so the action must stay allocated in between.
        if (a->type == ACTION_CGROUP_CUST) todo.push_back({a, *a});
      }
    }
  }
  std::vector<int> uids;
  for (auto& t : todo) uids.push_back(get_packet_uid(&t.second));
  PolicyGuard guard;
  // Both vectors are in the same order. A package that was not found stores -1, and its action
  // then matches no application.
  for (size_t i = 0; i < todo.size(); ++i) todo[i].first->uid = uids[i];
}

// One round: wait for a change to the package list, refresh the uids, drop the watch. inotify
// follows the file and not its name, so each new round looks the path up again.
void packages_notify_once(policy_state* ps) {
  int in = inotify_init();
  if (in < 0) {
    ALOGE("inotify_init error, errno:%d", errno);
    // The caller loops without a pause of its own, so the sleeps on failure keep it from spinning.
    sleep(60);
    return;
  }
  int wd = inotify_add_watch(in, PACKAGES_LIST, IN_MODIFY);
  if (wd < 0) {
    ALOGE("add %s watch failed, errno:%d", PACKAGES_LIST, errno);
    close(in);
    sleep(600);
    return;
  }
  char buf[1024];
  // Blocks until the list is modified. The events are not examined, since one refresh covers
  // however many have arrived.
  ssize_t n = read(in, buf, sizeof buf);
  (void)n;
  packages_refresh(ps);
  inotify_rm_watch(in, wd);
  close(in);
}

// Thread body that does not return, so the policy_state passed in must last as long as the thread.
void* do_packages_notify(void* arg) {
  auto* ps = static_cast<policy_state*>(arg);
  for (;;) packages_notify_once(ps);
  return nullptr;
}
