// The event monitor: attribute changes applying and undoing events, with the
// power HAL's calls, file contents and properties they leave.
#include "qosmgr_fixture.h"

namespace {

// Gives the fragment one root element: tests pass several sibling events and policies, and XML
// allows a single root.
std::string wrap(const std::string& body) { return "<qosmgr>" + body + "</qosmgr>"; }

class Monitor : public QosmgrTest {
 protected:
  // The HAL starts first, since loading registers a scenario for each event and takes its handle,
  // counting up from first_handle. The tree must stand before load(), and monitor_setup() works on
  // the loaded events. The final clear() drops the registration calls, so hal_calls() shows just
  // what later changes cause. A failed assertion ends this helper, not the calling test.
  void start(const std::string& body, int32_t first_handle = 1) {
    hal_ = start_hal(first_handle);
    booted_tree_with(wrap(body));
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(monitor_setup(&ps_), 0);
    hal_->clear();
  }
  // Writes an attribute as a shell would and lets the monitor take the change.
  void change(const std::string& dev, const std::string& text) {
    put(dev, text);
    // A result above 0 means a watched file was reported, so a write that wakes nothing fails
    // here.
    EXPECT_GT(monitor_wait(&ps_, 0), 0) << dev;
  }
  int caches() const {
    int n = 0;
    for (monitor_cache* c = ps_.caches; c; c = c->next) ++n;
    return n;
  }
  // Null when no record has exactly this path; callers that read through the result need the path
  // in their policy.
  monitor_cache* cache(const char* path) const {
    for (monitor_cache* c = ps_.caches; c; c = c->next) {
      if (strcmp(c->path, path) == 0) return c;
    }
    return nullptr;
  }
  std::vector<std::string> hal_calls() { return hal_->calls(); }
};

using Calls = std::vector<std::string>;

TEST_F(Monitor, EventsOnOnePathShareOneRecordAndOneScenario) {
  // Handles follow document order: the two events for a get 1 and 2, the one for b gets 3.
  start("<event type=\"activity\" value=\"a\"><action type=\"tuneservice\" cmd=\"SET_GPU_FREQ_MAX\" value=\"1\"/></event>"
        "<event type=\"activity\" value=\"a\"><action type=\"tuneservice\" cmd=\"SET_GPU_FREQ_MIN\" value=\"1\"/></event>"
        "<event type=\"activity\" value=\"b\"><action type=\"tuneservice\" cmd=\"SET_VCORE_MIN\" value=\"1\"/></event>"
        "<event type=\"sys\" path=\"/sys/power/qosmgr/ams/ime\" value=\"1\"/>");
  EXPECT_EQ(caches(), 2);
  EXPECT_TRUE(logged("Monitor:/sys/power/qosmgr/ams/activity, fd=" + std::to_string(cache(AMS_ACTIVITY)->fd)));
  change(AMS_ACTIVITY, "a");
  EXPECT_EQ(hal_calls(), (Calls{"scnEnable(1, 0)"}));  // the second matching event does not replace it
  // The record points to the later of the two matching events, index 1 with handle 2, although the
  // enabled scenario is handle 1.
  EXPECT_EQ(cache(AMS_ACTIVITY)->matched, get_event(ps_.events, 1));
  change(AMS_ACTIVITY, "b");
  // The old scenario goes before the new one comes. Handle 2 was not enabled, so no scnDisable(2)
  // appears.
  EXPECT_EQ(hal_calls(), (Calls{"scnEnable(1, 0)", "scnDisable(1)", "scnEnable(3, 0)"}));
  EXPECT_TRUE(logged("Disable Action TuneService:1"));
  EXPECT_TRUE(logged("Apply Action TuneService:3, /sys/power/qosmgr/ams/activity:b"));
  EXPECT_TRUE(logged("Got fd=" + std::to_string(cache(AMS_ACTIVITY)->fd) + ", updated:b"));
}

TEST_F(Monitor, SameTextTwiceIsHandledOnce) {
  start("<event type=\"activity\" value=\"a\"><action type=\"prop\" prop=\"sys.a\" value=\"1\"/></event>");
  change(AMS_ACTIVITY, "a");
  // This write still wakes the monitor, as change() checks; the unchanged text is dropped before
  // the log line and the actions.
  change(AMS_ACTIVITY, "a");
  EXPECT_EQ(count_logged("Apply Action Prop:sys.a, 1\n"), 1);
  EXPECT_EQ(count_logged("Got fd=" + std::to_string(cache(AMS_ACTIVITY)->fd) + ", updated:a"), 1);
}

TEST_F(Monitor, TextsAreComparedAsTheyStand) {
  // The reference &#10; is needed because an XML parser turns a raw line feed in an attribute into
  // a space. The second event thus waits for "a" plus a line feed.
  start("<event type=\"activity\" value=\"a\"><action type=\"prop\" prop=\"sys.plain\" value=\"1\"/></event>"
        "<event type=\"activity\" value=\"a&#10;\"><action type=\"prop\" prop=\"sys.lf\" value=\"1\"/></event>");
  change(AMS_ACTIVITY, "a\n");
  EXPECT_EQ(prop("sys.plain"), "<unset>");
  EXPECT_EQ(prop("sys.lf"), "1");
}

TEST_F(Monitor, UndoRestoresFilesPropertiesAndFrameRate) {
  // Set before start(), because the load saves what an undo will put back.
  put("/proc/other", "orig");
  property_set("sys.p", "before");
  start("<policy name=\"boost\"><action type=\"file\" path=\"/proc/pwq/policy/ut_fix_core_num\" value=\"4\"/>"
        "<action type=\"tuneservice\" cmd=\"SET_CLUSTER_1_CPU_CORE_MAX\" value=\"4\"/></policy>"
        "<event type=\"activity\" value=\"game\"><action type=\"policy\" value=\"boost\"/>"
        "<action type=\"file\" path=\"/proc/other\" value=\"new\"/>"
        "<action type=\"file\" path=\"/proc/late\" value=\"5\"/>"
        "<action type=\"prop\" prop=\"sys.p\" value=\"on\"/><action type=\"fps\" value=\"60\"/></event>");
  put("/proc/late", "");  // created after the load: nothing was saved for it
  change(AMS_ACTIVITY, "game");
  EXPECT_EQ(get("/proc/pwq/policy/ut_fix_core_num"), "4");
  EXPECT_EQ(get("/proc/other"), "new");
  EXPECT_EQ(get("/proc/late"), "5");
  EXPECT_EQ(prop("sys.p"), "on");
  EXPECT_TRUE(logged("Apply Action FPS:60\n"));
  EXPECT_TRUE(logged("fps_set:60"));
  EXPECT_EQ(hal_calls(), (Calls{"scnEnable(1, 0)"}));

  change(AMS_ACTIVITY, "idle");
  // This path goes back to a fixed reset text rather than to its former content, unlike
  // /proc/other below.
  EXPECT_EQ(get("/proc/pwq/policy/ut_fix_core_num"), "-1 -1");  // the reset text of 8 CPUs
  EXPECT_EQ(get("/proc/other"), "orig");
  EXPECT_EQ(get("/proc/late"), "");
  EXPECT_EQ(prop("sys.p"), "before");
  EXPECT_TRUE(logged("Restore Action File:/proc/other, orig"));
  // The log names the applied value, "on", while the property gets "before" back.
  EXPECT_TRUE(logged("Restore Action Prop:sys.p, on"));
  EXPECT_TRUE(logged("Restore Action FPS:0\n"));
  EXPECT_TRUE(logged("fps_set:0"));
  EXPECT_EQ(hal_calls(), (Calls{"scnEnable(1, 0)", "scnDisable(1)"}));
  // No event matches "idle", so the record forgets its match, and the next unmatched text has
  // nothing left to undo.
  EXPECT_EQ(cache(AMS_ACTIVITY)->matched, nullptr);

  // Restored once: a further change restores nothing again.
  change(AMS_ACTIVITY, "other");
  EXPECT_EQ(count_logged("Restore Action File:/proc/other, orig"), 1);
}

TEST_F(Monitor, ScenarioHandleZeroIsEnabledAndDisabled) {
  // Handles start at 0 here, so 0 has to count as a real scenario and not as "none".
  start("<event type=\"activity\" value=\"a\"><action type=\"tuneservice\" cmd=\"SET_GPU_FREQ_MAX\" value=\"1\"/></event>"
        "<event type=\"activity\" value=\"b\"><action type=\"tuneservice\" cmd=\"SET_GPU_FREQ_MAX\" value=\"2\"/></event>",
        0);
  change(AMS_ACTIVITY, "a");
  change(AMS_ACTIVITY, "b");
  change(AMS_ACTIVITY, "a");
  EXPECT_EQ(hal_calls(), (Calls{"scnEnable(0, 0)", "scnDisable(0)", "scnEnable(1, 0)", "scnDisable(1)",
                                "scnEnable(0, 0)"}));
}

// The event's own value is a gate: own 0 gives 0 even though b and c match. The cond results are
// then joined in document order: for b "x" and c "3", "or" turns a miss into a match, so 1; for b
// "2" and c "x", "and" gives 0. Own 1 with two misses under "or" gives 0, so the own match is not
// one of the joined results.
TEST_F(Monitor, ConditionsCombineInOrder) {
  const struct {
    const char* own;
    const char* b;
    const char* c;
    const char* ops;  // operators of the two cond actions
    int expected;
  } cases[] = {
      {"1", "x", "3", "or", 1},  {"1", "2", "x", "or", 1},  {"1", "x", "x", "or", 0},
      {"1", "2", "3", "and", 1}, {"1", "2", "x", "and", 0}, {"0", "2", "3", "or", 0},
      {"1", "x", "3", "none", 0},  // an operator of its own is not used by the first result
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.own) + c.b + c.c + c.ops);
    TearDown();
    SetUp();
    // Nothing creates /sys/x/missing. As 1, 2, 3 with "and" still gives 1, a condition whose file
    // is absent is left out of the result, and so is the prop action.
    start(std::string("<event type=\"sys\" path=\"/sys/x/own\" value=\"1\" cond=\"enable\">"
                      "<action type=\"cond\" path=\"/sys/x/b\" value=\"2\" cond=\"") + c.ops + "\"/>"
          "<action type=\"cond\" path=\"/sys/x/c\" value=\"3\" cond=\"" + c.ops + "\"/>"
          "<action type=\"cond\" path=\"/sys/x/missing\" value=\"3\" cond=\"and\"/>"
          "<action type=\"prop\" prop=\"sys.cond\" value=\"on\"/></event>");
    put("/sys/x/own", c.own);
    put("/sys/x/b", c.b);
    put("/sys/x/c", c.c);
    EXPECT_EQ(action_condition_match(ps_.events), c.expected);
  }
}

