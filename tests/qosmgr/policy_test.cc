// The policy file: its layers, the XML elements and the records they make,
// the loader's start-up steps.
#include <functional>

#include "qosmgr_fixture.h"

namespace {

// The XML declaration has to be the very first text of the document, so nothing may be put before
// it. The root element holds the fragment's siblings.
std::string wrap(const std::string& body) { return "<?xml version=\"1.0\"?>\n<qosmgr>\n" + body + "</qosmgr>\n"; }

// Counts from 0 and gives null when the list is shorter; n = 2 follows two links and returns the
// third action.
policy_action* nth_action(policy_action* a, int n) {
  while (a && n-- > 0) a = a->next;
  return a;
}

// --- The stored form ---------------------------------------------------------

TEST(PolicyFileBytes, WriterMakesBase64LinesRaisedByTheConstant) {
  // "<p/>" is "PHAvPg==" in base64; the tool ends the last line with a line feed.
  const std::string expected_text = "PHAvPg==\n";
  std::string expected;
  // The line feed is raised like the other characters. The sum is made from the unsigned byte and
  // cut back to 8 bits, so it wraps past 255 and doesn't depend on the sign of char.
  for (char c : expected_text) expected.push_back(char(uint8_t(c) + QOSMGR_DB_SCRAMBLE));
  EXPECT_EQ(qosmgr_db::encode("<p/>", QOSMGR_DB_SCRAMBLE), expected);
  // 57 bytes make one full line of 76 characters.
  std::string line = qosmgr_db::encode(std::string(57, 'a'), 0);
  // 57 bytes are 19 groups of 3, which make 19 * 4 = 76 characters; the line feed is the 77th.
  EXPECT_EQ(line.size(), 77u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(0, 4), "YWFh");
}

TEST(PolicyFileBytes, DaemonDecoderSkipsLineFeedsAndStopsAtForeignBytes) {
  // In "PHAv*Pg==" the group PHAv gives the 3 bytes "<p/" before the asterisk ends the work with
  // false. One padding sign means 2 bytes in the last group, two mean 1 byte. Text after the
  // padding is not decoded, yet the result is still true.
  struct Case {
    const char* in;
    const char* out;
    bool complete;
  } cases[] = {
      {"PHAvPg==", "<p/>", true},
      {"PH\nAv\nPg=\n=", "<p/>", true},        // line feeds inside groups
      {"PHAv*Pg==", "<p/", false},             // stops at '*', keeps what was decoded
      {"YWJj", "abc", true},
      {"YWI=", "ab", true},
      {"YQ==YWJj", "a", true},                 // padding ends the text
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh context for each case, because it carries a partly read group from one call to the
    // next.
    base64_decode_context ctx;
    base64_decode_ctx_init(&ctx);
    char out[64] = {};
    // Goes in as the room in the buffer and comes back as the number of bytes decoded, also when
    // the call returns false.
    size_t n = sizeof out;
    bool ok = base64_decode_ctx(&ctx, c.in, strlen(c.in), out, &n);
    EXPECT_EQ(std::string(out, n), c.out);
    EXPECT_EQ(ok, c.complete);
  }
}

TEST(PolicyFileBytes, ToolDecodesWhatItWrites) {
  std::string xml = wrap("<policy name=\"init\"/>\n");
  auto back = qosmgr_db::decode(qosmgr_db::encode(xml, 7), 7);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, xml);
  // With a constant one too high every character comes out one too low: the line feed, 10, turns
  // into a tab, 9, which belongs to no base64 text. The tool then returns no value instead of a
  // damaged document.
  EXPECT_FALSE(qosmgr_db::decode(qosmgr_db::encode(xml, 7), 8).has_value());
}

// --- Elements and records ------------------------------------------------------

struct SchemaCase {
  const char* name;
  std::string xml;
  // Runs after a successful load. The fixture comes as a parameter because the lambdas capture
  // nothing and need it to read the log.
  std::function<void(QosmgrTest*, policy_state*)> check;
};

class PolicySchema : public QosmgrTest {};

