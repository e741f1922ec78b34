// The storage server's key library: per-id keys derived from one secret of
// the simulated device, and the "rom/" folder of the secure programs.
//
// Key id n's bytes are HMAC-SHA256(secret, "sst key" | n | block) for blocks
// 1, 2, ... concatenated, so each id has its own key and a shorter request
// is a prefix of a longer one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <mutex>
#include <string>

#include "sst_key.h"
#include "teehost/tee_host.h"
#include "teehost/vfs_host.h"

namespace teehost {
namespace {

constexpr size_t kSecretLen = 32;
constexpr uint32_t kMaxKey = 128;
constexpr const char kSecretFile[] = "sst_key.secret";

std::mutex g_lock;
std::string g_test_secret;
std::map<uint32_t, int> g_failures;
std::string g_rom;
bool g_rom_set = false;

bool read_secret(std::string* out) {
  std::string dir = device_folder();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  std::string path = dir + "/" + kSecretFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    uint8_t s[kSecretLen];
    if (getrandom(s, sizeof s, 0) != ssize_t(sizeof s)) return false;
    std::string tmp = dir + "/.sst_key.XXXXXX";
    int t = mkstemp(tmp.data());
    if (t < 0) return false;
    fchmod(t, 0600);
    bool ok = ::write(t, s, sizeof s) == ssize_t(sizeof s) && fsync(t) == 0;
    ::close(t);
    // Linked into place, so two programs starting together agree on one.
    if (ok) link(tmp.c_str(), path.c_str());
    ::unlink(tmp.c_str());
    memset(s, 0, sizeof s);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return false;
  char buf[kSecretLen];
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(kSecretLen) &&
            ::read(fd, buf, sizeof buf) == ssize_t(sizeof buf);
  ::close(fd);
  if (ok) out->assign(buf, sizeof buf);
  memset(buf, 0, sizeof buf);
  return ok;
}

}  // namespace

void set_sst_secret(const std::string& secret) {
  std::lock_guard<std::mutex> l(g_lock);
  g_test_secret = secret;
}

void set_sst_key_failure(uint32_t id, int result) {
  std::lock_guard<std::mutex> l(g_lock);
  if (result)
    g_failures[id] = result;
  else
    g_failures.erase(id);
}

std::string rom_folder() {
  std::lock_guard<std::mutex> l(g_lock);
  if (!g_rom_set) {
    g_rom = setting("ROM").value_or("fp-rom");
    g_rom_set = true;
  }
  return g_rom;
}

void set_rom_folder(const std::string& dir) {
  std::lock_guard<std::mutex> l(g_lock);
  g_rom = dir;
  g_rom_set = true;
}

}  // namespace teehost

extern "C" int sst_get_key(uint32_t key_id, uint8_t* key, uint32_t len) {
  using namespace teehost;
  std::string secret;
  {
    std::lock_guard<std::mutex> l(g_lock);
    for (uint32_t id : {key_id, 0u}) {
      auto it = g_failures.find(id);
      if (it != g_failures.end()) return it->second;
    }
    secret = g_test_secret;
  }
  if (!key && len) return -EINVAL;
  if (len > kMaxKey) return -EINVAL;
  if (secret.empty() && !read_secret(&secret)) return -EIO;
  uint32_t done = 0;
  for (uint8_t block = 1; done < len; ++block) {
    uint8_t msg[12] = {'s', 's', 't', ' ', 'k', 'e', 'y', uint8_t(key_id), uint8_t(key_id >> 8),
                       uint8_t(key_id >> 16), uint8_t(key_id >> 24), block};
    uint8_t out[32];
    unsigned out_len = 0;
    if (!HMAC(EVP_sha256(), secret.data(), int(secret.size()), msg, sizeof msg, out, &out_len))
      return -EIO;
    uint32_t k = len - done < 32 ? len - done : 32;
    memcpy(key + done, out, k);
    done += k;
  }
  return 0;
}

// The secure programs open their boot image's files as "rom/NAME" with the C
// library; on the host those come from the rom folder.  Linked in with
// --wrap=fopen by the programs that read rom files.
extern "C" FILE* __real_fopen(const char* path, const char* mode);
extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
  if (path && strncmp(path, "rom/", 4) == 0) {
    const char* name = path + 4;
    // A rom name is a plain file name of the folder.
    if (!*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      errno = ENOENT;
      return nullptr;
    }
    std::string p = teehost::rom_folder() + "/" + name;
    return __real_fopen(p.c_str(), mode);
  }
  return __real_fopen(path, mode);
}