TEST_F(Monitor, ConditionEventFollowsItsFiles) {
  put("/sys/x/b", "0");
  // The two events with the value "never" give b and the activity attribute records of their own,
  // so writes to them wake the monitor without a match.
  start("<event type=\"sys\" path=\"/sys/x/own\" value=\"1\" cond=\"enable\">"
        "<action type=\"cond\" path=\"/sys/x/b\" value=\"2\" cond=\"or\"/>"
        "<action type=\"tuneservice\" cmd=\"SET_GPU_FREQ_MAX\" value=\"1\"/></event>"
        "<event type=\"sys\" path=\"/sys/x/b\" value=\"never\"/>"
        "<event type=\"activity\" value=\"never\"/>");
  // Written without waiting: the own value has to hold by the time the change of b is handled.
  put("/sys/x/own", "1");
  change("/sys/x/b", "2");  // any watched change looks at every condition event
  EXPECT_EQ(hal_calls(), (Calls{"scnEnable(1, 0)"}));
  change(AMS_ACTIVITY, "z");
  EXPECT_EQ(hal_calls(), (Calls{"scnEnable(1, 0)"}));  // still holds: its scenario stays enabled
  change("/sys/x/b", "0");
  EXPECT_EQ(hal_calls().back(), "scnDisable(1)");
}