TEST_F(PolicySchema, ElementsMakeTheirRecords) {
  const SchemaCase cases[] = {
      {"nested policy warns and is inert",
       wrap("<policy name=\"p\"><action type=\"policy\" value=\"q\"/>"
            "<action type=\"file\" path=\"/proc/x\" value=\"1\"/></policy>"),
       [](QosmgrTest* t, policy_state* ps) {
         policy_entry* p = get_policy(ps->policies, 0);
         // The nested action keeps its place in the list and in the count with type ACTION_NONE,
         // so the file action after it is still the second one.
         EXPECT_EQ(p->action_count, 2);
         EXPECT_EQ(p->actions->type, ACTION_NONE);
         EXPECT_STREQ(p->actions->name, "");
         EXPECT_EQ(p->actions->next->type, ACTION_FILE);
         EXPECT_EQ(t->count_logged("don't allow policy nested\n"), 1);
         EXPECT_TRUE(t->logged("\tAction(File)->path:/proc/x, value:1\n"));
       }},
      {"fps below 1 stores 0",
       wrap("<event type=\"activity\" value=\"a\"><action type=\"fps\" value=\"0\"/>"
            "<action type=\"fps\" value=\"-5\"/><action type=\"fps\" value=\"60\"/></event>"),
       [](QosmgrTest* t, policy_state* ps) {
         policy_event* e = get_event(ps->events, 0);
         // 0 and -5 both end up as 0, the same value that undoing an fps action sets; 60 is stored
         // as given.
         EXPECT_EQ(nth_action(e->actions, 0)->fps, 0);
         EXPECT_EQ(nth_action(e->actions, 1)->fps, 0);
         EXPECT_EQ(nth_action(e->actions, 2)->fps, 60);
         EXPECT_EQ(t->count_logged("\tAction(FPS)->value:0\n"), 2);
         EXPECT_TRUE(t->logged("Event(activity):handle=1, a, condition:0\n"));
       }},
      {"core present whatever its value; whitelist only for true",
       wrap("<policy name=\"init\"><action type=\"cgroup_cust\" name=\"com.a\" core=\"false\" "
            "whitelist=\"yes\" blkio_r=\"1048576\" blkio_w=\"2097152\" cpu=\"3\" freezer=\"9\"/>"
            "<action type=\"cgroup_cust\" name=\"com.b\" whitelist=\"true\"/></policy>"),
       [](QosmgrTest* t, policy_state* ps) {
         policy_action* a = get_policy(ps->policies, 0)->actions;
         EXPECT_EQ(a->type, ACTION_CGROUP_CUST);
         // The uid is looked up in the package list during the load; com.a is listed with 10050 in
         // the options below.
         EXPECT_EQ(a->uid, 10050);
         // The presence of the core attribute counts, so even "false" gives 1. The whitelist
         // attribute is compared with "true", so "yes" gives 0.
         EXPECT_EQ(a->core, 1);
         EXPECT_EQ(a->whitelist, 0);
         EXPECT_EQ(a->blkio_r, 1048576);
         EXPECT_EQ(a->blkio_w, 2097152);
         EXPECT_EQ(a->cpu, 3);
         EXPECT_EQ(a->freezer, 9);
         EXPECT_EQ(a->next->uid, -1);  // not in the package list
         EXPECT_EQ(a->next->whitelist, 1);
         EXPECT_EQ(a->next->core, 0);
         // The action's flags already work once the load is done: core makes the uid a foreground
         // core one, and a whitelist of 0 leaves it off that list.
         EXPECT_TRUE(is_fg_core(ps, 10050));
         EXPECT_FALSE(in_whitelist(ps, 10050));
         // Searches the whole log, since the package name must not appear in a line of any level.
         for (const auto& l : t->log_texts()) EXPECT_EQ(l.find("com.a"), std::string::npos) << l;
       }},
      {"unknown and misplaced types are code 0",
       wrap("<policy name=\"p\"><action type=\"fps\" value=\"5\"/><action type=\"cond\" path=\"/x\" "
            "value=\"1\"/><action type=\"bogus\"/></policy>"
            "<event type=\"activity\" value=\"a\"><action type=\"cgroup\" subsys=\"cpu\" value=\"x\"/>"
            "<action type=\"cgroup_cust\" name=\"com.a\"/><action/></event>"
            "<event type=\"other\" value=\"v\"><action type=\"file\" path=\"/proc/y\" value=\"1\"/></event>"),
       [](QosmgrTest*, policy_state* ps) {
         // Where an action stands decides whether its type is valid: fps and cond belong in an
         // event, so inside a policy they become code 0, just as an unknown type does.
         for (policy_action* a = get_policy(ps->policies, 0)->actions; a; a = a->next) EXPECT_EQ(a->type, 0);
         policy_event* e = get_event(ps->events, 0);
         EXPECT_EQ(e->action_count, 3);
         // The reverse case: cgroup and cgroup_cust are not taken inside an event. An action
         // without a type is counted too.
         for (policy_action* a = e->actions; a; a = a->next) EXPECT_EQ(a->type, 0);
         policy_event* other = get_event(ps->events, 1);
         EXPECT_EQ(other->kind, EVENT_OTHER);
         EXPECT_STREQ(other->path, "");
         // The XML does give a value, "v", but an event of unknown type doesn't store it. The
         // event still takes its place in the list and collects its actions.
         EXPECT_STREQ(other->value, "");
         EXPECT_EQ(other->actions->type, ACTION_FILE);  // still belongs to it
       }},
      {"values cut to their fields",
       wrap("<policy name=\"" + std::string(40, 'n') + "\"><action type=\"prop\" prop=\"" +
            std::string(40, 'k') + "\" value=\"" + std::string(100, 'v') + "\"/></policy>"
            "<event type=\"sys\" path=\"/sys/" + std::string(300, 'p') + "\" value=\"" +
            std::string(300, 'w') + "\" cond=\"enable\"/>"),
       [](QosmgrTest*, policy_state* ps) {
         policy_entry* p = get_policy(ps->policies, 0);
         // A 32-byte field holds 31 characters and the terminating zero. The property name and
         // value limits, 31 and 91, are those property_set() accepts.
         EXPECT_EQ(std::string(p->name), std::string(31, 'n'));
         EXPECT_EQ(std::string(p->actions->prop), std::string(31, 'k'));
         EXPECT_EQ(std::string(p->actions->prop_value), std::string(91, 'v'));
         policy_event* e = get_event(ps->events, 0);
         // The 255 characters include the 5 of "/sys/", so 250 of the 300 letters remain.
         EXPECT_EQ(strlen(e->path), 255u);
         EXPECT_EQ(std::string(e->value), std::string(255, 'w'));
         EXPECT_EQ(e->condition, 1);
       }},
      {"outside a policy or event an action is ignored; cond operators",
       wrap("<action type=\"file\" path=\"/proc/z\" value=\"1\"/>"
            "<event type=\"sys\" path=\"/sys/a\" value=\"1\" cond=\"enable\">"
            "<action type=\"cond\" path=\"/sys/b\" value=\"2\" cond=\"and\"/>"
            "<action type=\"cond\" path=\"/sys/c\" value=\"3\" cond=\"or\"/>"
            "<action type=\"cond\" path=\"/sys/d\" value=\"4\" cond=\"xor\"/></event>"),
       [](QosmgrTest* t, policy_state* ps) {
         // The file action in front of the event made no record of its own and did not disturb the
         // event that follows.
         EXPECT_EQ(ps->event_count, 1);
         policy_event* e = get_event(ps->events, 0);
         EXPECT_EQ(nth_action(e->actions, 0)->op, COND_AND);
         EXPECT_EQ(nth_action(e->actions, 1)->op, COND_OR);
         // An operator other than "and" and "or" is stored as none; the event keeps the condition
         // itself.
         EXPECT_EQ(nth_action(e->actions, 2)->op, COND_NONE);
         EXPECT_TRUE(t->logged("\tAction(COND)->path:/sys/c, value:3, cond:2\n"));
         EXPECT_TRUE(t->logged("Event(sys):handle=1, /sys/a, value:1, condition:1\n"));
       }},
      {"missing text attributes are empty, with a warning",
       wrap("<policy name=\"p\"><action type=\"file\" value=\"1\"/><action type=\"prop\"/></policy>"
            "<event type=\"sys\" value=\"1\"/><policy/>"),
       [](QosmgrTest* t, policy_state* ps) {
         policy_entry* p = get_policy(ps->policies, 0);
         EXPECT_STREQ(p->actions->path, "");
         EXPECT_STREQ(p->actions->data, "1");
         EXPECT_STREQ(p->actions->next->prop, "");
         EXPECT_STREQ(get_event(ps->events, 0)->path, "");
         EXPECT_STREQ(get_policy(ps->policies, 1)->name, "");
         // Five attributes are absent: the path of the file action, the name and the value of the
         // prop action, the path of the event and the name of the second policy.
         EXPECT_GE(t->log_texts(ANDROID_LOG_WARN).size(), 5u);
       }},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new tree, log and state, or records and log lines of the case before would
    // satisfy its checks. The HAL is started again after SetUp() for the same reason.
    TearDown();
    SetUp();
    start_hal();
    qosmgr_db::TreeOptions o;
    o.packages = {{"com.a", 10050}};
    booted_tree_with(c.xml, o);
    ASSERT_EQ(load(), 0);
    c.check(this, &ps_);
  }
}

