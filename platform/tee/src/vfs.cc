// The normal world's file system behind VEXA_VFS_*: a host folder, names
// confined to it, device nodes served by host layers.
//
// Descriptors and directory handles are the layer's own numbers (from 1), so
// a number never names a host descriptor of another part of the process.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "teehost/tee_host.h"
#include "teehost/vfs_host.h"
#include "vexa_vfs.h"

namespace teehost {
namespace {

// Exactly one of host_fd and device is in use. A device node keeps host_fd at -1, which is how
// read, write, seek and size calls recognise it and answer EBADF.
struct File {
  int host_fd = -1;
  std::shared_ptr<VfsDevice> device;
  uint32_t flags = 0;  // as opened (the normal world's values)
};

// Guards the tables, root and faults below, and stays held during host file calls. It isn't
// recursive, so code that already holds it must use the _locked helpers and not nw_root() or
// nw_host_path().
std::mutex g_lock;
std::string g_root;
bool g_root_set = false;
std::map<int, File> g_files;
// Never destroyed: directories still open when the process ends stay
// reachable.
std::map<uint64_t, DIR*>& g_dirs = *new std::map<uint64_t, DIR*>;
// Keyed by the path exactly as callers spell it, so another spelling of the same path doesn't
// match.
std::map<std::string, std::shared_ptr<VfsDevice>> g_devices;
VfsFaults g_faults;
// Counts up and is not rewound by vfs_reset, so a stale handle never matches a newer directory.
// Starting at 1 leaves 0 free as opendir's failure value.
uint64_t g_next_dir = 1;
// Kept per thread, so one thread's failure doesn't overwrite another's. Successful calls leave the
// old value in place, so it means something only after a call has failed.
thread_local int t_errno = 0;

// Needs g_lock held. The setting is read on first use and then cached, so set_nw_root before that
// point means it is never consulted.
const std::string& root_locked() {
  if (!g_root_set) {
    g_root = setting("NW_ROOT").value_or("fp-nw");
    g_root_set = true;
  }
  return g_root;
}

int fail(int e) {
  t_errno = e;
  return -1;
}

// The low two bits hold the access mode; 2 and 3 both become read-write. O_NOFOLLOW makes the open
// fail when the last component is a symbolic link, which could otherwise lead out of the folder.
int host_flags(uint32_t f) {
  int h = 0;
  switch (f & 3u) {
    case 0: h = O_RDONLY; break;
    case 1: h = O_WRONLY; break;
    default: h = O_RDWR; break;
  }
  if (f & VEXA_O_CREAT) h |= O_CREAT;
  if (f & VEXA_O_EXCL) h |= O_EXCL;
  if (f & VEXA_O_TRUNC) h |= O_TRUNC;
  if (f & VEXA_O_APPEND) h |= O_APPEND;
  if (f & VEXA_O_DSYNC) h |= O_DSYNC;
  return h | O_NOFOLLOW | O_CLOEXEC;
}

// Returns an empty string for a name it rejects, which callers turn into EINVAL. With root
// "fp-nw", "/a/b" gives "fp-nw/a/b" and "/a/" is accepted, while "a", "/a//b" and "/a/../b" are
// refused. The file need not exist.
std::string host_path_locked(const char* path) {
  if (!path || path[0] != '/') return {};
  std::string p(path);
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    // An empty component is allowed only as the end of a path ending in "/".
    if ((c.empty() && j != p.size()) || c == "." || c == "..") return {};
    i = j + 1;
  }
  return root_locked() + p;
}

// The pointer stays good until its entry is erased, since inserting into a std::map doesn't move
// other entries. Use it only under g_lock.
File* find(int fd) {
  auto it = g_files.find(fd);
  return it == g_files.end() ? nullptr : &it->second;
}

// Picks the lowest free number, so a closed descriptor is soon reused: with 1 and 3 open, the next
// is 2.
int new_fd() {
  int fd = 1;
  while (g_files.count(fd)) ++fd;
  return fd;
}

}  // namespace

std::string nw_root() {
  std::lock_guard<std::mutex> l(g_lock);
  return root_locked();
}

void set_nw_root(const std::string& dir) {
  std::lock_guard<std::mutex> l(g_lock);
  g_root = dir;
  g_root_set = true;
}

std::string nw_host_path(const std::string& path) {
  std::lock_guard<std::mutex> l(g_lock);
  return host_path_locked(path.c_str());
}

// A null device removes the node. Descriptors already open on it hold their own reference and keep
// working.
void vfs_register_device(const std::string& path, std::shared_ptr<VfsDevice> device) {
  std::lock_guard<std::mutex> l(g_lock);
  if (device)
    g_devices[path] = std::move(device);
  else
    g_devices.erase(path);
}

void set_vfs_faults(const VfsFaults& f) {
  std::lock_guard<std::mutex> l(g_lock);
  g_faults = f;
}

// Root and registered devices survive a reset; open files, directories and faults don't.
void vfs_reset() {
  std::lock_guard<std::mutex> l(g_lock);
  for (auto& [fd, f] : g_files)
    if (f.host_fd >= 0) ::close(f.host_fd);
  g_files.clear();
  for (auto& [h, d] : g_dirs) closedir(d);
  g_dirs.clear();
  g_faults = VfsFaults{};
}