TEST_F(Monitor, ProcessAttributeRerunsAndNeverMatches) {
  start("<policy name=\"init\"><action type=\"cgroup\" subsys=\"freezer\" value=\"x\"/></policy>");
  // Each record is a uid and a pid: "10050,4321" puts 4321 into the tasks file of uid_10050. The
  // attribute written next is the signal to read this list.
  put(AMS_PROCESS_LIST, "10050,4321\n0,0\n");
  change(AMS_PROCESS, "-1,-1");
  EXPECT_EQ(get("/sys/fs/cgroup/freezer/uid_10050/tasks"), "4321\n");
  put(AMS_PROCESS_LIST, "10050,4400\n0,0\n");
  change(AMS_PROCESS, "-1,-1");  // the same text again runs the action again
  EXPECT_EQ(get("/sys/fs/cgroup/freezer/uid_10050/tasks"), "4321\n4400\n");
  EXPECT_EQ(cache(AMS_PROCESS)->matched, nullptr);
  // The last text stays empty for this attribute, so an identical write can't look like a repeat.
  EXPECT_STREQ(cache(AMS_PROCESS)->last, "");
}

TEST_F(Monitor, NotifyAttributesGoToTheirHandlersEveryTime) {
  // The cgroup action is what brings in the built-in events for the usage and ime attributes.
  start("<policy name=\"init\"><action type=\"cgroup\" subsys=\"cpu\" value=\"x\"/></policy>");
  change(AMS_USAGE, "10050,10060 1000");
  change(AMS_USAGE, "10050,10060 1000");
  EXPECT_EQ(count_logged("update uid:10060 to core"), 2);
  EXPECT_EQ(ps_.core_uids[0], 10050);
  EXPECT_EQ(ps_.core_uids[1], 10060);
  EXPECT_EQ(ps_.core_uids[2], 0);
  change(AMS_IME, "10070");
  EXPECT_TRUE(in_whitelist(&ps_, 10070));
  EXPECT_STREQ(cache(AMS_USAGE)->last, "");
}