TEST_F(PolicySchema, OnlyTheFirstInitIsApplied) {
  start_hal();
  booted_tree_with(wrap("<policy name=\"init\"><action type=\"file\" path=\"/proc/tunemgr/legacy/tunesrv_freq\" "
                        "value=\"first\"/></policy><policy name=\"init\"><action type=\"file\" "
                        "path=\"/proc/tunemgr/legacy/tunesrv_freq\" value=\"second\"/>"
                        "<action type=\"prop\" prop=\"a.b\" value=\"2\"/></policy>"));
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(get("/proc/tunemgr/legacy/tunesrv_freq"), "first");
  // The second init is not merged with the first: its prop action, which has no counterpart there,
  // is left out as well.
  EXPECT_EQ(prop("a.b"), "<unset>");
  EXPECT_TRUE(logged("INIT: UPDATE /proc/tunemgr/legacy/tunesrv_freq, first\n"));
  EXPECT_FALSE(logged("INIT: UPDATE /proc/tunemgr/legacy/tunesrv_freq, second\n"));
  // The search runs from the head of the list, so it finds the same policy that was applied.
  EXPECT_EQ(find_policy(&ps_, "init"), ps_.policies);
}

// --- Power scenarios -------------------------------------------------------------

TEST_F(PolicySchema, ScenarioConfigurationFollowsTheCommandCode) {
  auto hal = start_hal(5);
  booted_tree_with(wrap("<policy name=\"boost\"><action type=\"tuneservice\" cmd=\"SET_CLUSTER_0_CPU_CORE_FREQ_MIN\" value=\"2\"/>"
                        "<action type=\"file\" path=\"/proc/x\" value=\"1\"/></policy>"
                        "<event type=\"activity\" value=\"a\">"
                        "<action type=\"tuneservice\" cmd=\"SET_CLUSTER_1_CPU_CORE_MAX\" value=\"4\"/>"
                        "<action type=\"tuneservice\" cmd=\"SET_GPU_FREQ_MAX\" value=\"3\"/>"
                        "<action type=\"tuneservice\" cmd=\"SET_TURBO\" value=\"9\"/>"
                        "<action type=\"policy\" value=\"boost\"/></event>"
                        "<event type=\"sys\" path=\"/sys/x\" value=\"1\"/>"));
  ASSERT_EQ(load(), 0);
  // A code of 0x102 is split into command 2 and cluster 1, followed by the value: (2, 1, 4). GPU
  // code 7 has no cluster, so its value 3 comes straight after it. The unknown SET_TURBO is still
  // passed on, as -1. The policy's command is configured at the place where the event names the
  // policy, and its file action adds no call.
  std::vector<std::string> expected = {
      "scnReg",
      "scnConfig(5, 2, 1, 4, -1, -1)",
      "scnConfig(5, 7, 3, -1, -1, -1)",
      "scnConfig(5, -1, 9, -1, -1, -1)",
      "scnConfig(5, 3, 0, 2, -1, -1)",
      "scnReg",
  };
  EXPECT_EQ(hal->calls(), expected);
  // The HAL was started with 5, and each event takes the next handle, even one like the second
  // that configures nothing.
  EXPECT_EQ(get_event(ps_.events, 0)->handle, 5);
  EXPECT_EQ(get_event(ps_.events, 1)->handle, 6);
  // The log shows the low byte of 0x102, without the cluster.
  EXPECT_TRUE(logged("\tAction(Ser)->cmd:2, value:4\n"));
  EXPECT_TRUE(logged("\tAction(Ser)->cmd:-1, value:9\n"));
}

