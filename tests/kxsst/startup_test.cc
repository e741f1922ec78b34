// Partition file and start-up of the storage server.
#include <thread>

#include "sst_fixture.h"

namespace ssttest {
namespace {

// Records(2) gives "p0 vfs 0 100 0 10 rw" and "p1 vfs 1 100 0 10 rw". A record's pipe id must
// equal its position in the table, so a table that begins with these lines is accepted only with
// first = 0. The ids are written in decimal, and p10 at position 10 is accepted, so the parser
// reads them as decimal, unlike the sizes.
std::string Records(int n, int first = 0) {
  std::string s;
  for (int i = first; i < first + n; ++i)
    s += "p" + std::to_string(i) + " vfs " + std::to_string(i) + " 100 0 10 rw\n";
  return s;
}

struct ParseCase {
  const char* what;
  std::string text;
  int records;            // g_partition_nbr
  const char* log;        // expected in the console ("" for none)
};

class PartitionFile : public SstTest {
 protected:
  // Each text is parsed in a task of its own, so console_ holds the output of this case alone. The
  // parser leaves its records in globals, which the tests read afterwards. n starts at -1 to tell
  // a parser that never ran from an empty table, which gives 0.
  int Parse(const std::string& text) {
    WriteTable(text);
    l4host::Task* t = l4host::task_create("parse");
    int n = -1;
    l4host::thread_run(t, [&] { n = parse_partition_file(); });
    console_ = l4host::task_console_text(t);
    return n;
  }
  std::string console_;
};

TEST_F(PartitionFile, Table) {
  std::string name31(31, 'n'), name32(32, 'n');
  const ParseCase cases[] = {
      {"comments only", "# one\n\n   \t\n  # two\n", 0, ""},
      {"missing flag on line 3",
       "a vfs 0 100 0 1 rw\nb vfs 1 100 0 1 rw\nc vfs 2 100 0 1\nd vfs 3 100 0 1 rw\n", 2,
       "Error parsing flag"},
      {"no final newline", "a vfs 0 100 0 1 rw\nb rpmb 1 100 0 1 ro", 2, ""},
      {"61 records", Records(61), 60, ""},
      {"pipe id out of position", "a vfs 0 100 0 1 rw\nb vfs 5 100 0 1 rw\nc vfs 2 1 0 1 rw\n", 1,
       "Error parsing pipeid"},
      {"name of 31 characters", name31 + " vfs 0 100 0 1 rw\n", 1, ""},
      {"name of 32 characters", "a vfs 0 1 0 1 rw\n" + name32 + " vfs 1 100 0 1 rw\n", 1,
       "Error parsing name"},
      {"missing level", "a\n", 0, "Error parsing sst_level"},
      {"missing size", "a vfs 0 100 0\n", 0, "Error parsing size"},
      {"line longer than the buffer", "a vfs 0 100 0 1 rw" + std::string(300, ' ') + "x\nb vfs 1 1 0 1 rw\n",
       0, ""},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Parse(c.text), c.records) << c.what;
    EXPECT_EQ(g_partition_nbr, c.records) << c.what;
    // An empty log means that the case makes no demand on the console, not that the console must
    // be empty.
    if (*c.log) {
      EXPECT_NE(console_.find(c.log), std::string::npos) << c.what << "\n" << console_;
    }
  }
}

TEST_F(PartitionFile, FieldsAndLenientNumbers) {
  // Block size, start and size are read as hexadecimal up to the first character that does not
  // fit: "12zz" gives 0x12, and a 0x prefix is accepted. Words after the flag are ignored.
  ASSERT_EQ(Parse("  a\tvfs 0 12zz 0x200 1f rw extra fields\n"
                  "b rpmb 1zz 100 7FFFFFFFFF 10 ro\n"
                  "c disk 2 100 100 2 wx\n"),
            3);
  const sst_partition& a = g_partition_info[0];
  EXPECT_STREQ(a.partition_name, "a");
  EXPECT_EQ(a.sst_level, 0x40);
  EXPECT_EQ(a.blocksize, 0x12u);
  EXPECT_EQ(a.start, 0x200u);
  EXPECT_EQ(a.size, 0x1Fu);
  // Block size times number of blocks: 0x12 * 0x1F is 18 * 31 = 558 bytes.
  EXPECT_EQ(a.byte_size, 0x12u * 0x1Fu);
  EXPECT_EQ(a.flag, 5);
  EXPECT_EQ(a.valid, 1);
  const sst_partition& b = g_partition_info[1];
  EXPECT_EQ(b.sst_level, 0x80);
  EXPECT_EQ(b.pipeid, 1);
  EXPECT_EQ(b.start, 0x7FFFFFFFu);  // saturated
  EXPECT_EQ(b.flag, 4);
  const sst_partition& c = g_partition_info[2];
  // An unknown level or flag does not reject the record; it is kept with 0xFF in that field. Known
  // texts give 0x40 for vfs, 0x80 for rpmb, 5 for rw and 4 for ro.
  EXPECT_EQ(c.sst_level, 0xFF);
  EXPECT_EQ(c.flag, 0xFF);
}

// WriteTable() is not called, so the rom folder exists but holds no partition file.
TEST_F(PartitionFile, MissingFileIsAnEmptyTable) {
  l4host::Task* t = l4host::task_create("parse");
  int n = -1;
  l4host::thread_run(t, [&] { n = parse_partition_file(); });
  EXPECT_EQ(n, 0);
  EXPECT_NE(l4host::task_console_text(t).find("open rom/sst.partition failed"), std::string::npos);
}

class StartUp : public SstTest {};

TEST_F(StartUp, ServesAfterAnnouncingItself) {
  Start();
  ASSERT_TRUE(server_.serving);
  auto msgs = l4host::standins::stats(server_.msg).messages;
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].code, 0x41u);
  EXPECT_EQ(msgs[0].value, 0u);
  for (auto& [name, gate] : server_.gates) EXPECT_EQ(l4host::gate_bound_task(gate), server_.task) << name;
  // The default table has three vfs partitions as pipes 0 to 2, so the first RPMB pipe is 3.
  EXPECT_EQ(g_rpmb_pipe_id_start, 3);
  // The root of trust in the order of the three calls.
  l4_cap_idx_t pipe = Open("sys");
  // Byte 2 is the operation, 37, byte 3 the level and byte 4 the wanted length, 48. The data
  // starts at reply byte 9 and so ends at byte 56, and byte 1 holds 55, the number of bytes from 2
  // to 56.
  Reply r = Sst(pipe, {0, 0, 37, 0x40, 48});
  ASSERT_EQ(r.label, 0);
  ASSERT_GE(r.bytes.size(), 57u);
  EXPECT_EQ(r.bytes[1], 55);
  // SetUp() gives each root-of-trust byte its own index as value, 16 bytes per call. Results
  // stored in the wrong order or with swapped bytes would break the run from 0 to 47.
  for (unsigned i = 0; i < 48; ++i) EXPECT_EQ(r.bytes[9 + i], i) << i;
  std::vector<uint32_t> ids = monitor_->ids();
  std::vector<uint32_t> want = {0xB2000014u, 0xB2000014u, 0xB2000014u, 0xB200000Fu};
  EXPECT_EQ(ids, want);
  EXPECT_NE(Console().find("SST server rpmb mode is emmc rpmb!!!!"), std::string::npos);
}