unsigned vfs_open_count() {
  std::lock_guard<std::mutex> l(g_lock);
  return unsigned(g_files.size() + g_dirs.size());
}

}  // namespace teehost

using namespace teehost;

extern "C" int VEXA_VFS_errno(void) { return t_errno; }

extern "C" int VEXA_VFS_open(const char* path, uint32_t flags, uint32_t mode) {
  std::lock_guard<std::mutex> l(g_lock);
  if (g_faults.fail_open > 0) {
    --g_faults.fail_open;
    return fail(EIO);
  }
  if (path) {
    // Devices are looked up before the path is checked or mapped, so a node hides a host file of
    // the same name.
    auto dev = g_devices.find(path);
    if (dev != g_devices.end()) {
      int fd = new_fd();
      g_files[fd] = File{-1, dev->second, flags};
      return fd;
    }
  }
  std::string hp = host_path_locked(path);
  if (hp.empty()) return fail(EINVAL);
  int h = ::open(hp.c_str(), host_flags(flags), mode_t(mode & 0777));
  if (h < 0) return fail(errno);
  struct stat st;
  // The host lets a directory be opened for reading, so the type is checked on the open
  // descriptor, where the name can no longer be swapped.
  if (fstat(h, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(h);
    return fail(EISDIR);
  }
  int fd = new_fd();
  g_files[fd] = File{h, nullptr, flags};
  return fd;
}

extern "C" int VEXA_VFS_read(int fd, void* buf, uint32_t count) {
  std::lock_guard<std::mutex> l(g_lock);
  File* f = find(fd);
  if (!f || f->host_fd < 0) return fail(EBADF);
  if (!buf && count) return fail(EFAULT);
  // Counts down, so a value of 2 fails the next two reads that pass the checks above.
  if (g_faults.fail_read > 0) {
    --g_faults.fail_read;
    return fail(EIO);
  }
  size_t n = count;
  // A negative limit means no limit. With short_read 10, a request for 100 bytes returns at most
  // 10.
  if (g_faults.short_read >= 0 && n > size_t(g_faults.short_read)) n = size_t(g_faults.short_read);
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  ssize_t r = ::read(f->host_fd, buf, n);
  if (r < 0) return fail(errno);
  return int(r);
}

extern "C" int VEXA_VFS_write(int fd, const void* buf, uint32_t count) {
  std::lock_guard<std::mutex> l(g_lock);
  File* f = find(fd);
  if (!f || f->host_fd < 0) return fail(EBADF);
  if (!buf && count) return fail(EFAULT);
  if (g_faults.fail_write > 0) {
    --g_faults.fail_write;
    return fail(EIO);
  }
  size_t n = count;
  if (g_faults.short_write >= 0 && n > size_t(g_faults.short_write)) n = size_t(g_faults.short_write);
  // The count returned must fit a positive int.
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  ssize_t r = ::write(f->host_fd, buf, n);
  if (r < 0) return fail(errno);
  return int(r);
}

extern "C" int VEXA_VFS_close(int fd) {
  std::lock_guard<std::mutex> l(g_lock);
  File* f = find(fd);
  if (!f) return fail(EBADF);
  int r = 0;
  if (f->host_fd >= 0 && ::close(f->host_fd) != 0) r = -1;
  // The number is released even when the host close fails, so a caller must not close it again.
  g_files.erase(fd);
  return r ? fail(EIO) : 0;
}

extern "C" int VEXA_VFS_ftruncate(int fd, uint32_t length) {
  std::lock_guard<std::mutex> l(g_lock);
  File* f = find(fd);
  if (!f || f->host_fd < 0) return fail(EBADF);
  if (::ftruncate(f->host_fd, off_t(length)) != 0) return fail(errno);
  return 0;
}

extern "C" int VEXA_VFS_unlink(const char* path) {
  std::lock_guard<std::mutex> l(g_lock);
  std::string hp = host_path_locked(path);
  if (hp.empty()) return fail(EINVAL);
  if (::unlink(hp.c_str()) != 0) return fail(errno);
  return 0;
}

extern "C" int VEXA_VFS_lseek(int fd, int32_t offset, int origin) {
  std::lock_guard<std::mutex> l(g_lock);
  File* f = find(fd);
  if (!f || f->host_fd < 0) return fail(EBADF);
  if (g_faults.fail_lseek > 0) {
    --g_faults.fail_lseek;
    return fail(EIO);
  }
  int w = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (w < 0) return fail(EINVAL);
  off_t r = ::lseek(f->host_fd, off_t(offset), w);
  if (r < 0) return fail(errno);
  if (r > 0x7FFFFFFF) return fail(EOVERFLOW);
  return int(r);
}

extern "C" int VEXA_VFS_rename(const char* from, const char* to) {
  std::lock_guard<std::mutex> l(g_lock);
  std::string a = host_path_locked(from), b = host_path_locked(to);
  if (a.empty() || b.empty()) return fail(EINVAL);
  if (::rename(a.c_str(), b.c_str()) != 0) return fail(errno);
  return 0;
}

extern "C" int VEXA_VFS_copy(const char* from, const char* to) {
  std::lock_guard<std::mutex> l(g_lock);
  std::string a = host_path_locked(from), b = host_path_locked(to);
  if (a.empty() || b.empty()) return fail(EINVAL);
  int in = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(errno);
  int out = ::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(in);
    return fail(e);
  }
  char buf[8192];
  int e = 0;
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      e = errno;
      break;
    }
    if (r == 0) break;
    // A short write counts as a failure here and isn't continued.
    if (::write(out, buf, size_t(r)) != r) {
      e = EIO;
      break;
    }
  }
  ::close(in);
  // Some write errors surface only at close; an earlier error takes precedence.
  if (::close(out) != 0 && !e) e = EIO;
  return e ? fail(e) : 0;
}

