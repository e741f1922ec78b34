// The client's fingerprint road: arguments, the built-in configuration, the
// scene file as the simulated sensor reads it, the TA's events, and the
// commands against a scripted TA on the other end of the stream.
#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fpta_road.h"
#include "fpta_token.h"
#include "sensorhost/scene.h"
#include "test_data.h"

namespace {

using namespace fpclient;

// Assembles the value byte by byte, so the result is the same on a host of either byte order and p
// needs no alignment. The bytes 6, 0, 0, 0 give 6.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Stores v lowest byte first, the inverse of le32. It overwrites and never grows b, so the caller
// must already have at + 4 bytes in place.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A file that is missing or can't be opened reads as an empty string; ScriptedTa relies on this to
// see no finger before the first scene is written.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns a fresh folder for one test and deletes it with its contents when it goes out of scope.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/fpta-road-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing on a failed removal, which inside a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// ---- arguments ---------------------------------------------------------------

TEST(RoadArgs, ImageArguments) {
  struct Case {
    const char* text;
    bool ok;
    const char* path;
    bool window;
    int x, y;
  };
  // A suffix counts as a window only if what follows the last colon is two unsigned decimal
  // numbers with a comma between them; otherwise the colon belongs to the path. So "b:1,2:3,4"
  // splits into path "b:1,2" and window 3,4, while "a.pgm:-1,2" stays whole. An empty path is
  // refused, with or without a window.
  const Case cases[] = {
      {"a.pgm", true, "a.pgm", false, 0, 0},
      {"a.pgm:10,20", true, "a.pgm", true, 10, 20},
      {"/d/a.pgm:0,0", true, "/d/a.pgm", true, 0, 0},
      {"dir:x/a.pgm", true, "dir:x/a.pgm", false, 0, 0},
      {"a:1,2.pgm", true, "a:1,2.pgm", false, 0, 0},
      {"a.pgm:10", true, "a.pgm:10", false, 0, 0},
      {"a.pgm:-1,2", true, "a.pgm:-1,2", false, 0, 0},
      {"a.pgm:1,", true, "a.pgm:1,", false, 0, 0},
      {"b:1,2:3,4", true, "b:1,2", true, 3, 4},
      {":1,2", false, "", false, 0, 0},
      {"", false, "", false, 0, 0},
  };
  for (const Case& c : cases) {
    // A new object per case, so that a window left from the case before can't pass for the
    // expected defaults of false, 0 and 0.
    ImageArg a;
    ASSERT_EQ(parse_image_arg(c.text, &a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.path, c.path) << c.text;
    EXPECT_EQ(a.window, c.window) << c.text;
    EXPECT_EQ(a.x, c.x) << c.text;
    EXPECT_EQ(a.y, c.y) << c.text;
  }
}

TEST(RoadArgs, ChipAndFingerIds) {
  // Chip ids are read as hexadecimal with or without the 0x prefix, and more than four digits are
  // refused. A wanted value of -1 marks text that must be refused.
  const std::pair<const char*, int> chips[] = {{"5781", 0x5781}, {"0x5781", 0x5781},
                                               {"0X5733", 0x5733}, {"5702", 0x5702},
                                               {"", -1},           {"0x", -1},
                                               {"12345", -1},      {"57g1", -1},
                                               {"-5781", -1}};
  for (const auto& [text, want] : chips) {
    uint16_t id = 0;
    EXPECT_EQ(parse_chip_id(text, &id), want >= 0) << text;
    if (want >= 0) {
      EXPECT_EQ(id, want) << text;
    }
  }
  // "all" yields fid 0, which is why a typed "0" is refused: it would otherwise ask for the
  // removal of everything. The wanted values are long long so that the largest fid, 4294967295,
  // and the refusal mark -1 both fit.
  const std::pair<const char*, long long> fids[] = {
      {"all", 0},   {"12", 12},         {"0x10", 16},  {"4294967295", 4294967295ll},
      {"0", -1},    {"-1", -1},         {"+1", -1},    {"4294967296", -1},
      {"abc", -1},  {"12x", -1},        {"", -1}};
  for (const auto& [text, want] : fids) {
    // The start value 99 is not a wanted result, so a parser that reports success without storing
    // a fid is caught.
    uint32_t fid = 99;
    EXPECT_EQ(parse_fid_arg(text, &fid), want >= 0) << text;
    if (want >= 0) {
      EXPECT_EQ(fid, uint32_t(want)) << text;
    }
  }
}

TEST(RoadArgs, Commands) {
  struct Case {
    const char* cmd;
    std::vector<std::string> args;
    bool ok;
  };
  // Enrol takes one or more images, verify exactly one, list none and delete exactly one fid. The
  // option --config needs a value and may appear once; its value is not counted as an image, so
  // enrol with only --config fails.
  const Case cases[] = {
      {"enrol", {"a.pgm"}, true},
      {"enrol", {"a.pgm:1,2", "b.pgm", "--config", "c.bin"}, true},
      {"enrol", {}, false},
      {"enrol", {"--config", "c.bin"}, false},
      {"verify", {"a.pgm"}, true},
      {"verify", {"a.pgm", "b.pgm"}, false},
      {"verify", {}, false},
      {"list", {}, true},
      {"list", {"--config", "c.bin"}, true},
      {"list", {"x"}, false},
      {"delete", {"all"}, true},
      {"delete", {"0x1234"}, true},
      {"delete", {}, false},
      {"delete", {"0"}, false},
      {"delete", {"1", "2"}, false},
      {"list", {"--config"}, false},
      {"list", {"--config", "a", "--config", "b"}, false},
      {"session", {}, false},
  };
  for (const Case& c : cases) {
    RoadArgs a;
    std::string why;
    EXPECT_EQ(parse_road_args(c.cmd, c.args, &a, &why), c.ok) << c.cmd << " " << c.args.size();
    // A refusal must also give a reason.
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.cmd;
    }
  }
  // The option stands before the images here, whereas the table has it after them; both orders
  // have to parse, and the images must keep the order in which they were typed because captures
  // cycle through them.
  RoadArgs a;
  std::string why;
  ASSERT_TRUE(parse_road_args("enrol", {"--config", "c.bin", "a.pgm:3,4", "b.pgm"}, &a, &why));
  EXPECT_EQ(a.config_path, "c.bin");
  ASSERT_EQ(a.images.size(), 2u);
  EXPECT_EQ(a.images[0].path, "a.pgm");
  EXPECT_EQ(a.images[0].x, 3);
  EXPECT_EQ(a.images[1].path, "b.pgm");
  ASSERT_TRUE(parse_road_args("delete", {"0x1234"}, &a, &why));
  EXPECT_EQ(a.fid, 0x1234u);
  EXPECT_TRUE(is_road_command("verify"));
  EXPECT_FALSE(is_road_command("send"));
}

TEST(RoadArgs, ConfigurationFile) {
  TempDir d;
  const std::string good = d.path + "/good.bin", bad = d.path + "/bad.bin";
  // A configuration is accepted by its length alone: 459 bytes of value 7 load unchanged, and one
  // byte fewer is refused with the length found in the message.
  std::vector<char> b(459, 7);
  std::ofstream(good, std::ios::binary).write(b.data(), 459);
  std::ofstream(bad, std::ios::binary).write(b.data(), 458);
  std::vector<uint8_t> config;
  std::string why;
  ASSERT_TRUE(load_config(good, &config, &why));
  EXPECT_EQ(config, std::vector<uint8_t>(459, 7));
  EXPECT_FALSE(load_config(bad, &config, &why));
  EXPECT_NE(why.find("458 bytes"), std::string::npos) << why;
  EXPECT_FALSE(load_config(d.path + "/none.bin", &config, &why));
}

// ---- the built-in configuration ------------------------------------------------

TEST(RoadConfig, BuiltInBytes) {
  // Every byte written out: the fields set, all others zero.
  std::vector<uint8_t> want(459, 0);
  want[23] = 15;                            // enroll.max_count
  want[31] = 5;                             // algo.max_templates
  want[35] = 1;                             // auth.retry_count
  want[39] = 20;                            // algo.min_quality
  want[43] = 40;                            // algo.min_coverage
  want[47] = 1;                             // capture.frame_num
  want[54] = 1;                             // 577x resampling
  want[363] = want[367] = want[371] = want[375] = 20;  // 577x finger thresholds
  want[405] = 5;                            // nav.frm_num_min
  want[406] = 100;                          // nav.frm_num_max
  want[407] = want[408] = 18;               // nav.thresh_x, nav.thresh_y
  want[411] = 2;                            // log level
  want[444] = 4;                            // enroll.slow_status
  const std::vector<uint8_t> got = builtin_config();
  // The size has to hold before the loop, which indexes got by the length of want. Inside the loop
  // EXPECT is used, so one run reports each differing offset and not just the first.
  ASSERT_EQ(got.size(), 459u);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "byte " << i;
  // What stays off: key, navigation, fake check, dumps, automatic count.
  EXPECT_EQ(le32(got.data()), 0u);
  EXPECT_EQ(got[4], 0);
  EXPECT_EQ(got[56], 0);
  EXPECT_EQ(got[415], 0);
  EXPECT_EQ(le32(got.data() + 27), 0u);
}

// ---- the scene file --------------------------------------------------------------

TEST(RoadScene, WrittenByRenameAndReadByTheSensor) {
  TempDir d;
  const std::string dev = d.path + "/device";  // made by the first write
  const std::string print = fp_test::data_path("fvc2002/DB3_B/101_1.pgm");
  std::string error;
  ASSERT_TRUE(write_scene(dev, scene_text(Placement{print, 10, 20}), &error)) << error;
  const std::string file = dev + "/sensor-scene";
  EXPECT_EQ(read_text(file), "finger on " + print + " 10 20\n");

  // The same Scene object serves the three reads below, so it has to notice by itself that the
  // file has been replaced between calls.
  sensorhost::Scene scene;
  scene.file = file;
  sensorhost::Finger f = scene.finger(0);
  ASSERT_TRUE(f.on);
  ASSERT_TRUE(f.print);
  EXPECT_EQ(f.print->cols, 300);
  EXPECT_EQ(f.x, 10);
  EXPECT_EQ(f.y, 20);

  // The inode number tells a replacement from a rewrite. Writing into the existing file would keep
  // the number; a new file that exists beside the old one until the rename must have another.
  // Readers thus get either the old text or the new, never half of one.
  struct stat before, after;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ASSERT_TRUE(write_scene(dev, scene_text(std::nullopt), &error)) << error;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // replaced, never rewritten in place
  EXPECT_EQ(read_text(file), "finger off\n");
  EXPECT_FALSE(scene.finger(1000).on);
  ASSERT_TRUE(write_scene(dev, scene_text(Placement{print, 30, 40}), &error));
  f = scene.finger(2000);
  EXPECT_TRUE(f.on);
  EXPECT_EQ(f.x, 30);

  // No temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dev)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"sensor-scene"});
}

TEST(RoadScene, UnwritableFolderIsAnError) {
  std::string error;
  // The kernel lets nobody create a folder in /proc, not even root, so this fails whichever user
  // runs the test.
  EXPECT_FALSE(write_scene("/proc/fpta-road-none", "finger off\n", &error));
  EXPECT_FALSE(error.empty());
}

// Pass 0 uses the given window or the centre, (300 - 80) / 2 = 110. Later passes step around that
// point in eight directions by 16 pixels, and by 16 more for each full turn: passes 1, 9 and 17
// move right by 16, 32 and 48, so 5 becomes 53 on pass 17. Results are held inside the print: on
// pass 3, 5 - 16 = -11 becomes 0.
TEST(RoadScene, WindowsOfLaterPasses) {
  const PrintInfo centre{"/p.pgm", 300, 300, false, 0, 0};
  const PrintInfo given{"/p.pgm", 300, 300, true, 5, 200};
  struct Case {
    const PrintInfo* p;
    int pass, x, y;
  };
  const Case cases[] = {
      {&centre, 0, 110, 110}, {&centre, 1, 126, 110}, {&centre, 2, 110, 126},
      {&centre, 3, 94, 110},  {&centre, 4, 110, 94},  {&centre, 5, 126, 126},
      {&centre, 9, 142, 110}, {&given, 0, 5, 200},    {&given, 3, 0, 200},
      {&given, 2, 5, 216},    {&given, 17, 53, 200},
  };
  for (const Case& c : cases) {
    const Placement w = place(*c.p, c.pass, 80, 80);
    EXPECT_EQ(w.x, c.x) << "pass " << c.pass;
    EXPECT_EQ(w.y, c.y) << "pass " << c.pass;
    EXPECT_EQ(w.path, "/p.pgm");
  }
  // A print smaller than the sensor keeps its corner.
  const Placement w = place(PrintInfo{"/s.pgm", 60, 60, false, 0, 0}, 3, 80, 80);
  EXPECT_EQ(w.x, 0);
  EXPECT_EQ(w.y, 0);
}

// ---- events ------------------------------------------------------------------

TEST(RoadEvents, ParsedFromTheirBytes) {
  // Twelve little-endian bytes: a 32-bit type, the 16-bit device state and interrupt number, then
  // a 32-bit work mode. ScriptedTa fills the same offsets when it answers a query.
  std::vector<uint8_t> st = {6, 0, 0, 0, 3, 0, 5, 0, 2, 0, 0, 0};
  std::optional<IrqStatus> s = parse_irq_status(st.data(), st.size());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, 6u);
  EXPECT_EQ(s->device_state, 3);
  EXPECT_EQ(s->irq, 5);
  EXPECT_EQ(s->work_mode, 2u);
  EXPECT_FALSE(parse_irq_status(st.data(), 11));

