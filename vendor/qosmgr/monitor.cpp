// The event monitor: watches every attribute file an event names and, on
// each change, undoes the events that no longer hold and applies those that
// now do.
#define LOG_TAG "qosmgr"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cutils/properties.h"
#include "log/log.h"
#include "qosmgr.h"

namespace {

// Failures in a row, not in total: a successful read in monitor_wait sets the count back to zero.
constexpr int kMaxReadFailures = 3;

monitor_cache* cache_by_path(policy_state* ps, const char* path) {
  for (monitor_cache* c = ps->caches; c; c = c->next) {
    if (strcmp(c->path, path) == 0) return c;
  }
  return nullptr;
}

// Files that failed to open all carry fd -1, so only a descriptor of zero or more identifies one
// cache.
monitor_cache* cache_by_fd(policy_state* ps, int fd) {
  for (monitor_cache* c = ps->caches; c; c = c->next) {
    if (c->fd == fd) return c;
  }
  return nullptr;
}

// The tune-service, file, prop and fps actions of an event or of a policy it names.
void apply_one(policy_state*, policy_event* ev, monitor_cache* mc, policy_action* a) {
  switch (a->type) {
    case ACTION_TUNESERVICE:
      // One scenario can be active per cache. A second tune-service action of the same event is
      // skipped because the load step put all of the event's commands into the one handle.
      if (!mc->scn_active) {
        mc->scn = ev->handle;
        mc->scn_active = 1;
        qosmgr_user_enable(ev->handle);
        ALOGD("Apply Action TuneService:%d, %s:%s", ev->handle, ev->path, ev->value);
      }
      break;
    case ACTION_FILE:
      write_file(a->path, a->data, strlen(a->data));
      // Zero marks the type as applied, which restore_one checks. The flag covers all file actions
      // of the cache, not this one alone.
      mc->file_flag = 0;
      ALOGD("Apply Action File:%s, %s\n", a->path, a->data);
      break;
    case ACTION_PROP:
      property_set(a->prop, a->prop_value);
      mc->prop_flag = 0;
      ALOGD("Apply Action Prop:%s, %s\n", a->prop, a->prop_value);
      break;
    case ACTION_FPS:
      ALOGD("Apply Action FPS:%d\n", a->fps);
      mc->fps_flag = 0;
      fps_set(a->fps);
      break;
    default: break;
  }
}

// Writes back what get_org_value_action saved at load. Only types whose flag is 0 are undone; the
// frame rate has no saved value and goes to 0.
void restore_one(monitor_cache* mc, policy_action* a) {
  if (a->type == ACTION_FILE && mc->file_flag == 0) {
    write_file(a->path, a->org, strlen(a->org));
    ALOGD("Restore Action File:%s, %s", a->path, a->org);
  } else if (a->type == ACTION_PROP && mc->prop_flag == 0) {
    property_set(a->prop, a->prop_org);
    ALOGD("Restore Action Prop:%s, %s", a->prop, a->prop_value);
  } else if (a->type == ACTION_FPS && mc->fps_flag == 0) {
    ALOGD("Restore Action FPS:%d\n", 0);
    fps_set(0);
  }
}

policy_entry* named_policy(policy_state* ps, const char* name) {
  policy_entry* p = find_policy(ps, name);
  if (!p || !p->actions) {
    ALOGE("Not found the match policy");
    return nullptr;
  }
  return p;
}

}  // namespace

// Opens without O_CREAT or O_TRUNC: a missing file is logged and not created, and in a regular
// file any text beyond len stays.
void write_file(const char* path, const char* data, size_t len) {
  int fd = open(path, O_RDWR);
  if (fd < 0) {
    ALOGE("open %s fail, errno:%d", path, errno);
    return;
  }
  ssize_t n = write(fd, data, len);
  (void)n;
  close(fd);
}

// Returns -1 only when the file can't be opened; a failed read gives 0 and an empty string.
// Clearing the buffer first and reading at most len - 1 bytes keeps it terminated. A trailing line
// feed is kept and counts in later comparisons.
int read_file_string(const char* path, char* buf, size_t len) {
  memset(buf, 0, len);
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    ALOGE("open %s fail, errno:%d", path, errno);
    return -1;
  }
  ssize_t n = len > 1 ? read(fd, buf, len - 1) : 0;
  (void)n;
  close(fd);
  return 0;
}