TEST_F(PolicySchema, TuneServiceCommandTable) {
  // The cluster 1 codes are those of cluster 0 plus 0x100, which is what lets the configuration
  // step take them apart. Names are compared with their case; no match gives -1.
  const std::pair<const char*, int> table[] = {
      {"SET_CLUSTER_0_CPU_CORE_MIN", 1},         {"SET_CLUSTER_0_CPU_CORE_MAX", 2},
      {"SET_CLUSTER_0_CPU_CORE_FREQ_MIN", 3},    {"SET_CLUSTER_0_CPU_CORE_FREQ_MAX", 4},
      {"SET_CLUSTER_1_CPU_CORE_MIN", 0x101},     {"SET_CLUSTER_1_CPU_CORE_MAX", 0x102},
      {"SET_CLUSTER_1_CPU_CORE_FREQ_MIN", 0x103}, {"SET_CLUSTER_1_CPU_CORE_FREQ_MAX", 0x104},
      {"SET_GPU_FREQ_MIN", 6},                   {"SET_GPU_FREQ_MAX", 7},
      {"SET_VCORE_MIN", 10},                     {"SET_SCREEN_OFF_STATE", 11},
      {"set_gpu_freq_max", -1},                  {"", -1},
  };
  for (const auto& [name, code] : table) EXPECT_EQ(get_tuneservice_cmd(name), code) << name;
}

