// The normal world's Linux interfaces on the host.  Vendor programs call plain
// POSIX; their links wrap the calls below (fp_android_nw), which map the
// device's trees (/sys, /proc, /dev, /data, /system, /acct) into the folder
// FP_HOST_NW_ROOT, refuse every other absolute path (EACCES) so that none
// reaches the host's own files, and give some files the
// behaviour of the kernel files they stand for:
// - a write to a file under /sys or /proc replaces its content, as a kernel
//   attribute's store does;
// - a file under /sys reports a write by anyone (once the writer has closed
//   it, so that a truncating shell write is one change) as POLLPRI|POLLERR
//   until it is read again (an attribute's change notification);
// - ".../process_list" and ".../foreground_list" hand out one line per read
//   and drop it (a driver's queue);
// - every write() to a cgroup control file (tasks, cgroup.procs, blkio.*)
//   becomes one line of the file, so each one can be seen afterwards;
// - mkdir below a cgroup root creates the group's control files;
// - a regular file under /dev that holds "MAJOR:MINOR" is a block device node
//   of that number to stat().
// Also here: the system properties' store file in that folder.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cutils/properties.h"
#include "fp_host/android_host.h"

namespace fp_host {

namespace {
std::atomic<uint64_t> g_changes{0};
}

uint64_t nw_change_count() { return g_changes.load(); }

std::string nw_root() {
  const char* root = std::getenv("FP_HOST_NW_ROOT");
  std::string base = root && *root ? root : "fp-nw";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

std::string nw_path(const std::string& device_path) {
  if (device_path.empty() || device_path[0] != '/') return device_path;
  // Only the device's own trees exist in the normal world; any other absolute
  // path, and a ".." component that could leave the folder, name nothing.
  static const char* const kTrees[] = {"sys", "proc", "dev", "data", "system", "acct"};
  size_t first_end = device_path.find('/', 1);
  std::string first = device_path.substr(1, first_end == std::string::npos ? std::string::npos
                                                                            : first_end - 1);
  bool known = false;
  for (const char* t : kTrees) known = known || first == t;
  if (!known) return "";
  size_t i = 0;
  while (i < device_path.size()) {
    size_t j = device_path.find('/', i);
    if (j == std::string::npos) j = device_path.size();
    if (device_path.compare(i, j - i, "..") == 0) return "";
    i = j + 1;
  }
  return nw_root() + device_path;
}

}  // namespace fp_host

namespace {

enum : unsigned {
  kReplace = 1,  // write replaces the content
  kNotify = 2,   // a change is reported to poll
  kQueue = 4,    // one line per read
  kLines = 8,    // each write is one line
};

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string base_name(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

const char* const kCgroupRoots[] = {"/dev/cpuctl/", "/dev/blkio/", "/dev/memcg/", "/sys/fs/cgroup/",
                                    "/acct/"};

bool in_cgroup_tree(const std::string& dev) {
  for (const char* r : kCgroupRoots) {
    if (starts_with(dev, r)) return true;
  }
  return false;
}

unsigned kind_of(const std::string& dev) {
  std::string name = base_name(dev);
  if (in_cgroup_tree(dev) &&
      (name == "tasks" || name == "cgroup.procs" || starts_with(name, "blkio."))) {
    return kLines;
  }
  if (starts_with(dev, "/sys/") && (name == "process_list" || name == "foreground_list")) {
    return kQueue;
  }
  if (starts_with(dev, "/sys/")) return kReplace | kNotify;
  if (starts_with(dev, "/proc/")) return kReplace;
  return 0;
}

struct Entry {
  unsigned kind = 0;
  std::string host;
  int wd = -1;
  bool pending = false;
};

struct Table {
  std::mutex mu;
  std::map<int, Entry> fds;
  int inotify_fd = -1;
  std::map<int, std::set<int>> watchers;  // watch -> descriptors
};

Table& table() {
  static auto* t = new Table;
  return *t;
}

// Takes the attribute-change events that have arrived (lock held).
void drain_locked(Table& t) {
  if (t.inotify_fd < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(t.inotify_fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      auto it = t.watchers.find(ev.wd);
      if (it != t.watchers.end()) {
        for (int fd : it->second) {
          auto e = t.fds.find(fd);
          if (e != t.fds.end()) e->second.pending = true;
        }
      }
      off += sizeof(inotify_event) + ev.len;
    }
  }
}

// Maps a path argument; sets errno and gives false for a path that would
// leave the folder.
bool map_path(const char* path, std::string* dev, std::string* host) {
  if (!path) {
    errno = EFAULT;
    return false;
  }
  *dev = path;
  *host = fp_host::nw_path(*dev);
  if (host->empty()) {
    errno = EACCES;
    return false;
  }
  return true;
}

// Hands out the first line of a queue file and drops it from the file.
ssize_t pop_line(const std::string& host, void* buf, size_t count) {
  int fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ::flock(fd, LOCK_EX);
  std::string all;
  char tmp[4096];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, tmp, sizeof tmp, off);
    if (n <= 0) break;
    all.append(tmp, size_t(n));
    off += n;
  }
  size_t end = all.find('\n');
  end = end == std::string::npos ? all.size() : end + 1;
  size_t give = std::min(end, count);
  std::memcpy(buf, all.data(), give);
  std::string rest = all.substr(end);
  if (::ftruncate(fd, 0) == 0 && !rest.empty()) {
    ssize_t w = ::pwrite(fd, rest.data(), rest.size(), 0);
    (void)w;
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ssize_t(give);
}

void create_empty(const std::string& host) {
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  std::string dev, host;
  if (!map_path(path, &dev, &host)) return -1;
  int fd = ::open(host.c_str(), flags, mode);
  if (fd < 0 || dev.empty() || dev[0] != '/') return fd;
  unsigned kind = kind_of(dev);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Entry e;
  e.kind = kind;
  e.host = host;
  if (kind & kNotify) {
    if (t.inotify_fd < 0) t.inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (t.inotify_fd >= 0) {
      e.wd = ::inotify_add_watch(t.inotify_fd, host.c_str(), IN_CLOSE_WRITE);
      if (e.wd >= 0) t.watchers[e.wd].insert(fd);
    }
  }
  t.fds[fd] = e;
  return fd;
}

int __wrap_close(int fd) {
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.fds.find(fd);
    if (it != t.fds.end()) {
      if (it->second.wd >= 0) t.watchers[it->second.wd].erase(fd);
      t.fds.erase(it);
    }
  }
  return ::close(fd);
}

ssize_t __wrap_read(int fd, void* buf, size_t count) {
  unsigned kind = 0;
  std::string host;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.fds.find(fd);
    if (it != t.fds.end()) {
      kind = it->second.kind;
      host = it->second.host;
      if (kind & kNotify) {
        drain_locked(t);
        it->second.pending = false;
      }
    }
  }
  if (kind & kQueue) return pop_line(host, buf, count);
  return ::read(fd, buf, count);
}