struct ExitCase {
  const char* what;
  // Runs as before_run_, after the server has been created and before it runs, so it can reach
  // server_ as well as the monitor.
  std::function<void(SstTest&)> arrange;
  std::vector<std::string> omit;
  std::string table;
  int exit;
  const char* log;
};

TEST_F(StartUp, FailuresEndWithTheirStatusBeforeAnnouncing) {
  const ExitCase cases[] = {
      {"comments only", [](SstTest&) {}, {}, "# nothing\n", -2, "parse g_partition_info file failed"},
      {"missing gate", [](SstTest&) {}, {"tee1"}, kDefaultTable, -2,
       "is there a 'sst_server[1]' in the caps table?"},
      {"VM object not valid",
       [](SstTest& t) {
         // Injected from the program's own start hook, so that only the
         // program's slot allocations see it.
         t.extra_hooks_ = {[] { l4host::inject_fault(l4host::Fault::CapAlloc, 1); }};
       },
       {},
       kDefaultTable, -1, "capability is invalidate!"},
      {"second root-of-trust call",
       [](SstTest& t) {
         // The first of the three calls still succeeds, so this case stops the server halfway
         // through the sequence.
         nwmon::MonitorFault f;
         f.id = 0xB2000014u;
         f.occurrence = 2;
         f.label = -1;
         t.monitor_->add_fault(f);
       },
       {}, kDefaultTable, -13, "send NWL_SIP_GET_ROOT_OF_TRUST_AARCH32. Error:-1"},
      {"RPMB mode call",
       [](SstTest& t) {
         // Here the IPC itself fails, and its error code is folded into the exit status: -2000 - 5
         // = -2005.
         nwmon::MonitorFault f;
         f.id = 0xB200000Fu;
         f.ipc_error = 5;
         t.monitor_->add_fault(f);
       },
       {}, kDefaultTable, -2005, "SST t_send_2_vm Error!"},
      {"announcement", [](SstTest& t) { l4host::standins::msg_fail(t.server_.msg, 1); }, {},
       kDefaultTable, -1, "send message to reeagent fail"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The scope refers to the client task of the previous case, so it has to go before
    // kernel_reset(), as in TearDown() and Restart().
    scope_.reset();
    l4host::kernel_reset();
    l4host::clear_faults();
    // A new monitor starts without the faults that the previous case added.
    monitor_ = std::make_unique<nwmon::Monitor>();
    monitor_->install();
    before_run_ = [&] { c.arrange(*this); };
    Start(c.table, 0, c.omit);
    EXPECT_EQ(ExitCode(), c.exit);
    EXPECT_FALSE(server_.serving);
    auto msgs = l4host::standins::stats(server_.msg).messages;
    // The server must fail before it announces itself. Cases that exit with -1 are exempt, because
    // the failing announcement is one of them and may leave its message in the record.
    EXPECT_TRUE(msgs.empty() || c.exit == -1) << msgs.size();
    EXPECT_NE(Console().find(c.log), std::string::npos) << Console();
    before_run_ = nullptr;
    extra_hooks_.clear();
  }
}

// Two limits apply: the table keeps 60 records, but only pipe ids below 50 can be opened. Opening
// one of the higher ids answers -38 with 1 in the first byte, and the server keeps running.
TEST_F(StartUp, HigherPipeIdsAreKeptButCannotBeOpened) {
  Start(Records(61));
  ASSERT_TRUE(server_.serving);
  EXPECT_EQ(g_partition_nbr, 60);
  EXPECT_TRUE(l4_is_valid_cap(Open("p49")));
  for (int i : {50, 55, 59}) {
    Reply r = Admin("p" + std::to_string(i), 0);
    EXPECT_EQ(r.label, -38) << i;
    ASSERT_FALSE(r.bytes.empty());
    EXPECT_EQ(r.bytes[0], 1) << i;
  }
  // The 61st record is not read at all.
  EXPECT_EQ(server_.gates.size(), 60u);
}

}  // namespace
}  // namespace ssttest
