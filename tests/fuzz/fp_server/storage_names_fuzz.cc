// Names of trusted storage with directory names switched on, as a program
// builds them from parts a client chooses.  The input is up to four names
// separated by newlines; each is made a directory, written as a replacement
// and in place, tested, and deleted.  Whatever the names: nothing appears
// outside the storage root, no temporary file is left, and what exists below
// the root is reachable through a valid name only.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "kx_pf_ts.h"
#include "teehost/tee_host.h"

namespace {

namespace fs = std::filesystem;

std::string g_base;
std::string g_root;

size_t entries(const std::string& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A memory file system where there is one: every replacement syncs its
  // folder, which a disk makes slow.
  std::string t = fs::is_directory("/dev/shm") ? "/dev/shm/fp-fuzz-ts-XXXXXX" : "/tmp/fp-fuzz-ts-XXXXXX";
  if (!mkdtemp(t.data())) abort();
  g_base = t;
  atexit([] { std::error_code ec; fs::remove_all(g_base, ec); });
  g_root = g_base + "/a/b/root";
  fs::create_directories(g_root);
  teehost::set_storage_root(g_root);
  teehost::storage_use_directories(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  std::vector<std::string> names;
  std::string cur;
  for (size_t i = 0; i < size && names.size() < 4; ++i) {
    if (data[i] == '\n') {
      names.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  if (names.size() < 4) names.push_back(cur);

  for (const std::string& name : names) {
    const char* p = name.c_str();  // cut at a zero byte, as a C name is
    kx_pf_ts_mkdir(p, 0777);
    int fd = kx_pf_ts_open(p, KX_TS_O_RDWR | KX_TS_O_CREAT | KX_TS_O_TRUNC);
    if (fd >= 0) {
      FUZZ_CHECK(kx_pf_ts_write(fd, "x", 1) == 1);
      FUZZ_CHECK(kx_pf_ts_close(fd) == 0);
      FUZZ_CHECK(kx_pf_ts_exist(p) == 1);
    }
    fd = kx_pf_ts_open(p, KX_TS_O_RDWR | KX_TS_O_CREAT);
    if (fd >= 0) {
      FUZZ_CHECK(kx_pf_ts_lseek(fd, 0, KX_TS_SEEK_END) >= 0);
      FUZZ_CHECK(kx_pf_ts_close(fd) == 0);
    }
    kx_pf_ts_exist(p);
  }
  // Nothing outside the root: the folders above it hold only the path to it.
  FUZZ_CHECK(entries(g_base) == 3 + entries(g_root));
  for (auto it = fs::recursive_directory_iterator(g_root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), g_root).string();
    FUZZ_CHECK(it->path().filename().string().rfind(".~ts", 0) != 0);  // no temporary file
    FUZZ_CHECK(it->is_directory() || kx_pf_ts_exist(rel.c_str()) == 1);
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    kx_pf_ts_unlink(it->c_str());
    kx_pf_ts_rmdir(it->c_str());
  }
  teehost::storage_reset();
  for (const auto& e : fs::directory_iterator(g_root)) fs::remove_all(e.path());
  return 0;
}