ssize_t __wrap_write(int fd, const void* buf, size_t count) {
  unsigned kind = 0;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.fds.find(fd);
    if (it != t.fds.end()) {
      kind = it->second.kind;
      fp_host::g_changes++;
    }
  }
  if (kind & kLines) {
    std::string line(static_cast<const char*>(buf), count);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    if (::lseek(fd, 0, SEEK_END) < 0) return -1;
    ssize_t n = ::write(fd, line.data(), line.size());
    return n < 0 ? n : ssize_t(count);
  }
  if (kind & kReplace) {
    if (::ftruncate(fd, 0) != 0) return -1;
    return ::pwrite(fd, buf, count, 0);
  }
  return ::write(fd, buf, count);
}

int __wrap_poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  Table& t = table();
  std::vector<pollfd> real(nfds + 1);
  for (;;) {
    int notified = 0;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      drain_locked(t);
      for (nfds_t i = 0; i < nfds; ++i) {
        fds[i].revents = 0;
        real[i] = fds[i];
        auto it = t.fds.find(fds[i].fd);
        if (fds[i].fd >= 0 && it != t.fds.end() && (it->second.kind & kNotify)) {
          real[i].fd = -1;  // a regular file always polls ready: watched instead
          if (it->second.pending) {
            fds[i].revents = POLLPRI | POLLERR;
            ++notified;
          }
        }
      }
      real[nfds] = pollfd{t.inotify_fd, POLLIN, 0};
    }
    int wait = notified ? 0 : timeout;
    if (!notified && timeout > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() > 0 ? int(left.count()) : 0;
    }
    int r = ::poll(real.data(), nfds + 1, wait);
    if (r < 0) return r;
    int ready = notified;
    for (nfds_t i = 0; i < nfds; ++i) {
      if (real[i].fd >= 0 && real[i].revents) {
        fds[i].revents = real[i].revents;
        ++ready;
      }
    }
    if (ready) return ready;
    if (real[nfds].fd >= 0 && real[nfds].revents) continue;  // an attribute changed: look again
    if (timeout >= 0 && (timeout == 0 || Clock::now() >= deadline)) return 0;
  }
}