// Holds when the event's own file has exactly its value and the ACTION_COND entries combine to
// true. An event without a readable condition never holds.
int action_condition_match(policy_event* ev) {
  char text[256];
  if (read_file_string(ev->path, text, sizeof text) != 0) return 0;
  if (strcmp(text, ev->value) != 0 || ev->actions == nullptr) return 0;
  int results[256];
  uint8_t ops[256];
  int count = 0;
  for (policy_action* a = ev->actions; a && count < 256; a = a->next) {
    if (a->type != ACTION_COND) continue;
    // A condition whose file can't be opened is left out, not counted as false.
    if (read_file_string(a->path, text, sizeof text) != 0) continue;
    results[count] = strcmp(text, a->data) == 0;
    ops[count] = a->op;
    ++count;
  }
  if (count == 0) return 0;
  int r = results[0];
  // Folds strictly from left to right, without precedence, and ignores the first operator. Results
  // 1, "or" 0, "and" 0 give (1 || 0) && 0 = 0, where C precedence would give 1. An entry with
  // COND_NONE after the first changes nothing.
  for (int i = 1; i < count; ++i) {
    if (ops[i] == COND_OR) {
      r = r || results[i];
    } else if (ops[i] == COND_AND) {
      r = r && results[i];
    }
  }
  return r;
}

void apply_action(policy_state* ps, policy_event* ev, monitor_cache* mc) {
  for (policy_action* a = ev->actions; a; a = a->next) {
    switch (a->type) {
      case ACTION_POLICY:
        if (policy_entry* p = named_policy(ps, a->name)) {
          for (policy_action* pa = p->actions; pa; pa = pa->next) apply_one(ps, ev, mc, pa);
        }
        break;
      case ACTION_CGROUP:
        mc->last[0] = 0;  // the same text triggers again
        process_monitor(ps, a->mask);
        break;
      default: apply_one(ps, ev, mc, a); break;
    }
  }
  // A cache remembers only the event applied last, and that is the one restored later. Events on
  // AMS_PROCESS aren't remembered, so the restore pass never undoes them.
  if (strcmp(mc->path, AMS_PROCESS) != 0) mc->matched = ev;
}

void restore_action(policy_state* ps, monitor_cache* mc, policy_event* ev) {
  if (mc->scn_active) {
    ALOGD("Disable Action TuneService:%d", mc->scn);
    qosmgr_user_disable(mc->scn);
    mc->scn = 0;
    mc->scn_active = 0;
  }
  for (policy_action* a = ev->actions; a; a = a->next) {
    if (a->type == ACTION_POLICY) {
      if (policy_entry* p = named_policy(ps, a->name)) {
        for (policy_action* pa = p->actions; pa; pa = pa->next) restore_one(mc, pa);
      }
    } else {
      restore_one(mc, a);
    }
  }
  // Set only after the whole walk: a flag stands for every action of its type, so raising it
  // inside the loop would leave the second file or property unrestored.
  mc->prop_flag = 1;
  mc->file_flag = 1;
  mc->fps_flag = 1;
  mc->matched = nullptr;
}

// Builds one cache per distinct path, shared by all events that name it. It has to run once the
// policy file is loaded and before the first monitor_wait.
int monitor_setup(policy_state* ps) {
  PolicyGuard guard;
  for (policy_event* e = ps->events; e; e = e->next) {
    if (cache_by_path(ps, e->path)) continue;
    auto* mc = static_cast<monitor_cache*>(calloc(1, sizeof(monitor_cache)));
    if (!mc) {
      ALOGE("malloc cache error");
      do_exit();
    }
    memcpy(mc->path, e->path, sizeof mc->path);
    mc->fd = open(mc->path, O_RDONLY);
    // The cache is kept even with fd -1: monitor_wait doesn't poll it, but a condition event still
    // finds it by path.
    if (mc->fd < 0) ALOGE("open %s fail", mc->path);
    ALOGD("Monitor:%s, fd=%d", mc->path, mc->fd);
    monitor_cache** at = &ps->caches;
    while (*at) at = &(*at)->next;
    *at = mc;
  }
  return 0;
}