TEST_F(Monitor, UnreadableAttributeLeavesThePollSet) {
  // The folder must exist before start(): it can be opened for reading, but read() on it fails,
  // which gives a valid descriptor that errors.
  std::filesystem::create_directories(host("/sys/x/dir"));
  start("<event type=\"sys\" path=\"/sys/x/dir\" value=\"1\"/>");
  monitor_cache* mc = cache("/sys/x/dir");
  ASSERT_GE(mc->fd, 0);
  for (int i = 0; i < 3; ++i) change("/sys/x/dir/inner", "1");  // the folder reads as an error
  EXPECT_EQ(count_logged("read " + std::to_string(mc->fd) + " error"), 3);
  EXPECT_TRUE(logged("/sys/x/dir fails to read, no longer watched"));
  put("/sys/x/dir/inner", "2");
  // The third error took the record out of the poll set, so this fourth write is not reported.
  EXPECT_EQ(monitor_wait(&ps_, 0), 0);
}

TEST_F(Monitor, UnopenableAttributeIsKeptWithoutDescriptor) {
  start("<event type=\"sys\" path=\"/sys/x/absent\" value=\"1\"/>");
  EXPECT_EQ(cache("/sys/x/absent")->fd, -1);
  EXPECT_TRUE(logged("open /sys/x/absent fail"));
  EXPECT_TRUE(logged("Monitor:/sys/x/absent, fd=-1"));
}

}  // namespace
