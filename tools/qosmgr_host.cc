// qosmgr-host: writes and reads the policy daemon's policy file, and lays out
// a device for the daemon under the normal world's folder (FP_HOST_NW_ROOT).
//
//   qosmgr-host encode IN.xml OUT.db
//   qosmgr-host decode IN.db [OUT.xml]
//   qosmgr-host tree [--root DIR] [--cpus 0-3|0-7] [--booted] [--policy IN.xml]
//                    [--package NAME UID]... [--uid UID]...
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fp_host/android_host.h"
#include "qosmgr_db.h"

namespace fs = std::filesystem;

namespace {

// Fixed when the tool is built. All three commands use it, so a file from one build decodes only
// in a build with the same constant.
constexpr uint8_t kKey = QOSMGR_DB_SCRAMBLE;

// Exit status 2 marks a wrong command line, against 1 for a file that could not be handled.
int usage() {
  std::fprintf(stderr,
               "usage: qosmgr-host encode IN.xml OUT.db\n"
               "       qosmgr-host decode IN.db [OUT.xml]\n"
               "       qosmgr-host tree [--root DIR] [--cpus TEXT] [--booted] [--policy IN.xml]\n"
               "                        [--package NAME UID]... [--uid UID]...\n");
  return 2;
}

// Binary mode matters for stored files, whose shifted bytes can have any value. An empty file
// counts as read and gives an empty string.
bool read_all(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

bool write_all(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return bool(out);
}

// Gets the arguments after the word "tree". An option whose value is missing fails its length test
// and ends in usage().
int tree(int argc, char** argv) {
  std::string root;
  qosmgr_db::TreeOptions opt;
  opt.key = kKey;
  std::string policy;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--cpus" && i + 1 < argc) {
      opt.cpus = argv[++i];
    } else if (a == "--booted") {
      opt.booted = true;
    } else if (a == "--policy" && i + 1 < argc) {
      policy = argv[++i];
    } else if (a == "--package" && i + 2 < argc) {
      // atoi() turns text that is no number into uid 0.
      opt.packages.emplace_back(argv[i + 1], std::atoi(argv[i + 2]));
      i += 2;
    } else if (a == "--uid" && i + 1 < argc) {
      opt.uids.push_back(std::atoi(argv[++i]));
    } else {
      return usage();
    }
  }
  // Read before anything is laid out, so an unreadable policy leaves the tree untouched. An empty
  // policy file has the same effect as no --policy.
  if (!policy.empty() && !read_all(policy, &opt.policy_xml)) {
    std::fprintf(stderr, "qosmgr-host: cannot read %s\n", policy.c_str());
    return 1;
  }
  // --root goes through the environment so that nw_root() gives one answer for both cases; without
  // the option, the variable or the host layer's own choice decides.
  if (!root.empty()) setenv("FP_HOST_NW_ROOT", root.c_str(), 1);
  root = fp_host::nw_root();
  if (!qosmgr_db::lay_out_tree(root, opt)) {
    std::fprintf(stderr, "qosmgr-host: cannot lay out %s\n", root.c_str());
    return 1;
  }
  // Standard output carries just the folder, so a script can capture it.
  std::printf("%s\n", root.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "encode" && argc == 4) {
    std::string xml;
    if (!read_all(argv[2], &xml)) {
      std::fprintf(stderr, "qosmgr-host: cannot read %s\n", argv[2]);
      return 1;
    }
    return write_all(argv[3], qosmgr_db::encode(xml, kKey)) ? 0 : 1;
  }
  if (cmd == "decode" && (argc == 3 || argc == 4)) {
    std::string stored;
    if (!read_all(argv[2], &stored)) {
      std::fprintf(stderr, "qosmgr-host: cannot read %s\n", argv[2]);
      return 1;
    }
    // A wrong key usually shows up here, since shifted characters fall outside the base64
    // alphabet.
    auto xml = qosmgr_db::decode(stored, kKey);
    if (!xml) {
      std::fprintf(stderr, "qosmgr-host: %s is not a policy file of this key\n", argv[2]);
      return 1;
    }
    if (argc == 3) {
      // The XML goes out exactly as decoded, with no line feed added.
      std::cout << *xml;
      return std::cout ? 0 : 1;
    }
    return write_all(argv[3], *xml) ? 0 : 1;
  }
  if (cmd == "tree") return tree(argc - 2, argv + 2);
  return usage();
}
