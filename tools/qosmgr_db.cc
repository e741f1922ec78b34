/*
 * Turns policy XML into its stored text and back, and builds the folder tree that the daemon
 * expects to find on a device. The two directions mirror each other: encoding makes the base64
 * lines first and shifts every byte last, so decoding undoes the shift before it looks at a
 * character. The tree builder writes through two small file helpers and stores the policy with the
 * same encoder, so a policy in the tree reads back only with the key given in the options.
 */
#include "qosmgr_db.h"

#include <filesystem>
#include <cstdlib>
#include <fstream>

#include "cutils/properties.h"

namespace qosmgr_db {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes. The two
// bytes "Ma" give 0x4D6100, indexes 19, 22 and 4, and so "TWE=". Empty input gives empty text.
std::string encode(const std::string& xml, uint8_t key) {
  std::string text;
  size_t line = 0;
  auto put = [&](char c) {
    text.push_back(c);
    if (++line == 76) {
      text.push_back('\n');
      line = 0;
    }
  };
  for (size_t i = 0; i < xml.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(xml[i])) << 16;
    size_t n = xml.size() - i;
    if (n > 1) v |= uint32_t(uint8_t(xml[i + 1])) << 8;
    if (n > 2) v |= uint32_t(uint8_t(xml[i + 2]));
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    put(n > 2 ? kAlphabet[v & 63] : '=');
  }
  // A last line of exactly 76 characters has already got its line feed from put().
  if (line != 0) text.push_back('\n');
  // The line feeds are shifted too, so the stored text has no plain line ends unless key is 0.
  for (char& c : text) c = char(uint8_t(c) + key);
  return text;
}

// Collects 6 bits per character and emits a byte once 8 are there. For "TWE=" that is 18 bits: two
// bytes, with the last 2 bits dropped.
std::optional<std::string> decode(const std::string& stored, uint8_t key) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char s : stored) {
    char c = char(uint8_t(s) - key);
    if (c == '\n') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    const char* p = c ? std::char_traits<char>::find(kAlphabet, 64, c) : nullptr;
    // Once "=" was seen, only more "=" or line feeds may follow.
    if (!p || padded) return std::nullopt;
    // Old high bits fall off the unsigned acc harmlessly, since fewer than 8 pending bits are
    // still needed.
    acc = (acc << 6) | uint32_t(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

namespace {

namespace fs = std::filesystem;

// The paths are joined as strings because dev starts with "/", and the path operator / would then
// discard root. An existing file is emptied first.
bool put(const std::string& root, const std::string& dev, const std::string& data) {
  fs::path p(root + dev);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  return bool(out);
}

bool group(const std::string& root, const std::string& dev, bool blkio) {
  bool ok = put(root, dev + "/tasks", "") && put(root, dev + "/cgroup.procs", "");
  if (blkio) {
    ok = ok && put(root, dev + "/blkio.weight", "") &&
         put(root, dev + "/blkio.throttle.read_bps_device", "") &&
         put(root, dev + "/blkio.throttle.write_bps_device", "");
  }
  return ok;
}

}  // namespace

// After the first failed file, ok stops all later writes, so a false result can leave a partial
// tree.
bool lay_out_tree(const std::string& root, const TreeOptions& o) {
  bool ok = true;
  for (const char* f : {"activity", "process", "foreground", "usage", "ime", "process_list",
                        "foreground_list"}) {
    ok = ok && put(root, std::string("/sys/power/qosmgr/ams/") + f, "");
  }
  ok = ok && put(root, "/sys/devices/system/cpu/possible", o.cpus + "\n");
  for (const char* f : {"/proc/pwq/policy/ut_fix_core_num", "/proc/pwq/policy/ut_fix_freq_idx",
                        "/proc/tunemgr/legacy/tunesrv_core", "/proc/tunemgr/legacy/tunesrv_freq"}) {
    ok = ok && put(root, f, "");
  }
  ok = ok && group(root, "/dev/cpuctl", false);
  for (const char* g : {"qosmgr_fg", "qosmgr_fg_core", "qosmgr_bg", "qosmgr_top_app"}) {
    ok = ok && group(root, std::string("/dev/cpuctl/") + g, false);
  }
  ok = ok && group(root, "/dev/blkio", true);
  for (const char* g : {"qosmgr_fg", "qosmgr_bg"}) ok = ok && group(root, std::string("/dev/blkio/") + g, true);
  for (int u : o.uids) ok = ok && group(root, "/dev/blkio/uid_" + std::to_string(u), true);
  for (const char* h : {"device", "freezer", "netcls"}) {
    ok = ok && group(root, std::string("/sys/fs/cgroup/") + h, false);
  }
  std::error_code ec;
  // These two folders are made by hand because put() only creates the parents of files it writes.
  fs::create_directories(root + "/acct", ec);
  fs::create_directories(root + "/system/vendor/etc", ec);
  ok = ok && put(root, "/proc/mounts",
                 "rootfs / rootfs ro 0 0\n/dev/block/dm-0 /data ext4 rw,nosuid,nodev 0 0\n");
  ok = ok && put(root, "/dev/block/dm-0", "253:0\n");
  std::string list;
  for (const auto& [name, uid] : o.packages) {
    list += name + " " + std::to_string(uid) + " 0 /data/user/0/" + name + "\n";
  }
  ok = ok && put(root, "/data/system/packages.list", list);
  if (!o.policy_xml.empty()) ok = ok && put(root, "/system/vendor/etc/qosmgr.db", encode(o.policy_xml, o.key));
  // The property store lives in the root the host layer reads.
  if (o.booted) {
    // The value is copied, as setenv() may invalidate the pointer from getenv(); had tells an
    // unset variable from an empty one, so the caller's environment comes back as it was.
    std::string saved = getenv("FP_HOST_NW_ROOT") ? getenv("FP_HOST_NW_ROOT") : "";
    bool had = getenv("FP_HOST_NW_ROOT") != nullptr;
    setenv("FP_HOST_NW_ROOT", root.c_str(), 1);
    ok = ok && property_set("sys.boot_completed", "1") == 0;
    if (had) setenv("FP_HOST_NW_ROOT", saved.c_str(), 1); else unsetenv("FP_HOST_NW_ROOT");
  }
  return ok;
}

}  // namespace qosmgr_db