  // Bytes past the first 24 hold 0xEE, so a parser that took a field from beyond the event's head
  // would show it in the values below.
  std::vector<uint8_t> en(96, 0xEE);
  const uint8_t head[24] = {2, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 3, 0, 0, 0, 0, 0, 0, 0,
                            1, 0, 0, 0, 87, 45, 1, 0};
  std::copy(head, head + 24, en.begin());
  std::optional<EnrollEvent> e = parse_enroll_event(en.data(), en.size());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->fid, 0x12345678u);
  EXPECT_EQ(e->remaining, 3);
  EXPECT_EQ(e->duplicate, 0u);
  EXPECT_EQ(e->status, 1u);
  EXPECT_EQ(e->coverage, 87);
  EXPECT_EQ(e->quality, 45);
  EXPECT_EQ(e->sensor_ok, 1);
  EXPECT_EQ(e->slide, 0);
  // The first word is the event type, and an enrolment event is refused unless it is 2.
  en[0] = 1;
  EXPECT_FALSE(parse_enroll_event(en.data(), en.size()));
  en[0] = 2;
  // One byte short of the 24 that the fields occupy.
  EXPECT_FALSE(parse_enroll_event(en.data(), 23));
  // The remaining count is signed: four 0xFF bytes must read as -1, not as 4294967295.
  en[8] = 0xFF, en[9] = 0xFF, en[10] = 0xFF, en[11] = 0xFF;
  EXPECT_EQ(parse_enroll_event(en.data(), en.size())->remaining, -1);

  std::vector<uint8_t> au(96, 0);
  au[0] = 1;
  au[4] = 0x21, au[5] = 0x43;
  au[8] = 200, au[9] = 91, au[10] = 60, au[11] = 1;
  au[12] = 5;
  au[16] = 1;
  // Numbers the 69 token bytes from 1, so that a copy starting at the wrong offset or ending early
  // shows at either end.
  for (size_t i = 0; i < 69; ++i) au[24 + i] = uint8_t(i + 1);
  std::optional<AuthEvent> a = parse_auth_event(au.data(), au.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->fid, 0x4321u);
  EXPECT_EQ(a->score, 200);
  EXPECT_EQ(a->coverage, 91);
  EXPECT_EQ(a->quality, 60);
  EXPECT_EQ(a->study, 1);
  EXPECT_EQ(a->status, 5u);
  EXPECT_EQ(a->sensor_ok, 1);
  EXPECT_EQ(a->token[0], 1);
  EXPECT_EQ(a->token[68], 69);
  // The token starts at byte 24 and is 69 bytes long, so an authentication event needs 93 bytes;
  // 92 would cut off the last one.
  EXPECT_FALSE(parse_auth_event(au.data(), 92));

  // Unlike the events, the id list is big-endian. The ninth byte can't make up an id and is
  // dropped.
  const uint8_t ids[] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 9, 0xAA};
  EXPECT_EQ(parse_id_list(ids, sizeof ids), (std::vector<uint32_t>{0x12345678u, 9u}));
}

