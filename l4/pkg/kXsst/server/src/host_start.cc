// Running the storage server as a task of the host kernel (see kxsst_host.h).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "kxsst_host.h"
#include "l4host/standins.h"
#include "sst_key.h"
#include "sst_server.h"
#include "teehost/tee_host.h"
#include "teehost/vfs_host.h"

namespace kxsst {

namespace {

// Prepares what the storage server needs on a host and runs it as a task. The usual path is
// storage_monitor_config, prepare_world, then start, which is create followed by run. create makes
// the task and one gate per partition; run builds the program image from those gates, starts it
// and waits a limited time for it to serve. The partition file is read here only for names and
// kinds, and gates, image and folders are all derived from that one list.
constexpr size_t kRootOfTrust = 48;

bool read_file(const std::string& path, size_t n, uint8_t* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A file shorter than n counts as a failure; of a longer one the first n bytes are taken.
  bool ok = ::read(fd, out, n) == ssize_t(n);
  ::close(fd);
  return ok;
}

// The root-of-trust bytes of the device, made once.
bool root_of_trust(uint8_t out[kRootOfTrust]) {
  std::string dir = teehost::device_folder();
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/root_of_trust.bin";
  if (read_file(path, kRootOfTrust, out)) return true;
  uint8_t b[kRootOfTrust];
  if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) return false;
  std::string tmp = dir + "/.root_of_trust.XXXXXX";
  int t = mkstemp(tmp.data());
  if (t < 0) return false;
  fchmod(t, 0600);
  bool ok = ::write(t, b, sizeof b) == ssize_t(sizeof b) && fsync(t) == 0;
  ::close(t);
  // link refuses to replace an existing file, so if two processes start together the first one's
  // bytes stay and the second link fails. Its result is not needed: both then read the published
  // path and get the same 48 bytes.
  if (ok) link(tmp.c_str(), path.c_str());
  ::unlink(tmp.c_str());
  return read_file(path, kRootOfTrust, out);
}

// Creates each level in turn, since mkdir makes only one: "/data/qvr/system" gives "/data",
// "/data/qvr" and "/data/qvr/system". A level that exists already makes mkdir fail, which changes
// nothing.
void mkdirs(const std::string& nw_path) {
  std::string acc;
  std::string host = teehost::nw_root();
  mkdir(host.c_str(), 0700);
  std::stringstream ss(nw_path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    acc += "/" + part;
    std::string hp = teehost::nw_host_path(acc);
    if (!hp.empty()) mkdir(hp.c_str(), 0700);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> partition_records() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(teehost::rom_folder() + "/sst.partition");
  std::string line;
  // The size is tested before the read, so the list never grows beyond the server's own table.
  // Numeric fields are not looked at, and a line with only a name gets an empty kind.
  while (out.size() < SST_MAX_PARTITIONS && std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name, kind;
    if (!(ls >> name) || name[0] == '#') continue;
    ls >> kind;
    out.emplace_back(name, kind);
  }
  return out;
}

std::vector<std::string> partition_names() {
  std::vector<std::string> out;
  for (auto& [name, kind] : partition_records()) out.push_back(name);
  return out;
}

nwmon::MonitorConfig storage_monitor_config(nwmon::MonitorConfig base) {
  uint8_t rot[kRootOfTrust] = {};
  root_of_trust(rot);
  // Three calls of four 32-bit words cover the 48 bytes: c = 1, w = 2 takes bytes 24 to 27. The
  // server puts the words back at the same offsets in kxsst_main.
  for (unsigned c = 0; c < 3; ++c)
    for (unsigned w = 0; w < 4; ++w) memcpy(&base.root_of_trust[c][w], rot + c * 16 + w * 4, 4);
  std::string mode = teehost::setting("RPMB_MODE").value_or("emmc");
  base.rpmb_mode = mode == "virtual" ? 1 : 0;
  return base;
}

World prepare_world(std::shared_ptr<sochost::RpmbImage> image, bool program_key) {
  World w;
  if (!image) {
    std::string dir = teehost::device_folder();
    mkdir(dir.c_str(), 0700);
    image = sochost::file_rpmb_image(dir + "/rpmb.img");
  }
  w.card = std::make_shared<sochost::RpmbCard>(image);
  w.driver = std::make_unique<sochost::RpmbDriver>(w.card);
  w.driver->attach();
  // An RPMB key can be programmed once only, so a card that has one is left alone.
  if (program_key && !w.card->key_programmed()) {
    uint8_t key[32];
    if (sst_get_key(1, key, sizeof key) == 0) w.driver->program_key(key);
    memset(key, 0, sizeof key);
  }
  mkdirs("/data/qvr/system");
  // The name becomes a folder directly below /data/qvr, hence no slash and neither of the two dot
  // names.
  for (auto& [name, kind] : partition_records())
    if (kind == "vfs" && name.find('/') == std::string::npos && name != "." && name != "..")
      mkdirs("/data/qvr/" + name);
  return w;
}

std::vector<std::pair<std::string, l4host::ObjectRef>> add_caps(
    l4host::Task* t, const std::vector<std::string>& omit, l4host::ObjectRef tz_msg) {
  std::vector<std::pair<std::string, l4host::ObjectRef>> gates;
  for (const std::string& n : partition_names()) {
    bool skip = false;
    for (const std::string& o : omit) skip = skip || o == n;
    // host_image leaves out names over 16 characters too; both limits must stay equal, or the
    // image would list a gate that the task does not get.
    if (skip || n.size() > 16) continue;
    l4host::ObjectRef g = l4host::gate_create();
    l4host::task_add_initial_cap(t, n, g);
    gates.emplace_back(n, g);
  }
  if (tz_msg) l4host::task_add_initial_cap(t, "TZ_msg", tz_msg);
  return gates;
}

l4host::ProgramImage host_image() {
  std::vector<std::string> names;
  for (const std::string& n : partition_names())
    if (n.size() <= 16) names.push_back(n);
  return image(names);
}

Running create(const std::vector<std::string>& omit, l4host::ObjectRef tz_msg) {
  Running r;
  r.task = l4host::task_create("kXsst");
  r.gates = add_caps(r.task, omit, tz_msg);
  if (!tz_msg) r.msg = l4host::standins::serve(r.task, {"TZ_msg"});
  r.exit_code = std::make_shared<std::atomic<int>>(INT_MIN);
  return r;
}

void run(Running& r, const std::vector<void (*)()>& extra_hooks) {
  std::vector<std::string> names;
  // Names come from the gates really created, so an omitted partition is not listed in the image
  // either.
  for (auto& [n, g] : r.gates) names.push_back(n);
  l4host::ProgramImage img = image(names);
  for (auto h : extra_hooks) img.start_hooks.push_back(h);
  l4host::program_register(img);
  // The callback holds its own reference to the exit code, which therefore outlives r.
  auto code = r.exit_code;
  l4_cap_idx_t main_sel = l4host::program_start(r.task, img, [code](int rc) { code->store(rc); });
  // Serving: it has announced itself and its main thread waits in a receive.
  for (int i = 0; i < 800 && code->load() == INT_MIN; ++i) {
    bool announced = !r.msg || !l4host::standins::stats(r.msg).messages.empty();
    if (announced && l4host::wait_until_receiving(r.task, main_sel, 25)) {
      r.serving = true;
      break;
    }
    // With no announcement the loop gives up after 800 pauses of 5 ms, about 4 seconds. That is
    // not reported as an error; r.serving simply is not set.
    if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Running start(const std::vector<std::string>& omit) {
  Running r = create(omit);
  run(r);
  return r;
}

void connect(const Running& r, l4host::Task* client) {
  for (auto& [n, g] : r.gates) l4host::task_add_initial_cap(client, n, g);
}

}  // namespace kxsst