TEST_F(PolicySchema, MissingNamedPolicyParks) {
  // Two ways to the same end: a name that no policy has, and a policy that exists but has no
  // actions.
  for (const char* body : {"<event type=\"activity\" value=\"a\"><action type=\"policy\" value=\"nope\"/></event>",
                           "<policy name=\"empty\"/><event type=\"activity\" value=\"a\">"
                           "<action type=\"policy\" value=\"empty\"/></event>"}) {
    SCOPED_TRACE(body);
    TearDown();
    SetUp();
    start_hal();
    booted_tree_with(wrap(body));
    bool parked = false;
    load(&parked);
    EXPECT_TRUE(parked);
    EXPECT_TRUE(logged("Not found the match policy"));
    // The state property stays unset, so the start-up did not reach the step that reports
    // "running".
    EXPECT_EQ(prop("sys.qosmgr.state"), "<unset>");
  }
}

TEST_F(PolicySchema, WithoutHalEveryEventGetsMinusOne) {
  booted_tree_with(wrap("<event type=\"activity\" value=\"a\"><action type=\"tuneservice\" "
                        "cmd=\"SET_GPU_FREQ_MAX\" value=\"3\"/></event>"));
  ASSERT_EQ(load(), 0);
  // A HAL that can't be loaded does not stop the start-up: load() returns 0, and -1 marks the
  // event as having no scenario.
  EXPECT_EQ(get_event(ps_.events, 0)->handle, -1);
  EXPECT_EQ(count_logged("Couldn't load power HAL service"), 1);
}

// --- Refused files -------------------------------------------------------------------

class PolicyLayers : public QosmgrTest {};