// ---- a scripted TA ---------------------------------------------------------------

// Answers the road's requests on one end of a socket pair as the TA would,
// with the finger taken from the scene file the client writes.
class ScriptedTa {
 public:
  explicit ScriptedTa(const std::string& dev) : dev_(dev) {}
  ~ScriptedTa() { stop(); }

  // Knobs.
  int samples = 3;               // samples an enrolment takes
  // Each capture of an enrolment uses up one entry from the front and leaves the remaining count
  // as it was; once the list is empty, captures are taken.
  std::vector<uint32_t> rejected;  // statuses of captures not taken, in order
  int undef_answers = 2;         // UNDEF answers before each interrupt
  int32_t init_result = 0, process_result = 0;
  std::string matching = "108_";  // a print whose path holds this matches
  std::vector<uint8_t> key;       // signing key; empty: nothing is signed
  bool sign_no_match = false;
  bool wrong_type = false;
  std::vector<uint32_t> fids;     // enrolled fingers
  uint32_t duplicate = 0;         // fid reported as already enrolled

  // What it saw.
  std::vector<uint32_t> cmds;
  std::vector<std::string> capture_scenes;
  // This start value means that no removal was asked for. Zero can't serve, as it is the request
  // to remove all fingers.
  uint32_t removed = 0xFFFFFFFF;
  uint16_t chip = 0;
  bool saved = false, cancelled = false;