extern "C" int VEXA_VFS_tell(int fd) {
  std::lock_guard<std::mutex> l(g_lock);
  File* f = find(fd);
  if (!f || f->host_fd < 0) return fail(EBADF);
  off_t r = ::lseek(f->host_fd, 0, SEEK_CUR);
  if (r < 0) return fail(errno);
  return r > 0x7FFFFFFF ? fail(EOVERFLOW) : int(r);
}

extern "C" int VEXA_VFS_size(int fd) {
  std::lock_guard<std::mutex> l(g_lock);
  File* f = find(fd);
  if (!f || f->host_fd < 0) return fail(EBADF);
  struct stat st;
  if (fstat(f->host_fd, &st) != 0) return fail(errno);
  return st.st_size > 0x7FFFFFFF ? fail(EOVERFLOW) : int(st.st_size);
}

extern "C" int VEXA_VFS_get_flags(int fd) {
  std::lock_guard<std::mutex> l(g_lock);
  File* f = find(fd);
  if (!f) return fail(EBADF);
  // The top bit is masked off so that valid flags can't look like the -1 of a failure. This works
  // for device nodes too.
  return int(f->flags & 0x7FFFFFFFu);
}

extern "C" int VEXA_VFS_mkdir(const char* path, uint32_t mode) {
  std::lock_guard<std::mutex> l(g_lock);
  std::string hp = host_path_locked(path);
  if (hp.empty()) return fail(EINVAL);
  if (::mkdir(hp.c_str(), mode_t(mode & 0777)) != 0) return fail(errno);
  return 0;
}

extern "C" int VEXA_VFS_rmdir(const char* path) {
  std::lock_guard<std::mutex> l(g_lock);
  std::string hp = host_path_locked(path);
  if (hp.empty()) return fail(EINVAL);
  if (::rmdir(hp.c_str()) != 0) return fail(errno);
  return 0;
}

extern "C" uint64_t VEXA_VFS_opendir(const char* path) {
  std::lock_guard<std::mutex> l(g_lock);
  std::string hp = host_path_locked(path);
  if (hp.empty()) {
    t_errno = EINVAL;
    return 0;
  }
  int h = ::open(hp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = h >= 0 ? fdopendir(h) : nullptr;
  if (!d) {
    // fdopendir leaves the descriptor open when it fails, so it is closed here, after errno has
    // been saved.
    t_errno = errno;
    if (h >= 0) ::close(h);
    return 0;
  }
  uint64_t id = g_next_dir++;
  g_dirs[id] = d;
  return id;
}

extern "C" int VEXA_VFS_readdir(uint64_t dir, void* buf, uint32_t size) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_dirs.find(dir);
  if (it == g_dirs.end()) return fail(EBADF);
  for (;;) {
    // readdir returns null both at the end and on error; only a cleared errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(it->second);
    if (!e) return errno ? fail(errno) : 0;
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    size_t n = strlen(e->d_name);
    // The terminating zero needs room too: a 5-letter name takes a size of at least 6 and returns
    // 5. A return of 0 means the end of the directory.
    if (!buf || n + 1 > size) return fail(ENAMETOOLONG);
    memcpy(buf, e->d_name, n + 1);
    return int(n);
  }
}

extern "C" int VEXA_VFS_closedir(uint64_t dir) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_dirs.find(dir);
  if (it == g_dirs.end()) return fail(EBADF);
  closedir(it->second);
  g_dirs.erase(it);
  return 0;
}

extern "C" int VEXA_VFS_ioctl(int fd, uint32_t request, void* arg) {
  std::shared_ptr<VfsDevice> dev;
  {
    std::lock_guard<std::mutex> l(g_lock);
    File* f = find(fd);
    if (!f) return fail(EBADF);
    if (!f->device) return fail(ENOTTY);
    // This copy keeps the device alive if another thread closes the descriptor or unregisters the
    // node during the call.
    dev = f->device;
  }
  // Runs without g_lock, so a slow request doesn't block other callers and the device may itself
  // call into this layer. A negative result is taken as a negated errno value.
  int r = dev->ioctl(request, arg);
  if (r < 0) return fail(-r);
  return r;
}