TEST_F(PolicyLayers, RefusedFilesChangeNothing) {
  // The policy holds a file write, a property, cgroup control and a scenario, so that a partly
  // applied file would show in the snapshot or in the HAL calls.
  const std::string good = wrap(
      "<policy name=\"init\"><action type=\"file\" path=\"/proc/tunemgr/legacy/tunesrv_core\" value=\"3\"/>"
      "<action type=\"prop\" prop=\"persist.q\" value=\"1\"/><action type=\"cgroup\" subsys=\"cpu\" value=\"x\"/></policy>"
      "<event type=\"activity\" value=\"a\"><action type=\"tuneservice\" cmd=\"SET_GPU_FREQ_MAX\" value=\"3\"/></event>");
  std::string encoded = qosmgr_db::encode(good, QOSMGR_DB_SCRAMBLE);
  std::string damaged = encoded;
  // Raised by the constant like the rest, so that the decoder meets a real asterisk once the
  // constant is taken off. What was decoded before it is XML that breaks off in the middle.
  damaged[encoded.size() / 2] = char(uint8_t('*') + QOSMGR_DB_SCRAMBLE);
  const struct {
    const char* name;
    std::string stored;
    const char* error;
  } cases[] = {
      {"size 0", "", "Parsing config error: no element found\n"},
      {"base64 damaged mid-file", damaged, nullptr},
      {"wrong constant", qosmgr_db::encode(good, QOSMGR_DB_SCRAMBLE + 1), nullptr},
      {"not XML", qosmgr_db::encode("policy name=init", QOSMGR_DB_SCRAMBLE), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto hal = start_hal();
    booted_tree_with("");
    // Stored before the snapshot, so the comparison shows just what the load itself does.
    put(QOSMGR_CONFIG, c.stored);
    auto before = snapshot();
    bool parked = false;
    load(&parked);
    EXPECT_TRUE(parked);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(hal->calls().empty());
    bool parse_error = false;
    // rfind() with start 0 can match at the beginning alone, which makes this a test of the line's
    // prefix. The exact wording is checked for the empty file, where it is known.
    for (const auto& l : log_texts(ANDROID_LOG_ERROR)) parse_error |= l.rfind("Parsing config error: ", 0) == 0;
    EXPECT_TRUE(parse_error);
    if (c.error) {
      EXPECT_TRUE(logged(c.error));
    }
    EXPECT_TRUE(logged("!!!"));
  }
}

TEST_F(PolicyLayers, LineFeedInsideAGroupIsAccepted) {
  auto hal = start_hal();
  booted_tree_with("");
  // The constant 0 leaves plain base64, in which positions can be chosen. The first line feed
  // splits the first group after 2 characters; the pair at 9 falls between the second and the
  // third group, since the first insertion moved the text by one.
  std::string text = qosmgr_db::encode(wrap("<policy name=\"init\"><action type=\"prop\" prop=\"a.b\" value=\"7\"/></policy>"), 0);
  text.insert(2, "\n");
  text.insert(9, "\n\n");
  // Raised after the insertions, so that the added line feeds carry the constant too.
  for (char& ch : text) ch = char(uint8_t(ch) + QOSMGR_DB_SCRAMBLE);
  put(QOSMGR_CONFIG, text);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(prop("a.b"), "7");
}

TEST_F(PolicyLayers, MissingFileReturnsMinusOne) {
  booted_tree_with("");
  auto before = snapshot();
  // An absent file makes load() return -1, unlike a file that is present but refused, which parks
  // the daemon.
  EXPECT_EQ(load(), -1);
  EXPECT_TRUE(logged("can't open the config:/system/vendor/etc/qosmgr.db"));
  EXPECT_EQ(snapshot(), before);
}

// --- Start-up -----------------------------------------------------------------------

class PolicyStartup : public QosmgrTest {};

// Has each kind of init action. The bogus subsystem must add nothing to the mask, and "throttle"
// selects the block-I/O mode.
const char* const kCgroupPolicy =
    "<policy name=\"init\">"
    "<action type=\"file\" path=\"/proc/tunemgr/legacy/tunesrv_core\" value=\"2\"/>"
    "<action type=\"prop\" prop=\"persist.qos\" value=\"on\"/>"
    "<action type=\"cgroup\" subsys=\"blkio\" value=\"throttle\"/>"
    "<action type=\"cgroup\" subsys=\"cpu\" value=\"x\"/>"
    "<action type=\"cgroup\" subsys=\"freezer\" value=\"x\"/>"
    "<action type=\"cgroup\" subsys=\"bogus\" value=\"x\"/>"
    "</policy>";

TEST_F(PolicyStartup, WaitsForBootThenAppliesInit) {
  auto hal = start_hal();
  qosmgr_db::TreeOptions o;
  o.policy_xml = wrap(kCgroupPolicy);
  tree(o);
  // Sleeps are counted from 0, so the boot property appears during the second one and two waits of
  // 5 seconds are logged. A sleep of 10 seconds is the sign of a parked daemon; the exception ends
  // it.
  fp_host::clock_set_sleep_hook([](size_t index, uint64_t ns) {
    if (ns == 10000000000ull) throw Parked{};
    if (index == 1) property_set("sys.boot_completed", "1");
  });
  ASSERT_EQ(load(), 0);
  std::vector<uint64_t> sleeps = fp_host::clock_recorded_sleeps_ns();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 5000000000ull);
  EXPECT_EQ(sleeps[1], 5000000000ull);
  EXPECT_EQ(count_logged("wait for service ready"), 2);
  EXPECT_TRUE(logged("service ready"));

  EXPECT_EQ(get("/proc/tunemgr/legacy/tunesrv_core"), "2");
  EXPECT_EQ(prop("persist.qos"), "on");
  EXPECT_TRUE(logged("INIT: UPDATE /proc/tunemgr/legacy/tunesrv_core, 2\n"));
  EXPECT_TRUE(logged("INIT: UPDATE persist.qos, on\n"));
  EXPECT_TRUE(logged("ACCT PATH:/acct"));
  EXPECT_TRUE(logged("/data->253:0\n"));
  EXPECT_EQ(ps_.data_major, 253);
  EXPECT_EQ(ps_.data_minor, 0);

  // The four built-in events, each with a scenario.
  const char* paths[] = {AMS_PROCESS, AMS_FOREGROUND, AMS_USAGE, AMS_IME};
  const char* values[] = {"-1,-1", "notify", "notify", "notify"};
  // The policy names no events, so the built-in ones are the whole list and their handles run from
  // 1 to 4.
  ASSERT_EQ(ps_.event_count, 4);
  for (int i = 0; i < 4; ++i) {
    policy_event* e = get_event(ps_.events, i);
    EXPECT_EQ(e->kind, EVENT_SYS);
    EXPECT_STREQ(e->path, paths[i]);
    EXPECT_STREQ(e->value, values[i]);
    EXPECT_EQ(e->handle, i + 1);
    EXPECT_EQ(e->action_count, i == 0 ? 1 : 0);
  }
  policy_action* builtin = ps_.events->actions;
  EXPECT_EQ(builtin->type, ACTION_CGROUP);
  EXPECT_STREQ(builtin->path, "cgroup");
  EXPECT_STREQ(builtin->data, "cgroup");
  // The three known subsystem actions are gathered in one mask on a single action: 0x43 in its log
  // line is the 67 of the "ps state" line.
  EXPECT_EQ(builtin->mask, CG_BLKIO | CG_CPU | CG_FREEZER);
  EXPECT_EQ(builtin->blkio_modes, BLKIO_THROTTLE);
  EXPECT_EQ(ps_.mask, CG_BLKIO | CG_CPU | CG_FREEZER);
  EXPECT_EQ(ps_.blkio_mode, BLKIO_THROTTLE);
  EXPECT_TRUE(logged("\tAction(CGroup)->subsys:cgroup, value:cgroup, val:2, mask=0x43\n"));
  EXPECT_TRUE(logged("Event(sys):handle=2, /sys/power/qosmgr/ams/foreground, value:notify, condition:0\n"));
  EXPECT_TRUE(logged("ps state:67"));
  for (int fd : ps_.cg_fds) EXPECT_GE(fd, 0);
  EXPECT_EQ(prop("sys.qosmgr.state"), "running");
  // The state was not "running" before this load, so it counts as a first start, not a restart.
  EXPECT_FALSE(logged("restart!!!"));
}

