// What both policy-file targets run: the stored bytes as the policy file of
// a device laid out once, loaded by the daemon's loader.  Whatever the
// bytes: no sanitizer report; a file whose XML does not parse is refused
// and nothing is written, set or registered; an accepted file ends with
// "sys.qosmgr.state" = "running".
#ifndef TESTS_FUZZ_QOSMGR_POLICY_FUZZ_COMMON_H
#define TESTS_FUZZ_QOSMGR_POLICY_FUZZ_COMMON_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cutils/properties.h"
#include "fp_host/android_host.h"
#include "fuzz_check.h"
#include "qosmgr.h"
#include "qosmgr_db.h"

namespace policy_fuzz {

struct Parked {};

inline std::string& root() {
  static std::string r;
  return r;
}

inline void set_up() {
  if (!root().empty()) return;
  // A memory file system when there is one: replacing files on a disk's
  // file system flushes them, which would slow every run down.
  char tmpl[64];
  std::snprintf(tmpl, sizeof tmpl, "%s/qosmgr-fuzz-XXXXXX",
                std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  char* d = mkdtemp(tmpl);
  FUZZ_CHECK(d != nullptr);
  root() = std::string(d) + "/nw";
  static std::string top;
  top = d;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  });
  setenv("FP_HOST_NW_ROOT", root().c_str(), 1);
  setenv("FP_HOST_BINDER_DIR", (std::string(d) + "/binder").c_str(), 1);
  qosmgr_db::TreeOptions o;
  o.packages = {{"com.a", 10050}, {"com.b", 10051}};
  o.uids = {10050};
  FUZZ_CHECK(qosmgr_db::lay_out_tree(root(), o));
  fp_host::log_set_quiet(true);
  static const std::thread::id loader = std::this_thread::get_id();
  fp_host::clock_record_sleeps(true);
  fp_host::clock_set_sleep_hook([](size_t, uint64_t ns) {
    // Sleeps of the fuzzer's own threads are real; the loader's park ends the run.
    if (std::this_thread::get_id() != loader) {
      timespec ts{time_t(ns / 1000000000u), long(ns % 1000000000u)};
      ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);  // not the wrapped sleeps
      return;
    }
    if (ns == 10000000000ull) throw Parked{};
  });
}

inline std::string store_text() {
  std::ifstream in(root() + "/properties");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void run_stored(const std::string& stored) {
  set_up();
  fp_host::clock_record_sleeps(true);  // keeps the record short
  {
    std::ofstream(root() + "/properties", std::ios::trunc) << "sys.boot_completed=1\n";
    std::ofstream(root() + QOSMGR_CONFIG, std::ios::binary | std::ios::trunc) << stored;
  }
  // Whether the XML parses, found on a scratch state first.
  bool parses;
  {
    static policy_state scratch;
    policy_state_init(&scratch);
    std::string text(stored);
    for (char& c : text) c = char(uint8_t(c) - QOSMGR_DB_SCRAMBLE);
    std::string xml(text.size() + 1, '\0');
    base64_decode_context ctx;
    base64_decode_ctx_init(&ctx);
    size_t n = text.size();
    base64_decode_ctx(&ctx, text.data(), text.size(), xml.data(), &n);
    {
      PolicyGuard guard;
      parses = policy_parse(&scratch, xml.data(), n) == 0;
      free_ps(&scratch);
    }
  }
  std::string props_before = store_text();
  uint64_t changes_before = fp_host::nw_change_count();
  static policy_state ps;
  policy_state_init(&ps);
  int r = -2;
  try {
    r = parser_config(QOSMGR_CONFIG, &ps);
  } catch (const Parked&) {
  }
  if (!parses) {
    FUZZ_CHECK(r != 0);
    FUZZ_CHECK(fp_host::nw_change_count() == changes_before);
    FUZZ_CHECK(store_text() == props_before);
  } else if (r == 0) {
    char state[PROPERTY_VALUE_MAX];
    property_get("sys.qosmgr.state", state, "");
    FUZZ_CHECK(std::strcmp(state, "running") == 0);
  }
  PolicyGuard guard;
  free_ps(&ps);
}

}  // namespace policy_fuzz

#endif
