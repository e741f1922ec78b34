// The storage and crypto servers in the whole secure world: the gate's load
// loop starts both and counts their announcements.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "gate_world.h"
#include "kxcrypto_server.h"
#include "kxsst_host.h"
#include "sochost/crypto_devices.h"
#include "teehost/tee_host.h"
#include "teehost/vfs_host.h"

namespace {

using gate_test::contains;
using gate_test::occurrences;

// Set by Services() and read by RemoveFolders(), because the test bodies never receive the path
// that mkdtemp() picked.
std::string g_root;

// Removes the folders before the child process ends.
void RemoveFolders() {
  // With an error_code, remove_all() reports a failed removal through ec instead of throwing, so
  // cleaning up cannot change the result of a test.
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

// Folders, devices and the card; the loader's lists with both services.
gate_test::WorldOptions Services(const std::vector<std::string>& omit) {
  // mkdtemp() replaces the six X characters in place, so the template must be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/kxsst-world-XXXXXX";
  std::string root = mkdtemp(tmpl);
  g_root = root;
  std::filesystem::create_directories(root + "/rom");
  // Pipe 0 is "sys" on the file system and pipe 1 is "keys" on RPMB, so both kinds of storage are
  // started. "keys" is also the gate that the second test leaves out.
  std::ofstream(root + "/rom/sst.partition") << "sys vfs 0 100 0 100 rw\nkeys rpmb 1 100 0 90 rw\n";
  teehost::set_rom_folder(root + "/rom");
  teehost::set_nw_root(root + "/nw");
  teehost::set_device_folder(root + "/dev");
  teehost::set_sst_secret(std::string(32, '\x22'));
  gate_test::WorldOptions o;
  // omit is captured by value because the callback is kept in the options and can run after the
  // caller's temporary vector is gone.
  o.lists = [omit](const l4host::ObjectRef& tz_msg) {
    sochost::add_crypto_devices(true, 7);
    // Static, so that the storage world outlives this callback and stays there for the server's
    // threads.
    static kxsst::World storage = kxsst::prepare_world(sochost::memory_rpmb_image());
    nwmon::LoaderLists lists;
    // The two lists match by position: crypto first, storage second. This order is why the tests
    // expect [1/1] for crypto and [2/2] for storage.
    lists.services = {kxcrypto::image(), kxsst::host_image()};
    lists.service_setup = {
        [tz_msg](l4host::Task* t) {
          l4host::task_add_initial_cap(t, "TZ_crypto", l4host::gate_create());
          l4host::task_add_initial_cap(t, "TZ_msg", tz_msg);
        },
        [tz_msg, omit](l4host::Task* t) { kxsst::add_caps(t, omit, tz_msg); },
    };
    return lists;
  };
  return o;
}

// Moves the world on in steps of 100 ms until the text shows up or ms have passed; 60000 allows at
// most 600 steps. It reports nothing on a timeout, so the caller has to check the console itself.
void WaitFor(gate_test::World& w, const std::string& text, uint64_t ms) {
  for (uint64_t t = 0; t < ms && !contains(w.console(), text); t += 100) w.pass_ms(100);
}

TEST(SecureWorld, LoadLoopCountsBothServers) {
  IN_FRESH_PROCESS([](gate_test::Checks& c) {
    // Never destroyed: the gate's threads use it until the process ends.
    gate_test::World& w = *new gate_test::World(Services({}));
    w.start();
    WaitFor(w, "ree_agent_load_service finished.", 60000);
    const std::string con = w.console();
    c.expect(contains(con, "load service successful. [1/1]"), "crypto server counted");
    c.expect(contains(con, "load service successful. [2/2]"), "storage server counted");
    c.expect(occurrences(con, "load service successful.") == 2, "two services");
    c.expect(contains(con, "get a load Service finish message"), "the loader's finish");
    // The monitor calls may come after the console text, so the world gets one more second before
    // they are counted.
    w.pass_ms(1000);
    c.expect(w.monitor().count(nwmon::id::kBootNtOs) == 1, "the normal world booted");
    c.expect(w.monitor().count(nwmon::id::kRootOfTrust) == 3, "three root-of-trust calls");
    RemoveFolders();
  });
}

TEST(SecureWorld, MissingPartitionGateHaltsStartUp) {
  IN_FRESH_PROCESS([](gate_test::Checks& c) {
    gate_test::World& w = *new gate_test::World(Services({"keys"}));
    w.start();
    WaitFor(w, "load service 2 failed!", 60000);
    const std::string con = w.console();
    c.expect(contains(con, "load service successful. [1/1]"), "crypto server counted");
    c.expect(contains(con, "load service 2 failed! already loaded 1 services."), "storage failed");
    c.expect(!contains(con, "load service successful. [2/2]"), "no status from the storage server");
    // A count of zero means little right after the failure. Twenty more seconds show that start-up
    // has stopped and is not just late.
    w.pass_ms(20000);
    c.expect(w.monitor().count(nwmon::id::kBootNtOs) == 0, "start-up halted");
    c.expect(w.monitor().count(nwmon::id::kRootOfTrust) == 0, "it ended before the monitor calls");
    RemoveFolders();
  });
}

}  // namespace
