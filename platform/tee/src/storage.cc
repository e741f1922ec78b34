// Trusted storage as a host directory.
//
// Names are confined to the storage root.  A program whose start path
// switches directory names on may name files and directories below the root
// ("dir/sub/file"); every component is checked.  Other programs name plain
// files in the root.  A file opened with truncate is written to a temporary
// file beside it and renamed over the old one when it is closed (the folder
// is synced after the rename), so an interrupted write never leaves a
// half-written file; a failed write discards the replacement and the close
// reports it.  Descriptors are the layer's own small integers.
//
// Tests can cut the power: the steps that change the folder (a write, a close
// that puts a replacement in place, an unlink, mkdir, rmdir) are counted, and
// from the chosen step on every such step fails and nothing reaches the folder
// until storage_reset.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "kx_pf_ts.h"
#include "teehost/tee_host.h"

namespace teehost {
namespace {

// Temporary files of unfinished replacements start with this; no stored
// name may.
constexpr const char kTempPrefix[] = ".~ts";

struct OpenFile {
  int host_fd = -1;
  std::string temp_path;   // non-empty while a replacement is being written
  std::string final_path;
  bool failed = false;     // a write of the replacement failed
};

std::mutex g_lock;
std::string g_root;
bool g_root_set = false;
StorageFaults g_faults;
std::map<int, OpenFile> g_files;

const std::string& root() {
  if (!g_root_set) {
    g_root = setting("STORAGE").value_or("fp-storage");
    g_root_set = true;
  }
  return g_root;
}

bool valid_component(const char* c, size_t n) {
  if (n == 0) return false;
  if (n == 1 && c[0] == '.') return false;
  if (n == 2 && c[0] == '.' && c[1] == '.') return false;
  if (n >= sizeof kTempPrefix - 1 && !strncmp(c, kTempPrefix, sizeof kTempPrefix - 1)) return false;
  return true;
}

// A plain name, or with directory names switched on for the calling program,
// components separated by '/', none of them empty, ".", ".." or a temporary
// file's name, so the whole name stays below the root.
bool valid_name(const char* name) {
  if (!name || !*name) return false;
  size_t n = strnlen(name, 256);
  if (n >= 256) return false;
  if (!storage_directories_on()) return !strchr(name, '/') && valid_component(name, n);
  const char* c = name;
  for (;;) {
    const char* slash = strchr(c, '/');
    size_t len = slash ? size_t(slash - c) : strlen(c);
    if (!valid_component(c, len)) return false;
    if (!slash) return true;
    c = slash + 1;
  }
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Makes a rename or a new entry durable.
void sync_folder(const std::string& dir) {
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  fsync(d);
  ::close(d);
}

// One step that changes the folder: false once the power is cut.
long g_steps = 0;
bool g_cut = false;
bool folder_step() {
  ++g_steps;
  if (g_faults.power_cut_step > 0 && g_steps >= g_faults.power_cut_step) g_cut = true;
  return !g_cut;
}

bool ensure_root() {
  const std::string& r = root();
  if (mkdir(r.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return false;
}

int next_descriptor() {
  if (g_faults.zero_descriptor && !g_files.count(0)) return 0;
  int fd = 1;
  while (g_files.count(fd)) ++fd;
  return fd;
}

void discard(OpenFile& f) {
  if (f.host_fd >= 0) ::close(f.host_fd);
  f.host_fd = -1;
  if (!f.temp_path.empty()) ::unlink(f.temp_path.c_str());
}

}  // namespace

void set_storage_root(const std::string& dir) {
  std::lock_guard<std::mutex> l(g_lock);
  g_root = dir;
  g_root_set = true;
}

std::string storage_root() {
  std::lock_guard<std::mutex> l(g_lock);
  return root();
}

void set_storage_faults(const StorageFaults& faults) {
  std::lock_guard<std::mutex> l(g_lock);
  g_faults = faults;
  g_steps = 0;
  g_cut = false;
}

long storage_steps() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_steps;
}

void storage_reset() {
  std::lock_guard<std::mutex> l(g_lock);
  for (auto& [fd, f] : g_files) discard(f);
  g_files.clear();
  g_faults = StorageFaults{};
  g_steps = 0;
  g_cut = false;
}

}  // namespace teehost

using namespace teehost;

extern "C" int kx_pf_ts_open(const char* path, int flags) {
  std::lock_guard<std::mutex> l(g_lock);
  if (g_faults.fail_open > 0) {
    --g_faults.fail_open;
    return -EIO;
  }
  if (!valid_name(path)) return -EINVAL;
  if (!ensure_root()) return -EIO;
  const int access = flags & 3;
  if (access == 3) return -EINVAL;
  OpenFile f;
  f.final_path = root() + "/" + path;
  if ((flags & KX_TS_O_TRUNC) && access != KX_TS_O_RDONLY) {
    struct stat st;
    const bool exists = ::lstat(f.final_path.c_str(), &st) == 0;
    if (!(flags & KX_TS_O_CREAT) && !exists) return -ENOENT;
    // Only a regular file is replaced; a directory of that name stays.
    if (exists && !S_ISREG(st.st_mode)) return -EISDIR;
    if (g_cut) return -EIO;
    std::string templ = parent_of(f.final_path) + "/" + kTempPrefix + "XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) return -errno;
    f.host_fd = fd;
    f.temp_path = templ;
  } else {
    int oflags = access == KX_TS_O_WRONLY ? O_WRONLY : access == KX_TS_O_RDWR ? O_RDWR : O_RDONLY;
    if ((flags & KX_TS_O_CREAT) && access != KX_TS_O_RDONLY && !g_cut) oflags |= O_CREAT;
    int fd = ::open(f.final_path.c_str(), oflags | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without power a file that is missing cannot be created.
    if (fd < 0) return g_cut && (flags & KX_TS_O_CREAT) && errno == ENOENT ? -EIO : -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -EISDIR;
    }
    f.host_fd = fd;
  }
  int d = next_descriptor();
  g_files[d] = f;
  return d;
}

extern "C" int kx_pf_ts_close(int fd) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_files.find(fd);
  if (it == g_files.end()) return -EBADF;
  OpenFile f = it->second;
  g_files.erase(it);
  if (g_faults.fail_close > 0) {
    --g_faults.fail_close;
    discard(f);
    return -EIO;
  }
  if (f.temp_path.empty()) {
    return ::close(f.host_fd) == 0 ? 0 : -EIO;
  }
  if (f.failed || !folder_step()) {
    discard(f);
    return -EIO;
  }
  bool ok = fsync(f.host_fd) == 0;
  ok = (::close(f.host_fd) == 0) && ok;
  f.host_fd = -1;
  if (!ok || ::rename(f.temp_path.c_str(), f.final_path.c_str()) != 0) {
    ::unlink(f.temp_path.c_str());
    return -EIO;
  }
  sync_folder(parent_of(f.final_path));
  return 0;
}

namespace {

int read_locked(int fd, void* buf, uint32_t len) {
  auto it = g_files.find(fd);
  if (it == g_files.end()) return -EBADF;
  if (!buf && len) return -EINVAL;
  if (g_faults.fail_read > 0) {
    --g_faults.fail_read;
    return -EIO;
  }
  if (len > 0x7FFFFFFFu) len = 0x7FFFFFFFu;
  size_t want = len;
  if (g_faults.short_read >= 0 && size_t(g_faults.short_read) < want) want = size_t(g_faults.short_read);
  off_t start = lseek(it->second.host_fd, 0, SEEK_CUR);
  size_t got = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (got < want) {
    ssize_t r = ::read(it->second.host_fd, p + got, want - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -EIO;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  if (g_faults.flip_read_offset >= 0 && start >= 0) {
    long at = g_faults.flip_read_offset - long(start);
    if (at >= 0 && size_t(at) < got) p[at] ^= 0xFF;
  }
  return int(got);
}

int write_locked(int fd, const void* buf, uint32_t len) {
  auto it = g_files.find(fd);
  if (it == g_files.end()) return -EBADF;
  OpenFile& f = it->second;
  if (!buf && len) return -EINVAL;
  if (len > 0x7FFFFFFFu) return -EINVAL;
  if (g_faults.fail_write > 0) {
    --g_faults.fail_write;
    f.failed = true;
    return -EIO;
  }
  if (!folder_step()) {
    f.failed = true;
    return -EIO;
  }
  size_t put = 0;
  auto* p = static_cast<const uint8_t*>(buf);
  while (put < len) {
    ssize_t w = ::write(f.host_fd, p + put, len - put);
    if (w < 0) {
      if (errno == EINTR) continue;
      f.failed = true;
      return -EIO;
    }
    put += size_t(w);
  }
  return int(put);
}

}  // namespace

extern "C" int kx_pf_ts_cp_read(int fd, void* buf, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
  return read_locked(fd, buf, len);
}

extern "C" int kx_pf_ts_read(int fd, void* buf, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
  return read_locked(fd, buf, len);
}

extern "C" int kx_pf_ts_cp_write(int fd, const void* buf, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
  return write_locked(fd, buf, len);
}

extern "C" int kx_pf_ts_write(int fd, const void* buf, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
  return write_locked(fd, buf, len);
}

extern "C" int kx_pf_ts_lseek(int fd, int32_t offset, int whence) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_files.find(fd);
  if (it == g_files.end()) return -EBADF;
  int w = whence == KX_TS_SEEK_SET ? SEEK_SET
          : whence == KX_TS_SEEK_CUR ? SEEK_CUR
          : whence == KX_TS_SEEK_END ? SEEK_END
                                     : -1;
  if (w < 0) return -EINVAL;
  off_t r = ::lseek(it->second.host_fd, off_t(offset), w);
  if (r < 0) return -errno;
  if (r > INT_MAX) return -EOVERFLOW;
  return int(r);
}

extern "C" int kx_pf_ts_size(int fd) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_files.find(fd);
  if (it == g_files.end()) return 0;
  struct stat st;
  if (fstat(it->second.host_fd, &st) != 0 || st.st_size > 0x7FFFFFFF) return 0;
  return int(st.st_size);
}

extern "C" int kx_pf_ts_exist(const char* path) {
  std::lock_guard<std::mutex> l(g_lock);
  if (!valid_name(path)) return 0;
  struct stat st;
  std::string p = root() + "/" + path;
  return (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}

extern "C" int kx_pf_ts_unlink(const char* path) {
  std::lock_guard<std::mutex> l(g_lock);
  if (!valid_name(path)) return -EINVAL;
  std::string p = root() + "/" + path;
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return -ENOENT;
  if (!S_ISREG(st.st_mode)) return -EISDIR;
  if (!folder_step()) return -EIO;
  if (::unlink(p.c_str()) != 0) return -errno;
  sync_folder(parent_of(p));
  return 0;
}

// Directories exist only for programs with directory names.  The layer keeps
// trusted storage private to its owner whatever mode the caller asks for.
extern "C" int kx_pf_ts_mkdir(const char* path, uint32_t mode) {
  (void)mode;
  std::lock_guard<std::mutex> l(g_lock);
  if (!storage_directories_on()) return -EPERM;
  if (!valid_name(path)) return -EINVAL;
  if (!ensure_root()) return -EIO;
  std::string p = root() + "/" + path;
  if (!folder_step()) return -EIO;
  if (::mkdir(p.c_str(), 0700) == 0) {
    sync_folder(parent_of(p));
    return 0;
  }
  int e = errno;
  struct stat st;
  if (e == EEXIST) return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -EEXIST;
  return -e;
}

extern "C" int kx_pf_ts_rmdir(const char* path) {
  std::lock_guard<std::mutex> l(g_lock);
  if (!storage_directories_on()) return -EPERM;
  if (!valid_name(path)) return -EINVAL;
  std::string p = root() + "/" + path;
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return -ENOENT;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  if (!folder_step()) return -EIO;
  if (::rmdir(p.c_str()) != 0) return -errno;
  sync_folder(parent_of(p));
  return 0;
}
