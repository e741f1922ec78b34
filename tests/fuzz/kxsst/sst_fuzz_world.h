// The storage server of the fuzz targets: made once per process in folders
// of its own, its console discarded; the targets act as a second thread of
// the server's task and call its objects directly (the main thread waits in
// its loop meanwhile and is never sent anything).
#pragma once

#include <stdlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "kxsst_host.h"
#include "l4host/host.h"
#include "nwmon/monitor.h"
#include "sst_server.h"
#include "teehost/tee_host.h"
#include "teehost/vfs_host.h"

namespace sstfuzz {

constexpr const char kTable[] =
    "sys vfs 0 100 0 100 rw\n"
    "tee1 vfs 1 100 0 100 rw\n"
    "keys rpmb 2 100 0 90 rw\n"
    "certs rpmb 3 100 9000 40 ro\n";

struct World {
  std::string root;
  std::unique_ptr<nwmon::Monitor> monitor;
  kxsst::World host;
  kxsst::Running server;
  std::unique_ptr<l4host::ThreadScope> scope;
};

// Folders, monitor, card and driver; the server running when `run`.
inline World* make_world(bool run) {
  auto* w = new World;
  l4host::set_console_fd(2);
  char tmpl[] = "/tmp/kxsst-fuzz-XXXXXX";
  w->root = mkdtemp(tmpl);
  // The folders go when the process ends.
  static std::string root;
  root = w->root;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  std::filesystem::create_directories(w->root + "/rom");
  std::ofstream(w->root + "/rom/sst.partition") << kTable;
  teehost::set_rom_folder(w->root + "/rom");
  teehost::set_nw_root(w->root + "/nw");
  teehost::set_device_folder(w->root + "/dev");
  teehost::set_sst_secret(std::string(32, '\x5A'));
  w->monitor = std::make_unique<nwmon::Monitor>();
  w->monitor->install();
  w->host = kxsst::prepare_world(sochost::memory_rpmb_image());
  w->server = kxsst::create();
  l4host::task_set_console_sink(w->server.task, [](std::string_view) {});
  if (run) {
    kxsst::run(w->server);
    FUZZ_CHECK(w->server.serving);
  }
  w->scope = std::make_unique<l4host::ThreadScope>(w->server.task);
  return w;
}

// Every regular file of the normal world lies below one of the partitions'
// directories or is the virtual RPMB file.
inline void check_confined(const World& w, const std::string& allowed_dir) {
  const std::string nw = w.root + "/nw";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(nw, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string p = it->path().string();
    if (it->is_directory()) continue;
    FUZZ_CHECK(p.rfind(nw + allowed_dir, 0) == 0);
  }
}

}  // namespace sstfuzz