  // The descriptor and the UNDEF counter are set before the thread starts, as serve() uses them at
  // once.
  std::unique_ptr<Connection> connect() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[1];
    undef_left_ = undef_answers;
    thread_ = std::thread([this] { serve(); });
    // The client gets two descriptors for the same socket end. Closing just one of them would not
    // end the stream, and stop() would then wait in join.
    return Connection::adopt(sv[0], dup(sv[0]));
  }
  // May be called again, as the destructor does after a test has already stopped it: a joined
  // thread is no longer joinable and fd_ is -1.
  void stop() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  size_t count(uint32_t cmd) const { return size_t(std::count(cmds.begin(), cmds.end(), cmd)); }

 private:
  // A stream read may return fewer bytes than asked for, hence the loop. End of stream and a read
  // error both give false, which ends serve().
  bool read_full(uint8_t* p, size_t n) {
    while (n) {
      const ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r, n -= size_t(r);
    }
    return true;
  }
  void write_full(const uint8_t* p, size_t n) {
    while (n) {
      const ssize_t w = ::write(fd_, p, n);
      if (w <= 0) return;
      p += w, n -= size_t(w);
    }
  }
  std::string scene() { return read_text(dev_ + "/sensor-scene"); }
  // Matches only at the very start of the text. The file is read afresh on each query, so the
  // client changes the simulated finger simply by replacing it.
  bool finger_on() { return scene().rfind("finger on ", 0) == 0; }

  void serve() {
    for (;;) {
      uint8_t head[20];
      // Both directions use a 20-byte frame head with the length of what follows, little-endian,
      // at offset 16. The reply leaves the other 16 bytes zero.
      if (!read_full(head, 20)) return;
      std::vector<uint8_t> msg(le32(head + 16));
      if (!msg.empty() && !read_full(msg.data(), msg.size())) return;
      std::vector<uint8_t> reply = answer(msg);
      std::vector<uint8_t> frame(20, 0);
      put32(frame, 16, uint32_t(reply.size()));
      frame.insert(frame.end(), reply.begin(), reply.end());
      write_full(frame.data(), frame.size());
    }
  }

  // A request starts with 16 bytes, with the command at 0 and the reply room at 4, and its data
  // follows. The reply has a head of the same size with the command and reply bit, the data length
  // twice and the result.
  std::vector<uint8_t> answer(const std::vector<uint8_t>& msg) {
    const uint32_t cmd = le32(msg.data());
    const int32_t room = int32_t(le32(msg.data() + 4));
    std::vector<uint8_t> data(msg.begin() + 16, msg.end());
    // The request's data doubles as the reply buffer, cut or zero-filled to the room the client
    // states. The cases below write straight into it, so that room has to cover the length each of
    // them answers with.
    data.resize(size_t(std::max(room, 0)), 0);
    cmds.push_back(cmd);
    int32_t result = 0, dlen = 0;
    switch (cmd) {
      case kCmdCreate: break;
      case kCmdSyncConfig: dlen = room; break;
      case kCmdInitialize:
        // Must be taken before the fill below clears these two bytes.
        chip = uint16_t(data[0] | data[1] << 8);
        result = init_result;
        std::fill(data.begin(), data.begin() + 396, 0);
        // Both bytes are 80, in line with the 80 by 80 window the expected placements use: a 300
        // by 300 print is centred at 110, 110.
        data[352 + 14] = data[352 + 15] = 80;
        dlen = 396;
        break;
      case kCmdPreEnroll: put32(data, 0, uint32_t(fids.size())); dlen = 4; break;
      case kCmdEnroll:
        // 0x1234 is the 4660 that the enrolment test expects to see printed.
        put32(data, 0, 0x1234);
        put32(data, 4, uint32_t(fids.size()));
        dlen = 8;
        remaining_ = samples;
        work_ = 2;
        state_ = 3;
        break;
      case kCmdAuthenticate:
        // State and work mode stay untouched, so nothing is waiting for a finger after this
        // answer.
        if (fids.empty()) {
          result = kNoFingers;
          put32(data, 0, 0);
          dlen = 96;
          break;
        }
        // Keeps the client's token with its challenge; process() copies the first 25 bytes into
        // the token it returns.
        in_token_.assign(data.begin(), data.begin() + 69);
        work_ = 1;
        state_ = 3;
        dlen = 96;
        break;
      case kCmdQueryIrq: {
        int16_t irq = 0;
        // Answers 0, the UNDEF interrupt, until the counter runs out, and then 5 for a finger put
        // on in state 3 or 11 for one lifted in state 10. With undef_answers at 2, the third query
        // is the earliest that can report one. If the finger hasn't changed as awaited, the answer
        // stays 0.
        if (undef_left_ > 0) {
          --undef_left_;
        } else if (state_ == 3 && finger_on()) {
          irq = 5;
        } else if (state_ == 10 && !finger_on()) {
          irq = 11;
        }
        // The counter is refilled only once an interrupt goes out, so the wait for the lift has
        // its own run of UNDEF answers. Reporting leaves state_ alone; kCmdProcessIrq is what
        // moves it on.
        if (irq) undef_left_ = undef_answers;
        std::fill(data.begin(), data.begin() + 96, 0);
        data[0] = 6;
        data[4] = uint8_t(state_);
        data[6] = uint8_t(irq);
        data[8] = uint8_t(work_);
        dlen = 96;
        break;
      }
      case kCmdProcessIrq: process(data, &result, &dlen); break;
      // A verification starts waiting for the lift only here, whereas an enrolment capture does so
      // within process().
      case kCmdAuthLater: state_ = 10; dlen = 96; break;
      case kCmdSaveTemplate: saved = true; break;
      case kCmdCancel: cancelled = true; dlen = 96; break;
      case kCmdGetIdList:
        for (size_t i = 0; i < fids.size(); ++i) {
          // Highest byte first, as parse_id_list expects, so put32 can't be used here.
          data[4 * i] = uint8_t(fids[i] >> 24);
          data[4 * i + 1] = uint8_t(fids[i] >> 16);
          data[4 * i + 2] = uint8_t(fids[i] >> 8);
          data[4 * i + 3] = uint8_t(fids[i]);
        }
        dlen = int32_t(4 * fids.size());
        break;
      case kCmdRemove: removed = le32(data.data()); dlen = 4; break;
      case kCmdLogcat: data[0] = 0; dlen = 1; break;
      default: result = -102;
    }
    std::vector<uint8_t> reply(16, 0);
    put32(reply, 0, cmd | kReplyBit);
    put32(reply, 4, uint32_t(dlen));
    put32(reply, 8, uint32_t(dlen));
    put32(reply, 12, uint32_t(result));
    reply.insert(reply.end(), data.begin(), data.begin() + dlen);
    return reply;
  }

  // Handles the interrupt that the client passes back from its last query. Only two pairs are
  // accepted, 11 in state 10 and 5 in state 3; another gives -403, so a client that gets the order
  // wrong fails instead of going on.
  void process(std::vector<uint8_t>& d, int32_t* result, int32_t* dlen) {
    const int16_t irq = int16_t(d[6] | d[7] << 8);
    *dlen = 96;
    if (process_result) {
      *result = process_result;
      return;
    }
    if (irq == 11 && state_ == 10) {
      d[0] = 0;
      // After the lift a new finger is awaited if the enrolment still needs samples or the
      // verification found no match; otherwise the TA goes back to state 1.
      state_ = (work_ == 2 && remaining_ > 0) || (work_ == 1 && !matched_) ? 3 : 1;
      return;
    }
    if (irq != 5 || state_ != 3) {
      *result = -403;
      return;
    }
    // Recorded before the quality is worked out, so the first capture reports 50 + 1 = 51 and the
    // next 52.
    capture_scenes.push_back(scene());
    std::fill(d.begin(), d.begin() + 96, 0);
    if (work_ == 2) {
      uint32_t status = 0;
      // A rejected capture carries its status and leaves the count alone; so does a duplicate,
      // though with status 0. Only a taken sample lowers the count.
      if (!rejected.empty()) {
        status = rejected.front();
        rejected.erase(rejected.begin());
      } else if (!duplicate) {
        --remaining_;
      }
      d[0] = 2;
      put32(d, 4, 0x1234);
      put32(d, 8, uint32_t(remaining_));
      put32(d, 12, duplicate);
      put32(d, 16, remaining_ == 0 ? 0 : status);
      d[20] = 90;
      d[21] = uint8_t(50 + capture_scenes.size());
      d[22] = 1;
      state_ = 10;
      return;
    }
    matched_ = scene().find(matching) != std::string::npos;
    d[0] = 1;
    put32(d, 4, matched_ ? fids[0] : 0);
    d[8] = matched_ ? 180 : 0;
    d[9] = 95;
    d[10] = 61;
    // The token fills 69 bytes from offset 24: 25 echoed from the client, a 4-byte type, an 8-byte
    // time and a 32-byte HMAC.
    uint8_t* t = d.data() + 24;
    std::copy(in_token_.begin(), in_token_.begin() + 25, t);
    // Last byte of the big-endian type that fills bytes 25 to 28 of the token.
    t[28] = wrong_type ? 3 : 2;
    if ((matched_ || sign_no_match) && !key.empty()) {
      // The big-endian time ends at byte 36, so these two bytes make 0x3039, or 12345
      // milliseconds. Without a signature the time and HMAC stay zero from the fill above, which
      // the client reports as not signed.
      t[36] = 0x39;
      t[35] = 0x30;
      unsigned int len = 0;
      // Signs the 37 bytes before the HMAC and writes 32 bytes right after them. The type is
      // already set by now, so a wrong type still comes with a valid signature.
      HMAC(EVP_sha256(), key.data(), int(key.size()), t, 37, t + 37, &len);
    }
  }

  std::string dev_;
  int fd_ = -1;
  std::thread thread_;
  // work_ is 2 while enrolling and 1 while verifying. state_ is 1 at rest, 3 while waiting for a
  // finger and 10 while waiting for it to lift.
  int remaining_ = 0, work_ = 0, state_ = 1, undef_left_ = 0;
  // Carried from the capture to the following lift, where it decides whether another finger is
  // awaited.
  bool matched_ = false;
  std::vector<uint8_t> in_token_;
};

