// Application cgroup and block-I/O control: controlled uids, their groups,
// foreground changes, the package list watch and the throttle cycle.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <future>

#include "qosmgr_fixture.h"

namespace {

// Runs the daemon's cgroup functions against a file tree built for the test and checks what they
// write there. In a typical test start() builds the tree and loads an XML policy, processes()
// registers uids, and foreground() hands in foreground types that make the daemon write limits,
// weights or thread ids, which lines() reads back. That order matters, because a foreground change
// acts on uids already registered. The control files keep earlier writes as earlier lines, so the
// last line is the newest value and the line count tells how often something was written. Some
// later tests run the package list watch or the throttle period on a second thread that shares
// ps_.
std::string wrap(const std::string& body) { return "<qosmgr>" + body + "</qosmgr>"; }

// A real pause of the test thread (the wrapped sleeps return at once).
void pause_ms(int ms) {
  // The nanosecond field must stay below one second, so ms has to be under 1000; 5 ms gives
  // 5000000.
  timespec ts{0, long(ms) * 1000000};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

class Cgroup : public QosmgrTest {
 protected:
  // "init" with the given cgroup actions; uid 10050 is com.a, 10051 com.b.
  void start(const std::string& init_actions, const std::string& more = "") {
    qosmgr_db::TreeOptions o;
    o.packages = {{"com.a", 10050}, {"com.b", 10051}};
    o.uids = {10050, 10051};
    // init_actions land inside the "init" policy, while more follows it as a sibling under the
    // root, which is where event elements go.
    booted_tree_with(wrap("<policy name=\"init\">" + init_actions + "</policy>" + more), o);
    // A failed ASSERT in a helper ends the helper and not the test that called it.
    ASSERT_EQ(load(), 0);
  }
  // Registers the uids through the process list, as the process event does.
  void processes(const std::string& records) {
    // The record with uid 0 closes the pass, so callers give just the real records, each with its
    // own newline.
    put(AMS_PROCESS_LIST, records + "0,0\n");
    ASSERT_EQ(process_monitor(&ps_, ps_.mask), 0);
  }
  void foreground(const std::string& records) {
    // Foreground records have a third field, the type, so the closing record needs three zeros
    // here.
    put(AMS_FOREGROUND_LIST, records + "0,0,0\n");
    ASSERT_EQ(cg_policy_control(&ps_), 0);
  }
  void threads(int uid, int pid, const std::string& tids) {
    // Has to be in place before foreground() in the modes that move threads, as the ids written to
    // the group come from this file. The ids are given one per line.
    put("/acct/uid_" + std::to_string(uid) + "/pid_" + std::to_string(pid) + "/tasks", tids);
  }
  // An empty file gives an empty vector, on which back() must not be called; check the size first
  // where a write is not certain.
  std::vector<std::string> lines(const std::string& dev) const {
    std::vector<std::string> out;
    std::istringstream in(get(dev));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST_F(Cgroup, ThrottleLimitsByForegroundType) {
  start("<action type=\"cgroup\" subsys=\"blkio\" value=\"throttle\"/>");
  processes("10050,100\n");
  const struct {
    int type;
    int limit;
  } cases[] = {{0, 52428800}, {-1, 104857600}, {1, 104857600}, {4, 104857600}, {5, 0}, {6, 0}, {0, 52428800}};
  // One uid goes through the cases in turn, so every step also tests the change from the previous
  // limit. Type 0 gets the base of 52428800 bytes (51200 KB in the log), types -1, 1 and 4 get
  // double that, and type 5 gets 0, which lifts a blkio throttle. The closing type 0 shows that
  // the base limit comes back after it was lifted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    foreground("10050,100," + std::to_string(c.type) + "\n");
    std::string expect = "253:0 " + std::to_string(c.limit);
    EXPECT_EQ(lines("/dev/blkio/uid_10050/blkio.throttle.read_bps_device").back(), expect);
    EXPECT_EQ(lines("/dev/blkio/uid_10050/blkio.throttle.write_bps_device").back(), expect);
  }
  EXPECT_TRUE(logged("UID:10050 Blkio Control, r:51200KB, w:51200KB"));
  EXPECT_TRUE(logged("UID:10050 Blkio Control, r:102400KB, w:102400KB"));
  EXPECT_TRUE(logged("UID:10050 Blkio Control, r:0KB, w:0KB"));
  // type 6 (a = 7) keeps the limits of before and writes them again
  EXPECT_EQ(lines("/dev/blkio/uid_10050/blkio.throttle.read_bps_device").size(), 7u);
}

TEST_F(Cgroup, ThrottleLimitsOfAPackageAndTheirDoubleClamped) {
  start("<action type=\"cgroup\" subsys=\"blkio\" value=\"throttle\"/>"
        "<action type=\"cgroup_cust\" name=\"com.a\" blkio_r=\"1048576\" blkio_w=\"2097152\"/>"
        "<action type=\"cgroup_cust\" name=\"com.b\" blkio_r=\"2000000000\" blkio_w=\"1\"/>");
  processes("10050,100\n10051,200\n");
  // Type 0 uses the package's own limits as they are: 1048576 and 2097152 bytes are logged as 1024
  // and 2048 KB. Type 2 doubles them: 2000000000 would become 4000000000, which does not fit an
  // int, so 2147483647 is written, while 1 simply becomes 2.
  foreground("10050,100,0\n10051,200,2\n");
  EXPECT_TRUE(logged("UID:10050 Blkio Control, r:1024KB, w:2048KB"));
  EXPECT_EQ(lines("/dev/blkio/uid_10051/blkio.throttle.read_bps_device").back(), "253:0 2147483647");
  EXPECT_EQ(lines("/dev/blkio/uid_10051/blkio.throttle.write_bps_device").back(), "253:0 2");
}

TEST_F(Cgroup, ThrottleWithoutDataDeviceWritesNothing) {
  start("<action type=\"cgroup\" subsys=\"blkio\" value=\"throttle\"/>");
  ps_.data_major = ps_.data_minor = -1;  // as after a mount table without "/data"
  processes("10050,100\n");
  foreground("10050,100,0\n");
  EXPECT_EQ(get("/dev/blkio/uid_10050/blkio.throttle.read_bps_device"), "");
  EXPECT_EQ(get("/dev/blkio/uid_10050/blkio.throttle.write_bps_device"), "");
}

TEST_F(Cgroup, WeightByForegroundType) {
  start("<action type=\"cgroup\" subsys=\"blkio\" value=\"weight\"/>");
  processes("10050,100\n");
  // Types -1 and 3 share a weight of 400. Types 7 and -2, beyond the range used in the other
  // tests, both end at 500.
  const std::pair<int, int> cases[] = {{5, 800}, {0, 200}, {7, 500}, {-1, 400}, {3, 400}, {-2, 500}};
  for (const auto& [type, weight] : cases) {
    foreground("10050,100," + std::to_string(type) + "\n");
    EXPECT_EQ(lines("/dev/blkio/uid_10050/blkio.weight").back(), std::to_string(weight)) << type;
  }
  EXPECT_TRUE(logged("UID:10050 Blkio Control, Weight=800"));
}

TEST_F(Cgroup, GroupModeMovesEveryThread) {
  start("<action type=\"cgroup\" subsys=\"blkio\" value=\"group\"/>");
  processes("10050,100\n");
  threads(10050, 100, "100\n101\n102\n");
  foreground("10050,100,3\n");
  // Type 3 puts the threads in the background group and type 5 puts them in the root group. All
  // three thread ids are written, not just the pid.
  EXPECT_EQ(lines("/dev/blkio/qosmgr_bg/tasks"), (Lines{"100", "101", "102"}));
  foreground("10050,100,5\n");
  EXPECT_EQ(lines("/dev/blkio/tasks"), (Lines{"100", "101", "102"}));
  foreground("10050,100,6\n");  // a = 7: no group
  // The files here only collect writes, so the ids stay listed in both groups after a move. Two
  // unchanged counts therefore mean that type 6 wrote to neither.
  EXPECT_EQ(lines("/dev/blkio/tasks").size(), 3u);
  EXPECT_EQ(lines("/dev/blkio/qosmgr_bg/tasks").size(), 3u);
}

TEST_F(Cgroup, SeveralModesAtOnceDoNothing) {
  start("<action type=\"cgroup\" subsys=\"blkio\" value=\"weight\"/><action type=\"cgroup\" subsys=\"blkio\" value=\"throttle\"/>");
  // The two actions set separate bits in one mask. With both bits set, the foreground change below
  // writes neither a weight nor a limit.
  EXPECT_EQ(ps_.blkio_mode, BLKIO_WEIGHT | BLKIO_THROTTLE);
  processes("10050,100\n");
  foreground("10050,100,0\n");
  EXPECT_EQ(get("/dev/blkio/uid_10050/blkio.weight"), "");
  EXPECT_EQ(get("/dev/blkio/uid_10050/blkio.throttle.read_bps_device"), "");
}

TEST_F(Cgroup, CpuTargets) {
  start("<action type=\"cgroup\" subsys=\"cpu\" value=\"x\"/>"
        "<action type=\"cgroup_cust\" name=\"com.b\" core=\"\"/>");
  processes("10050,100\n10051,200\n");
  threads(10050, 100, "100\n");
  threads(10051, 200, "200\n");
  // Type 0 normally means the background group, but a uid on the usage list goes to the root group
  // instead. A core package gets the root group for type 3, yet type 0 still sends it to the
  // background, so being core protects less than being on the usage list.
  const struct {
    const char* record;
    const char* usage;  // the core-uid list
    const char* target;
    const char* tid;
  } cases[] = {
      {"10050,100,5\n", "", "/dev/cpuctl/qosmgr_top_app/cgroup.procs", "100"},
      {"10050,100,0\n", "", "/dev/cpuctl/qosmgr_bg/tasks", "100"},
      {"10050,100,0\n", "10050", "/dev/cpuctl/tasks", "100"},
      {"10050,100,2\n", "", "/dev/cpuctl/qosmgr_fg/tasks", "100"},
      {"10050,100,-1\n", "10050", "/dev/cpuctl/tasks", "100"},
      {"10051,200,3\n", "", "/dev/cpuctl/tasks", "200"},  // a core package
      {"10051,200,0\n", "", "/dev/cpuctl/qosmgr_bg/tasks", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + c.usage);
    // The list is read through a descriptor opened before its text is put there. An empty text
    // clears the uid left by the case before.
    int fd = open(AMS_USAGE, O_RDONLY);
    put(AMS_USAGE, c.usage);
    update_app_usage(&ps_, fd);
    close(fd);
    // Several cases share a target file, so the count is taken first: exactly one more line proves
    // that this case wrote, and not that an older line happens to match.
    size_t before = lines(c.target).size();
    foreground(c.record);
    ASSERT_EQ(lines(c.target).size(), before + 1);
    EXPECT_EQ(lines(c.target).back(), c.tid);
  }
  size_t top = lines("/dev/cpuctl/qosmgr_top_app/cgroup.procs").size();
  foreground("10050,100,6\n");  // a = 7: no CPU group
  EXPECT_EQ(lines("/dev/cpuctl/qosmgr_top_app/cgroup.procs").size(), top);
}

TEST_F(Cgroup, NewUidsGetTheirGroups) {
  start("<action type=\"cgroup\" subsys=\"freezer\" value=\"x\"/><action type=\"cgroup\" subsys=\"memory\" value=\"x\"/>"
        "<action type=\"cgroup\" subsys=\"net_cls\" value=\"x\"/><action type=\"cgroup\" subsys=\"blkio\" value=\"weight\"/>");
  // The system uid 1000 is logged but not controlled. Uid 10050 comes twice with different pids:
  // it is registered once, and the second record just adds pid 101 to the existing groups.
  processes("1000,50\n10050,100\n10050,101\n");
  EXPECT_TRUE(logged("System AP, uid:1000, pid:50"));
  EXPECT_EQ(ps_.uid_count, 1);
  EXPECT_TRUE(exists("/sys/fs/cgroup/freezer/uid_10050"));
  EXPECT_EQ(lines("/sys/fs/cgroup/freezer/uid_10050/tasks"), (Lines{"100", "101"}));
  EXPECT_EQ(lines("/sys/fs/cgroup/netcls/uid_10050/tasks"), (Lines{"100", "101"}));
  EXPECT_TRUE(logged("Add UID:10050(type:6), to control\n"));
  EXPECT_TRUE(logged("Add PID:101(type:7) to control\n"));
  // One subsystem's group cannot be made in this tree. The failure is logged and does not stop the
  // uid from getting its freezer and net_cls groups.
  EXPECT_TRUE(logged("can't create cgroup for uid(5):10050"));
  EXPECT_TRUE(logged("can't add pid(5):100 to task"));
  EXPECT_FALSE(exists("/sys/fs/cgroup/device/uid_10050"));
  EXPECT_FALSE(exists("/dev/blkio/uid_1000"));
  // No package limits were given, so the new uid starts from the default.
  EXPECT_EQ(ps_.uids->read_limit, DEFAULT_BLKIO_LIMIT);
}

TEST_F(Cgroup, WhitelistedAndImeUidsAreLeftAlone) {
  start("<action type=\"cgroup\" subsys=\"freezer\" value=\"x\"/>"
        "<action type=\"cgroup_cust\" name=\"com.a\" whitelist=\"true\"/>");
  int fd = open(AMS_IME, O_RDONLY);
  put(AMS_IME, "10051");
  // Uid 10051 has no action yet, so one is added for it, which makes three with the two from
  // start(). The later calls add none: 10050 is already covered by its package action, and the
  // system uid 1000 is refused with -1.
  EXPECT_EQ(update_system_ime(&ps_, fd), 0);
  put(AMS_IME, "10050");
  EXPECT_EQ(update_system_ime(&ps_, fd), 0);  // already has an action: nothing added
  put(AMS_IME, "1000");
  EXPECT_EQ(update_system_ime(&ps_, fd), -1);
  close(fd);
  EXPECT_EQ(count_logged("GOT IME UID:10051"), 1);
  EXPECT_EQ(find_policy(&ps_, "init")->action_count, 3);
  // 10050 is whitelisted and 10051 is the input method, so 10052 alone is registered. A later
  // foreground record for 10051 must not create its group either.
  processes("10050,100\n10051,200\n10052,300\n");
  EXPECT_EQ(ps_.uid_count, 1);
  EXPECT_EQ(ps_.uids->uid, 10052);
  foreground("10051,200,5\n");
  EXPECT_FALSE(exists("/sys/fs/cgroup/freezer/uid_10051"));
}

TEST_F(Cgroup, ListPassesEnd) {
  start("<action type=\"cgroup\" subsys=\"freezer\" value=\"x\"/>");
  // No closing uid 0: the pass ends when the list hands out nothing.
  put(AMS_PROCESS_LIST, "10050,100\n10050\n");
  EXPECT_EQ(process_monitor(&ps_, ps_.mask), 0);
  // The second record has no pid field, so the pid of the record before it is used again and 100
  // is written twice.
  EXPECT_EQ(lines("/sys/fs/cgroup/freezer/uid_10050/tasks"), (Lines{"100", "100"}));  // missing pid kept
  // A list that never ends is cut after 4096 records.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "10050," + std::to_string(1000 + i) + "\n";
  put(AMS_PROCESS_LIST, many);
  EXPECT_EQ(process_monitor(&ps_, ps_.mask), 0);
  // The 2 lines of the first pass are still there, and the cut adds 4096 of the 5000 new pids.
  EXPECT_EQ(lines("/sys/fs/cgroup/freezer/uid_10050/tasks").size(), 2u + 4096u);
  // Reading a record takes it off the list, so the 904 records beyond the cut are left over.
  EXPECT_EQ(lines(AMS_PROCESS_LIST).size(), 5000u - 4096u);
  std::filesystem::remove(host(AMS_FOREGROUND_LIST));
  EXPECT_EQ(cg_policy_control(&ps_), -1);
  EXPECT_TRUE(logged("open /sys/power/qosmgr/ams/foreground_list error, errno:2"));
}

TEST_F(Cgroup, PackageListChangesAreFollowed) {
  start("<action type=\"cgroup\" subsys=\"cpu\" value=\"x\"/><action type=\"cgroup_cust\" name=\"com.a\"/>"
        "<action type=\"cgroup_cust\" name=\"com.gone\"/>");
  // Actions keep the order of the XML: the cpu action comes first, then com.a, then com.gone,
  // whose uid is -1 because the package list does not name it.
  policy_action* a = find_policy(&ps_, "init")->actions->next;
  ASSERT_EQ(a->uid, 10050);
  EXPECT_EQ(a->next->uid, -1);
  // Rewritten in place, then replaced by a new file renamed over it.
  const std::pair<std::string, int> steps[] = {
      {"com.a 10099 0 /data/user/0/com.a\ncom.gone 10100 0 /x\n", 10099},
      {"com.other 10050 0 /x\n", -1},
  };
  bool rename = false;
  for (const auto& [text, uid] : steps) {
    auto done = std::async(std::launch::async, [this] { packages_notify_once(&ps_); });
    // The watcher may not have set its watch when the first change is made, and a change before
    // that goes unseen. The change is therefore repeated every 5 ms until the call returns, at
    // most 2000 times.
    for (int i = 0; done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && i < 2000; ++i) {
      if (rename) {
        put("/data/system/packages.list.new", text);
        // A rename swaps the whole file at once, so a reader never meets half of the new text. It
        // also puts a different file behind the path than the one written in place before.
        std::filesystem::rename(host("/data/system/packages.list.new"), host(PACKAGES_LIST));
      } else {
        // Written over in one write, without truncating first (a truncation
        // alone would already wake the watcher, before the new text is there).
        std::fstream f(host(PACKAGES_LIST), std::ios::in | std::ios::out | std::ios::binary);
        f << text;
      }
      pause_ms(5);
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    PolicyGuard guard;
    EXPECT_EQ(a->uid, uid);
    rename = true;
  }
}

TEST_F(Cgroup, PackageListMissing) {
  start("");
  std::filesystem::remove(host(PACKAGES_LIST));
  packages_notify_once(&ps_);
  EXPECT_TRUE(logged("add /data/system/packages.list watch failed, errno:2"));
  // With no file to watch, the call ends with a pause of 600 seconds, which is only recorded here
  // and not really slept.
  EXPECT_EQ(fp_host::clock_recorded_sleeps_ns().back(), 600000000000ull);
  policy_action act{};
  strcpy(act.path, "com.a");
  EXPECT_EQ(get_packet_uid(&act), -1);
  // The lookup tries to open the list 10 times with 60 seconds between tries. That makes 9 pauses,
  // as none follows the last failure, and then it gives up with -1.
  EXPECT_EQ(count_logged("open /data/system/packages.list fail, errno:2"), 10);
  auto sleeps = fp_host::clock_recorded_sleeps_ns();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 60000000000ull), 9);
}

// --- The throttle cycle --------------------------------------------------------------

TEST_F(Cgroup, ThrottlePeriodIsNotExtendedBySignalsDuringIt) {
  start("<action type=\"cgroup\" subsys=\"blkio\" value=\"throttle\"/>");
  // Starts at -1, a value the pending flag is not expected to hold, so the check also fails if the
  // hook never ran.
  std::atomic<int> during{-1};
  std::atomic<bool> started{false};
  fp_host::clock_set_sleep_hook([this, &during, &started](size_t, uint64_t ns) {
    // Picks out the 2 second sleep that forms the throttle period and lets other sleeps pass. The
    // hook runs while the cycle is inside that sleep, so its signal falls within the period.
    if (ns == 2000000000ull) {
      started = true;
      throttle_signal(&ps_);  // the period runs: not remembered
      during = ps_.throttle_pending;
    }
  });
  auto cycle = std::async(std::launch::async, [this] { ioctl_cycle(&ps_); });
  // Asks until the period has started (the thread may not wait yet).
  while (!started) {
    throttle_signal(&ps_);
    pause_ms(1);
  }
  cycle.wait();
  EXPECT_EQ(during.load(), 0);
  EXPECT_EQ(ps_.throttle_pending, 0);
  // The background group is limited at the start of the period and freed with 0 at its end. Just
  // two lines mean that a single period ran.
  EXPECT_EQ(lines("/dev/blkio/qosmgr_bg/blkio.throttle.read_bps_device"), (Lines{"253:0 52428800", "253:0 0"}));
}

TEST_F(Cgroup, ActivityChangesAskForAPeriodOnlyWithBlkio) {
  for (const char* subsys : {"cpu", "blkio"}) {
    SCOPED_TRACE(subsys);
    // Gives the second round a fresh daemon state and tree. The calls pair up with the framework's
    // own: this TearDown closes the SetUp before it, and the last SetUp is closed when the test
    // ends.
    TearDown();
    SetUp();
    start(std::string("<action type=\"cgroup\" subsys=\"") + subsys + "\" value=\"throttle\"/>",
          "<event type=\"activity\" value=\"x\"/>");
    // The monitor has to be set up before the activity file changes, so that the wait below has an
    // event to report.
    ASSERT_EQ(monitor_setup(&ps_), 0);
    put(AMS_ACTIVITY, "a");
    ASSERT_GT(monitor_wait(&ps_, 0), 0);
    // Both rounds receive the same event; the request for a period depends on blkio being
    // controlled.
    EXPECT_EQ(ps_.throttle_pending, strcmp(subsys, "blkio") == 0 ? 1 : 0);
  }
}

}  // namespace
