// The keymaster's HMAC key and the platform's HMAC routine.
//
// The key belongs to the simulated device, not to one program: it is kept in
// the device folder, created once from the system's random source and
// readable only by its owner.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <string>
#include <vector>

#include "kx_pf_km.h"
#include "teehost/tee_host.h"

namespace teehost {
namespace {

// Hands out an HMAC key and computes HMACs with SHA-256, SHA-384 or SHA-512. A key request is
// answered by the set failure, then by the test key, and otherwise from the key file in the device
// folder, which is created when absent. The setters and the request share one mutex; folder() and
// device_key() expect it to be held. The HMAC routine uses none of this state.
constexpr uint32_t kKeyLen = 32;
constexpr const char kKeyFile[] = "keymaster_hmac.key";

std::mutex g_lock;
std::string g_folder;
bool g_folder_set = false;
// Optional, because an empty vector is also accepted as a test key and differs from none being
// set.
std::optional<std::vector<uint8_t>> g_test_key;
int g_failure = 0;

const std::string& folder() {
  // The setting is read once, on first use, unless set_device_folder came first; later changes to
  // the setting have no effect.
  if (!g_folder_set) {
    g_folder = setting("DEVICE").value_or("fp-device");
    g_folder_set = true;
  }
  return g_folder;
}

bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool write_exact(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads the device key, creating it on first use.
int device_key(uint8_t out[kKeyLen]) {
  const std::string& dir = folder();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -EIO;
  std::string path = dir + "/" + kKeyFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A missing file is the one case that leads to creation. A symbolic link or a permission error
  // fails the call, so an existing key is not replaced.
  if (fd < 0 && errno == ENOENT) {
    uint8_t key[kKeyLen];
    size_t got = 0;
    while (got < kKeyLen) {
      ssize_t r = getrandom(key + got, kKeyLen - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -EIO;
      got += size_t(r);
    }
    // Written under a temporary name and linked into place, so two programs
    // starting together agree on one key.
    std::string tmp = dir + "/.keymaster_hmac.XXXXXX";
    int t = mkstemp(tmp.data());
    if (t < 0) return -EIO;
    fchmod(t, 0600);
    // Synced before it gets its final name, so that name does not appear on a partly written key.
    bool ok = write_exact(t, key, kKeyLen) && fsync(t) == 0;
    ::close(t);
    // link() does not overwrite: if another program was first, this key is dropped and the open
    // below reads the other one.
    if (ok) link(tmp.c_str(), path.c_str());
    ::unlink(tmp.c_str());
    memset(key, 0, sizeof key);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return -EIO;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kKeyLen &&
            read_exact(fd, out, kKeyLen);
  ::close(fd);
  return ok ? 0 : -EIO;
}

}  // namespace

void set_device_folder(const std::string& dir) {
  std::lock_guard<std::mutex> l(g_lock);
  g_folder = dir;
  g_folder_set = true;
}

std::string device_folder() {
  std::lock_guard<std::mutex> l(g_lock);
  return folder();
}

void set_hmac_key(const std::vector<uint8_t>& key) {
  std::lock_guard<std::mutex> l(g_lock);
  g_test_key = key;
}

void set_hmac_key_failure(int result) {
  std::lock_guard<std::mutex> l(g_lock);
  g_failure = result;
}

void keymaster_reset() {
  std::lock_guard<std::mutex> l(g_lock);
  // The device folder stays as set.
  g_test_key.reset();
  g_failure = 0;
}

}  // namespace teehost

extern "C" int kx_pf_km_get_hmac_key(uint8_t* key, uint32_t* len) {
  using namespace teehost;
  std::lock_guard<std::mutex> l(g_lock);
  if (!key || !len) return -EINVAL;
  if (g_failure) return g_failure;
  if (g_test_key) {
    // *len is the buffer's room on entry and the key's length on success.
    if (*len < g_test_key->size()) return -EINVAL;
    memcpy(key, g_test_key->data(), g_test_key->size());
    *len = uint32_t(g_test_key->size());
    return 0;
  }
  if (*len < kKeyLen) return -EINVAL;
  int r = device_key(key);
  if (r == 0) *len = kKeyLen;
  return r;
}

extern "C" int32_t psHmacSha2(const unsigned char* key, uint32_t key_len, const unsigned char* buf,
                              uint32_t len, unsigned char* hmac, unsigned char* hashed_key,
                              uint32_t* hashed_key_len, uint32_t hash_size) {
  const EVP_MD* md = hash_size == 32 ? EVP_sha256()
                     : hash_size == 48 ? EVP_sha384()
                     : hash_size == 64 ? EVP_sha512()
                                       : nullptr;
  if (!md || !hmac || (!key && key_len) || (!buf && len)) return -1;
  const uint32_t block = hash_size == 32 ? 64 : 128;
  static const unsigned char kEmpty[1] = {0};
  // Fills hashed_key for the caller; HMAC() below takes the full key and does its own hashing. A
  // 100-byte key is hashed for SHA-256 (block 64) but not for SHA-384 (block 128), where
  // hashed_key and its length stay untouched.
  if (key_len > block && hashed_key) {
    unsigned int hl = 0;
    if (!EVP_Digest(key, key_len, hashed_key, &hl, md, nullptr)) return -1;
    if (hashed_key_len) *hashed_key_len = hl;
  }
  unsigned int out_len = 0;
  if (!HMAC(md, key ? key : kEmpty, int(key_len), buf ? buf : kEmpty, len, hmac, &out_len))
    return -1;
  // Success is the MAC's length, 32, 48 or 64, and not 0.
  return int32_t(out_len);
}
