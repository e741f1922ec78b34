// The policy file's stored form as the writing tool makes it: base64 text
// (RFC 4648, "=" padding) in lines of 76 characters ended by line feeds,
// every byte then raised by the scrambling constant (modulo 256).
#ifndef TOOLS_QOSMGR_DB_H
#define TOOLS_QOSMGR_DB_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qosmgr_db {

std::string encode(const std::string& xml, uint8_t key);
// The XML of a stored file; nothing when the base64 layer is damaged.
std::optional<std::string> decode(const std::string& stored, uint8_t key);

// A device for the daemon under root (the normal world's folder): the
// attribute files of "/sys/power/qosmgr/ams/", the possible CPUs, the four
// procfs tuning files, the cgroup roots with the daemon's fixed groups (and a
// block-I/O group per uid given, as the platform's start-up makes them), a
// mount table whose "/data" lies on the device node "/dev/block/dm-0"
// (253:0), the package list, the policy file's folder; with `booted`, the
// property "sys.boot_completed" = "1".
struct TreeOptions {
  std::string cpus = "0-7";
  bool booted = false;
  std::vector<std::pair<std::string, int>> packages;  // name, uid
  std::vector<int> uids;
  std::string policy_xml;  // written as the policy file when not empty
  uint8_t key = 0;
};
bool lay_out_tree(const std::string& root, const TreeOptions& options);

}  // namespace qosmgr_db

#endif