void monitor_handle(policy_state* ps, monitor_cache* mc, const char* text) {
  // An empty last means no text is recorded, so the next one is handled in any case.
  if (mc->last[0] != 0 && strcmp(mc->last, text) == 0) return;
  // With a cgroup subsystem enabled these three files go to their own handlers. They return before
  // last is stored, so a repeated text is handled again, and no event is compared with it.
  if (ps->mask != 0) {
    if (strcmp(mc->path, AMS_USAGE) == 0) {
      update_app_usage(ps, mc->fd);
      return;
    }
    if (strcmp(mc->path, AMS_IME) == 0) {
      update_system_ime(ps, mc->fd);
      return;
    }
    if (strcmp(mc->path, AMS_FOREGROUND) == 0) {
      cg_policy_control(ps);
      return;
    }
  }
  bool activity = strcmp(mc->path, AMS_ACTIVITY) == 0;
  if (activity && (ps->mask & CG_BLKIO)) throttle_signal(ps);
  if (activity) ALOGD("Got fd=%d, updated:%s", mc->fd, text);
  strncpy(mc->last, text, sizeof mc->last - 1);
  mc->last[sizeof mc->last - 1] = 0;

  // Undoing comes before applying, so that old values can't overwrite new ones and a freed
  // scenario slot can be taken by the next event. All caches are checked, as a condition may
  // depend on a file other than the changed one.
  if (strcmp(mc->path, AMS_PROCESS) != 0) {
    for (monitor_cache* c = ps->caches; c; c = c->next) {
      policy_event* m = c->matched;
      if (!m) continue;
      if (m->condition == 1) {
        if (action_condition_match(m) == 0) restore_action(ps, c, m);
      } else {
        char now[256];
        // A plain event whose file can't be opened stays applied, while a condition event in that
        // case counts as no longer true.
        if (read_file_string(m->path, now, sizeof now) == 0 && strcmp(now, m->value) != 0) {
          restore_action(ps, c, m);
        }
      }
    }
  }
  for (policy_event* e = ps->events; e; e = e->next) {
    if (e->condition == 1) {
      if (action_condition_match(e) == 1) {
        monitor_cache* own = cache_by_path(ps, e->path);
        if (!own) {
          ALOGE("can't get cache by path");
        } else {
          apply_action(ps, e, own);
        }
      }
    } else if (strcmp(e->value, text) == 0 && strcmp(e->path, mc->path) == 0) {
      apply_action(ps, e, mc);
    }
  }
}

// Returns poll's result: the number of ready files, 0 on timeout or a negative value on error. The
// lock is free while poll waits, so other threads can work on the state; caches are therefore
// looked up again by descriptor afterwards.
int monitor_wait(policy_state* ps, int timeout_ms) {
  std::vector<pollfd> fds;
  {
    PolicyGuard guard;
    for (monitor_cache* c = ps->caches; c; c = c->next) {
      if (c->fd >= 0 && c->read_failures < kMaxReadFailures) {
        // Sysfs reports a changed attribute as POLLPRI with POLLERR; POLLIN would be ready all the
        // time.
        fds.push_back(pollfd{c->fd, short(POLLPRI | POLLERR), 0});
      }
    }
  }
  if (fds.empty()) {
    if (timeout_ms < 0) {
      for (;;) sleep(3600);  // nothing to watch
    }
    return 0;
  }
  int r = poll(fds.data(), fds.size(), timeout_ms);
  if (r <= 0) return r;
  PolicyGuard guard;
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    monitor_cache* mc = cache_by_fd(ps, p.fd);
    if (!mc) {
      ALOGE("can't get cache by fd");
      continue;
    }
    char text[128] = {};
    ssize_t n = read(mc->fd, text, sizeof text - 1);
    // Without the rewind the next read would start behind the text and return nothing. The
    // handlers that get this descriptor also find it at the start.
    lseek(mc->fd, 0, SEEK_SET);
    if (n < 0) {
      ALOGE("read %d error", mc->fd);
      if (++mc->read_failures >= kMaxReadFailures) {
        ALOGE("%s fails to read, no longer watched", mc->path);
      }
      continue;
    }
    mc->read_failures = 0;
    monitor_handle(ps, mc, text);
  }
  return r;
}

void* do_monitor(void* arg) {
  auto* ps = static_cast<policy_state*>(arg);
  monitor_setup(ps);
  for (;;) monitor_wait(ps, -1);
  return nullptr;
}