TEST_F(PolicyStartup, ACgroupFileThatWillNotOpenRollsBack) {
  // Without one of the two cpu files no descriptor stays open, not even one of the other
  // subsystem. Without the blkio file the cpu descriptors, up to CG_FD_CPU_TOP, stay open and the
  // later ones are closed.
  struct Case {
    const char* missing;
    bool cpu_open;
  } cases[] = {{"/dev/cpuctl/qosmgr_bg/tasks", false}, {"/dev/blkio/qosmgr_bg/tasks", true},
               {"/dev/cpuctl/tasks", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    TearDown();
    SetUp();
    booted_tree_with(wrap(kCgroupPolicy));
    std::filesystem::remove(host(c.missing));
    // The load succeeds all the same; the failure shows in the log and in the descriptors left at
    // -1.
    ASSERT_EQ(load(), 0);
    EXPECT_TRUE(logged(std::string("open ") + c.missing + " fail, errno:2"));
    for (int i = 0; i < CG_FD_COUNT; ++i) {
      bool expect_open = c.cpu_open && i <= CG_FD_CPU_TOP;
      EXPECT_EQ(ps_.cg_fds[i] >= 0, expect_open) << i;
    }
  }
}

TEST_F(PolicyStartup, RestartRegistersTheControlledUidsAgain) {
  qosmgr_db::TreeOptions o;
  o.packages = {{"com.wl", 10077}};
  booted_tree_with(wrap(kCgroupPolicy), o);
  // A state left at "running" by an earlier run, together with cgroup control, is what makes this
  // load a restart.
  property_set("sys.qosmgr.state", "running");
  // Just 10050 and 10061 are taken up again: "abc" and "10060x" are not whole numbers, and 999 is
  // left out although it is one.
  for (const char* d : {"/acct/uid_10050", "/acct/uid_999", "/acct/uid_abc", "/acct/uid_10060x",
                        "/acct/uid_10061"}) {
    std::filesystem::create_directories(host(d));
  }
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(logged("restart!!!"));
  std::vector<int> uids;
  for (uid_mgr* u = ps_.uids; u; u = u->next) {
    uids.push_back(u->uid);
    // The limits begin at the default, as the folder name gives nothing but the uid.
    EXPECT_EQ(u->read_limit, DEFAULT_BLKIO_LIMIT);
    EXPECT_EQ(u->base_write, DEFAULT_BLKIO_LIMIT);
  }
  // A folder is listed in no fixed order, so the uids are sorted before they are compared.
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<int>{10050, 10061}));
  EXPECT_TRUE(logged("Restore Uid:10050"));
  // No group was created, no process added.
  EXPECT_FALSE(exists("/sys/fs/cgroup/freezer/uid_10050"));
  EXPECT_EQ(prop("sys.qosmgr.state"), "running");
}

