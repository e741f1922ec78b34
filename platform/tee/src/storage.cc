// Trusted storage as a host directory.
//
// Every name is a plain file name confined to the storage root.  A file
// opened with truncate is written to a temporary file in the root and renamed
// over the old one when it is closed, so an interrupted write never leaves a
// half-written file; a failed write discards the replacement and the close
// reports it.  Descriptors are the layer's own small integers.
#include <errno.h>
#include <fcntl.h>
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

bool valid_name(const char* name) {
  if (!name || !*name) return false;
  size_t n = strnlen(name, 256);
  if (n >= 256) return false;
  if (strchr(name, '/')) return false;
  if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
  if (!strncmp(name, kTempPrefix, sizeof kTempPrefix - 1)) return false;
  return true;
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
}

void storage_reset() {
  std::lock_guard<std::mutex> l(g_lock);
  for (auto& [fd, f] : g_files) discard(f);
  g_files.clear();
  g_faults = StorageFaults{};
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
    if (!(flags & KX_TS_O_CREAT) && ::stat(f.final_path.c_str(), &st) != 0) return -ENOENT;
    std::string templ = root() + "/" + kTempPrefix + "XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) return -errno;
    f.host_fd = fd;
    f.temp_path = templ;
  } else {
    int oflags = access == KX_TS_O_WRONLY ? O_WRONLY : access == KX_TS_O_RDWR ? O_RDWR : O_RDONLY;
    if ((flags & KX_TS_O_CREAT) && access != KX_TS_O_RDONLY) oflags |= O_CREAT;
    int fd = ::open(f.final_path.c_str(), oflags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -errno;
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
  if (f.failed) {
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
  return 0;
}

extern "C" int kx_pf_ts_cp_read(int fd, void* buf, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_files.find(fd);
  if (it == g_files.end()) return -EBADF;
  if (!buf && len) return -EINVAL;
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

extern "C" int kx_pf_ts_cp_write(int fd, const void* buf, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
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
  return ::unlink(p.c_str()) == 0 ? 0 : -errno;
}