class RoadTest : public testing::Test {
 protected:
  // Puts the same 32-byte key in the device folder, where the client looks for it, and in the
  // scripted TA, so signatures verify unless a test changes one side.
  void SetUp() override {
    dev = tmp.path + "/device";
    mkdir(dev.c_str(), 0700);
    key.resize(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 3 + 1);
    std::ofstream(dev + "/keymaster_hmac.key", std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), 32);
    ta.key = key;
  }
  // Parses the arguments as the command line would and runs one command against ta. It leaves
  // output in lines and errors, which it does not clear.
  int run(const std::string& cmd, const std::vector<std::string>& args) {
    RoadArgs a;
    std::string why;
    EXPECT_TRUE(parse_road_args(cmd, args, &a, &why)) << why;
    RoadOptions o;
    o.device_dir = dev;
    o.challenge = 0x1122334455667788ull;
    // Must exceed undef_answers, or the client would give up before the first interrupt; the
    // default of 2 leaves ample space.
    o.max_queries = 20;
    o.max_rounds = 5;
    o.out = [this](const std::string& l) { lines.push_back(l); };
    o.err = [this](const std::string& l) { errors.push_back(l); };
    std::unique_ptr<Connection> conn = ta.connect();
    Client client(*conn);
    const int rc = run_road(client, a, o);
    // Ends the stream so that the TA's thread returns; stop() joins it and would block if it came
    // first.
    conn->close();
    ta.stop();
    return rc;
  }
  static std::string print(const char* name) {
    return fp_test::data_path(std::string("fvc2002/DB3_B/") + name + ".pgm");
  }
  // Errors come after the normal lines whatever order they were produced in, each with an "error:
  // " prefix that ListAndDelete compares against.
  std::string all_lines() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    for (const auto& l : errors) s += "error: " + l + "\n";
    return s;
  }

  TempDir tmp;
  std::string dev;
  std::vector<uint8_t> key;
  // Spells out the path because dev is still empty when members are initialised. It also needs tmp
  // to be declared earlier, since members are built in order of declaration.
  ScriptedTa ta{tmp.path + "/device"};
  std::vector<std::string> lines, errors;
};