TEST_F(PolicyStartup, RunningStateWithoutCgroupControlIsNoRestart) {
  booted_tree_with(wrap("<policy name=\"init\"/>"));
  property_set("sys.qosmgr.state", "running");
  std::filesystem::create_directories(host("/acct/uid_10050"));
  ASSERT_EQ(load(), 0);
  EXPECT_FALSE(logged("restart!!!"));
  EXPECT_EQ(ps_.uids, nullptr);
}

TEST_F(PolicyStartup, MountTableWithoutDataIsLogged) {
  booted_tree_with(wrap(kCgroupPolicy));
  // Replaces the mount table of the prepared tree; it has to happen before load(), which looks up
  // the device of /data.
  put("/proc/mounts", "rootfs / rootfs ro 0 0\n/dev/block/sda1 /cache ext4 rw 0 0\n");
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(logged("no /data in /proc/mounts: block-I/O limits of its device are not written"));
  EXPECT_EQ(ps_.data_major, -1);
  EXPECT_EQ(ps_.data_minor, -1);
  // With the device numbers at -1 the call must leave the limit file empty, since a limit line has
  // to name a device.
  make_ioctl(&ps_, 1);
  EXPECT_EQ(get("/dev/blkio/qosmgr_bg/blkio.throttle.read_bps_device"), "");
}

TEST_F(PolicyStartup, MemcgAppsIsTheAcctPathWhenWritable) {
  booted_tree_with(wrap("<policy name=\"init\"/>"));
  // The presence of this tasks file makes the memcg folder win over /acct, which the earlier
  // start-up test gets without it.
  put("/dev/memcg/apps/tasks", "");
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(logged("ACCT PATH:/dev/memcg/apps"));
  EXPECT_STREQ(ps_.acct_path, "/dev/memcg/apps");
}

TEST_F(PolicyStartup, SavedValuesForRestores) {
  // "0-3" means 4 CPUs and one -1, "0-7" means 8 CPUs and two. 6 CPUs have no reset text, so the
  // saved value stays empty. The last case shows that the closing line feed may be missing.
  const struct {
    const char* cpus;
    const char* reset;
  } cases[] = {{"0-3\n", "-1"}, {"0-7\n", "-1 -1"}, {"0-5\n", ""}, {"0-7", "-1 -1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpus);
    TearDown();
    SetUp();
    booted_tree_with(wrap("<policy name=\"init\"/><policy name=\"p\">"
                          "<action type=\"file\" path=\"/proc/pwq/policy/ut_fix_freq_idx\" value=\"5\"/>"
                          "<action type=\"file\" path=\"/proc/other\" value=\"5\"/>"
                          "<action type=\"file\" path=\"/proc/absent\" value=\"5\"/>"
                          "<action type=\"prop\" prop=\"p.set\" value=\"5\"/>"
                          "<action type=\"prop\" prop=\"p.unset\" value=\"5\"/></policy>"));
    put("/sys/devices/system/cpu/possible", c.cpus);
    put("/proc/other", "old text\n");
    property_set("p.set", "before");
    ASSERT_EQ(load(), 0);
    // Index 1 is the policy "p", which is not applied by the load. Its values are saved all the
    // same, because an event may apply and undo them later.
    policy_action* a = get_policy(ps_.policies, 1)->actions;
    EXPECT_STREQ(a->org, c.reset);
    // Kept with its line feed, so that a restore writes back the same bytes.
    EXPECT_STREQ(a->next->org, "old text\n");
    // An absent file and an unset property both save an empty text.
    EXPECT_STREQ(a->next->next->org, "");
    EXPECT_STREQ(a->next->next->next->prop_org, "before");
    EXPECT_STREQ(a->next->next->next->next->prop_org, "");
    if (!*c.reset) {
      EXPECT_TRUE(logged("wrong core : -1"));
    }
  }
}

}  // namespace
