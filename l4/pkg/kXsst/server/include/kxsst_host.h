// Running the storage server as a task of the host kernel, for the host
// main, the client tool, the gate's host main and the tests.
//
// The host world of the server: the card's RPMB partition and the normal
// world's RPMB driver behind "/dev/emmcrpmb0", the directories the normal
// world's set-up makes, and the monitor model's answers for the root of
// trust and the RPMB mode.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "l4host/host.h"
#include "nwmon/monitor.h"
#include "sochost/rpmb_card.h"
#include "sochost/rpmb_driver.h"

namespace kxsst {

// Names of the partitions the server will read from its partition file (the
// rom folder's "sst.partition"): the first field of each record line, at
// most 60.
std::vector<std::string> partition_names();
// The same with the kind token of each record.
std::vector<std::pair<std::string, std::string>> partition_records();

// The monitor's answers of the storage server: the 48 root-of-trust bytes
// of the device folder's "root_of_trust.bin" (created from the system's
// random source on first use, owner-only) and the RPMB mode of the setting
// RPMB_MODE ("emmc", the default, or "virtual").  The other answers stay
// as in `base`.
nwmon::MonitorConfig storage_monitor_config(nwmon::MonitorConfig base = {});

struct World {
  std::shared_ptr<sochost::RpmbCard> card;
  std::unique_ptr<sochost::RpmbDriver> driver;
};
// The card (its image in the device folder's "rpmb.img", or `image`), with
// key id 1 programmed when it is fresh, its driver on "/dev/emmcrpmb0", and
// "/data/qvr/system" and each file-system partition's directory.
// Without `program_key` a fresh card stays without a key (tests).
World prepare_world(std::shared_ptr<sochost::RpmbImage> image = nullptr, bool program_key = true);

struct Running {
  l4host::Task* task = nullptr;  // the server's task
  l4host::Task* msg = nullptr;   // the TZ_msg stand-in's task (null with the gate's own)
  std::vector<std::pair<std::string, l4host::ObjectRef>> gates;  // one per partition
  std::shared_ptr<std::atomic<int>> exit_code;  // INT_MIN while it runs
  bool serving = false;
};

// Puts a gate per partition name (except those in `omit`) and `tz_msg` into
// the initial capability table of `t`; the gates by name.
std::vector<std::pair<std::string, l4host::ObjectRef>> add_caps(
    l4host::Task* t, const std::vector<std::string>& omit, l4host::ObjectRef tz_msg);
// The image with the gates of the current partition file.
l4host::ProgramImage host_image();

// Makes the server's task with a gate per partition name (except those in
// `omit`) in its table and, unless `tz_msg` is given, the TZ_msg stand-in.
Running create(const std::vector<std::string>& omit = {}, l4host::ObjectRef tz_msg = nullptr);
// Starts the server made by create and returns once it serves (it has
// announced itself and waits for requests) or its main has ended.
// `extra_hooks` run after the program's own start hooks (tests).
void run(Running& r, const std::vector<void (*)()>& extra_hooks = {});
Running start(const std::vector<std::string>& omit = {});

// Gives a client task the partitions' gates under their names.
void connect(const Running& r, l4host::Task* client);

}  // namespace kxsst