TEST_F(RoadTest, EnrolPrintsEverySampleAndTheFid) {
  ta.samples = 3;
  ta.rejected = {3};  // the first capture is held back
  ASSERT_EQ(run("enrol", {print("108_2"), print("108_3") + ":20,30"}), kExitOk) << all_lines();
  const std::vector<std::string> want = {
      "sample 0 of 3: coverage 90%, quality 51, status 3 (quality too low)",
      "sample 1 of 3: coverage 90%, quality 52, status 0 (taken)",
      "sample 2 of 3: coverage 90%, quality 53, status 0 (taken)",
      "sample 3 of 3: coverage 90%, quality 54, status 0 (taken)",
      "enrolled: fid 4660",
  };
  EXPECT_EQ(lines, want) << all_lines();
  EXPECT_TRUE(ta.saved);
  // run() names no chip, so this is the client's default reaching the TA.
  EXPECT_EQ(ta.chip, 0x5781);
  // The captures cycle through the images, the window moving on each pass;
  // the finger is lifted after each capture.
  ASSERT_EQ(ta.capture_scenes.size(), 4u);
  // Two images share each pass: captures 0 and 1 are pass 0 and captures 2 and 3 are pass 1, which
  // moves each window right by 16, from 110 to 126 and from 20 to 36.
  EXPECT_EQ(ta.capture_scenes[0], "finger on " + print("108_2") + " 110 110\n");
  EXPECT_EQ(ta.capture_scenes[1], "finger on " + print("108_3") + " 20 30\n");
  EXPECT_EQ(ta.capture_scenes[2], "finger on " + print("108_2") + " 126 110\n");
  EXPECT_EQ(ta.capture_scenes[3], "finger on " + print("108_3") + " 36 30\n");
  EXPECT_EQ(read_text(dev + "/sensor-scene"), "finger off\n");
  // Order of the set-up: create, configuration, initialisation, pre-enrol, enrol.
  ASSERT_GE(ta.cmds.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>(ta.cmds.begin(), ta.cmds.begin() + 5),
            (std::vector<uint32_t>{kCmdCreate, kCmdSyncConfig, kCmdInitialize, kCmdPreEnroll,
                                   kCmdEnroll}));
  EXPECT_EQ(ta.count(kCmdProcessIrq), 8u);  // four captures, four leaves
}