int __wrap_stat(const char* path, struct stat* st) {
  std::string dev, host;
  if (!map_path(path, &dev, &host)) return -1;
  int r = ::stat(host.c_str(), st);
  if (r == 0 && starts_with(dev, "/dev/") && S_ISREG(st->st_mode) && st->st_size < 32) {
    char text[32] = {};
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      unsigned ma = 0, mi = 0;
      if (n > 0 && std::sscanf(text, "%u:%u", &ma, &mi) == 2) {
        st->st_mode = (st->st_mode & ~S_IFMT) | S_IFBLK;
        st->st_rdev = makedev(ma, mi);
      }
    }
  }
  return r;
}

int __wrap_access(const char* path, int mode) {
  std::string dev, host;
  if (!map_path(path, &dev, &host)) return -1;
  return ::access(host.c_str(), mode);
}

int __wrap_mkdir(const char* path, mode_t mode) {
  std::string dev, host;
  if (!map_path(path, &dev, &host)) return -1;
  int r = ::mkdir(host.c_str(), mode);
  if (r == 0) fp_host::g_changes++;
  if (r == 0 && in_cgroup_tree(dev + "/")) {
    create_empty(host + "/tasks");
    create_empty(host + "/cgroup.procs");
    if (starts_with(dev, "/dev/blkio/")) {
      create_empty(host + "/blkio.weight");
      create_empty(host + "/blkio.throttle.read_bps_device");
      create_empty(host + "/blkio.throttle.write_bps_device");
    }
  }
  return r;
}

DIR* __wrap_opendir(const char* path) {
  std::string dev, host;
  if (!map_path(path, &dev, &host)) return nullptr;
  return ::opendir(host.c_str());
}

int __wrap_inotify_add_watch(int fd, const char* path, uint32_t mask) {
  std::string dev, host;
  if (!map_path(path, &dev, &host)) return -1;
  return ::inotify_add_watch(fd, host.c_str(), mask);
}

}  // extern "C"

// --- System properties ---------------------------------------------------------

namespace {

std::string store_path() { return fp_host::nw_root() + "/properties"; }

std::map<std::string, std::string> read_store() {
  std::map<std::string, std::string> props;
  std::ifstream in(store_path());
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

void make_folders(const std::string& folder) {
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') ::mkdir(folder.substr(0, i).c_str(), 0755);
  }
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  if (!value) return 0;
  std::string v = default_value ? default_value : "";
  if (key) {
    auto props = read_store();
    auto it = props.find(key);
    if (it != props.end()) v = it->second;
  }
  size_t n = std::min(v.size(), size_t(PROPERTY_VALUE_MAX - 1));
  std::memcpy(value, v.data(), n);
  value[n] = 0;
  return int(n);
}

extern "C" int property_set(const char* key, const char* value) {
  if (!key || !value) return -1;
  std::string k = key, v = value;
  if (k.empty() || k.size() >= PROPERTY_KEY_MAX || v.size() >= PROPERTY_VALUE_MAX ||
      k.find_first_of("=\n") != std::string::npos || v.find('\n') != std::string::npos) {
    return -1;
  }
  std::string root = fp_host::nw_root();
  make_folders(root);
  int lock = ::open((root + "/properties.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return -1;
  ::flock(lock, LOCK_EX);
  auto props = read_store();
  props[k] = v;
  std::string tmp = store_path() + ".tmp";
  bool ok = false;
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [pk, pv] : props) out << pk << '=' << pv << '\n';
    out.flush();
    ok = bool(out);
  }
  ok = ok && ::rename(tmp.c_str(), store_path().c_str()) == 0;
  if (ok) fp_host::g_changes++;
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return ok ? 0 : -1;
}