TEST_F(RoadTest, EnrolOfAnEnrolledFingerIsCancelled) {
  // 0x777 is the 1911 in the expected message. One sample line is printed first, since the
  // duplicate arrives in an ordinary enrolment event.
  ta.duplicate = 0x777;
  EXPECT_EQ(run("enrol", {print("108_2")}), kExitNoMatch) << all_lines();
  ASSERT_EQ(lines.size(), 2u) << all_lines();
  EXPECT_EQ(lines[1], "finger already enrolled as fid 1911");
  EXPECT_TRUE(ta.cancelled);
  EXPECT_FALSE(ta.saved);
}

TEST_F(RoadTest, EnrolThatNeverFinishesIsCancelled) {
  ta.samples = 2;
  // Far more rejections than max_captures allows, so no sample is ever taken and the capture limit
  // has to end the command.
  ta.rejected = std::vector<uint32_t>(100, 1);
  RoadArgs a;
  std::string why;
  ASSERT_TRUE(parse_road_args("enrol", {print("108_2")}, &a, &why));
  RoadOptions o;
  o.device_dir = dev;
  // The reason this test doesn't use run(), which has no way to set the capture limit.
  o.max_captures = 4;
  o.max_queries = 20;
  o.out = [this](const std::string& l) { lines.push_back(l); };
  o.err = [this](const std::string& l) { errors.push_back(l); };
  std::unique_ptr<Connection> conn = ta.connect();
  Client client(*conn);
  EXPECT_EQ(run_road(client, a, o), kExitError);
  conn->close();
  ta.stop();
  EXPECT_EQ(lines.size(), 4u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "enrol: not finished after 4 captures");
  EXPECT_TRUE(ta.cancelled);
}

TEST_F(RoadTest, VerifyOfTheSameFingerChecksTheToken) {
  ta.fids = {0x1234};
  ASSERT_EQ(run("verify", {print("108_6") + ":100,120"}), kExitOk) << all_lines();
  ASSERT_EQ(lines.size(), 3u) << all_lines();
  EXPECT_EQ(lines[0], "match: fid 4660, score 180, coverage 95%, quality 61");
  // version 0, the challenge, zero ids, type 2, 12.345 s and the HMAC.
  ASSERT_EQ(lines[1].size(), 7u + 138u);
  // These 74 digits are the 37 signed bytes. The challenge 0x1122334455667788 appears lowest byte
  // first, while the type and the time are highest byte first; 0x3039 is 12345.
  EXPECT_EQ(lines[1].substr(0, 7 + 74),
            "token: 00" "8877665544332211" "0000000000000000" "0000000000000000" "00000002"
            "0000000000003039");
  EXPECT_EQ(lines[2], "token: HMAC verified");
  EXPECT_EQ(ta.capture_scenes, std::vector<std::string>{"finger on " + print("108_6") + " 100 120\n"});
  EXPECT_EQ(ta.count(kCmdAuthLater), 1u);
  EXPECT_EQ(read_text(dev + "/sensor-scene"), "finger off\n");
}

TEST_F(RoadTest, VerifyVerdicts) {
  struct Case {
    const char* what;
    const char* image;
    std::function<void(ScriptedTa&)> setup;
    int rc;
    const char* first;
    const char* last;
  };
  // A match counts only with a correct signature of the right type; a missing or wrong one turns
  // it into an error. A finger that isn't recognised gives kExitNoMatch whether or not its token
  // is signed.
  const Case cases[] = {
      {"different finger", "105_1", [](ScriptedTa&) {}, kExitNoMatch,
       "no match: status 0 (not recognised)", "token: not signed"},
      {"signed by another key", "108_6", [](ScriptedTa& t) { t.key[3] ^= 0x40; }, kExitError,
       "match: fid 4660, score 180, coverage 95%, quality 61", "token: HMAC mismatch"},
      {"a match left unsigned", "108_6", [](ScriptedTa& t) { t.key.clear(); }, kExitError,
       "match: fid 4660, score 180, coverage 95%, quality 61", "token: not signed"},
      {"wrong type", "108_6", [](ScriptedTa& t) { t.wrong_type = true; }, kExitError,
       "match: fid 4660, score 180, coverage 95%, quality 61",
       "token: authenticator type 3, not 2"},
      {"no match signed right", "105_1", [](ScriptedTa& t) { t.sign_no_match = true; },
       kExitNoMatch, "no match: status 0 (not recognised)", "token: HMAC verified"},
  };
  for (const Case& c : cases) {
    // A new TA per case, since its states, records and thread belong to one connection.
    ScriptedTa ta2(dev);
    ta2.fids = {0x1234};
    ta2.key = key;
    // Runs after the right key has been handed over, so that a case can alter or clear it. Only
    // the TA's copy changes; the key file the client reads stays as it was.
    c.setup(ta2);
    lines.clear();
    errors.clear();
    RoadArgs a;
    std::string why;
    ASSERT_TRUE(parse_road_args("verify", {print(c.image)}, &a, &why));
    RoadOptions o;
    o.device_dir = dev;
    o.challenge = 42;
    o.out = [this](const std::string& l) { lines.push_back(l); };
    o.err = [this](const std::string& l) { errors.push_back(l); };
    std::unique_ptr<Connection> conn = ta2.connect();
    Client client(*conn);
    EXPECT_EQ(run_road(client, a, o), c.rc) << c.what << "\n" << all_lines();
    conn->close();
    ta2.stop();
    ASSERT_EQ(lines.size(), 3u) << c.what << "\n" << all_lines();
    EXPECT_EQ(lines[0], c.first) << c.what;
    EXPECT_EQ(lines[2], c.last) << c.what;
  }
}

TEST_F(RoadTest, VerifyWithoutFingers) {
  EXPECT_EQ(run("verify", {print("108_6")}), kExitNoMatch) << all_lines();
  EXPECT_EQ(lines, std::vector<std::string>{"no match: no finger enrolled"});
  // The answer to the authenticate request already settles the result, so the client must not go
  // on to wait for an interrupt.
  EXPECT_EQ(ta.count(kCmdQueryIrq), 0u);
}

TEST_F(RoadTest, FailuresEndWithAnError) {
  struct Case {
    const char* what;
    std::function<void(ScriptedTa&)> setup;
    const char* error;
  };
  const Case cases[] = {
      {"initialisation refused", [](ScriptedTa& t) { t.init_result = -102; },
       "initialisation: result -102 (Bad protocol)"},
      {"capture not served", [](ScriptedTa& t) { t.process_result = -102; },
       "interrupt: result -102 (Bad protocol)"},
      {"no interrupt", [](ScriptedTa& t) { t.undef_answers = 1000; },
       "no interrupt after 20 queries"},
  };
  for (const Case& c : cases) {
    // No key is given to this TA, as none of the cases gets as far as a token.
    ScriptedTa ta2(dev);
    ta2.fids = {0x1234};
    c.setup(ta2);
    lines.clear();
    errors.clear();
    RoadArgs a;
    std::string why;
    ASSERT_TRUE(parse_road_args("verify", {print("108_6")}, &a, &why));
    RoadOptions o;
    o.device_dir = dev;
    // Fixes the number in the expected message; the 1000 UNDEF answers of the last case are well
    // beyond it.
    o.max_queries = 20;
    o.out = [this](const std::string& l) { lines.push_back(l); };
    o.err = [this](const std::string& l) { errors.push_back(l); };
    std::unique_ptr<Connection> conn = ta2.connect();
    Client client(*conn);
    EXPECT_EQ(run_road(client, a, o), kExitError) << c.what;
    conn->close();
    ta2.stop();
    ASSERT_FALSE(errors.empty()) << c.what;
    EXPECT_EQ(errors[0], c.error) << c.what;
  }
  // A missing print is refused before the TA is asked anything.
  lines.clear();
  errors.clear();
  EXPECT_EQ(run("verify", {tmp.path + "/none.pgm"}), kExitError);
  // run() has connected by then, so an empty command list shows that the image was checked before
  // the first request was sent.
  EXPECT_TRUE(ta.cmds.empty());
}

TEST_F(RoadTest, ListAndDelete) {
  ta.fids = {0x12345678, 9};
  ASSERT_EQ(run("list", {}), kExitOk) << all_lines();
  // 0x12345678 is printed in decimal as 305419896. A list read in the wrong byte order would give
  // other numbers.
  EXPECT_EQ(lines, (std::vector<std::string>{"fingers: 2", "305419896", "9"}));

  // Delete: the TA is asked to remove only what is enrolled.
  struct Case {
    const char* arg;
    std::vector<uint32_t> fids;
    int rc;
    uint32_t removed;  // 0xFFFFFFFF: no REMOVE sent
    const char* line;
  };
  // Removing everything is sent as fid 0. With nothing enrolled, "all" still succeeds but sends no
  // removal, whereas a single fid that isn't enrolled is an error.
  const Case cases[] = {
      {"all", {0x12345678, 9}, kExitOk, 0, "removed: all fingers"},
      {"9", {0x12345678, 9}, kExitOk, 9, "removed: fid 9"},
      {"0x12345678", {0x12345678}, kExitOk, 0x12345678, "removed: fid 305419896"},
      {"all", {}, kExitOk, 0xFFFFFFFF, "removed: no finger enrolled"},
      {"8", {9}, kExitError, 0xFFFFFFFF, "error: delete: fid 8 is not enrolled"},
  };
  for (const Case& c : cases) {
    ScriptedTa t2(dev);
    t2.fids = c.fids;
    lines.clear();
    errors.clear();
    RoadArgs a;
    std::string why;
    ASSERT_TRUE(parse_road_args("delete", {c.arg}, &a, &why));
    RoadOptions o;
    o.out = [this](const std::string& l) { lines.push_back(l); };
    o.err = [this](const std::string& l) { errors.push_back(l); };
    std::unique_ptr<Connection> conn = t2.connect();
    Client client(*conn);
    EXPECT_EQ(run_road(client, a, o), c.rc) << c.arg;
    conn->close();
    t2.stop();
    EXPECT_EQ(t2.removed, c.removed) << c.arg;
    EXPECT_EQ(t2.count(kCmdRemove), c.removed == 0xFFFFFFFF ? 0u : 1u) << c.arg;
    // Compares both outputs at once, so an extra line on either one fails the case as well.
    EXPECT_EQ(all_lines(), std::string(c.line) + "\n") << c.arg;
  }
}

}  // namespace
