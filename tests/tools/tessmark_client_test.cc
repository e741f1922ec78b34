// tessmark-client: its request bytes, the decoding of the TA's replies and
// payment answers from bytes written out by hand, its arguments, and its
// commands against a scripted TA on the other end of the stream.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessmark_client.h"
#include "test_data.h"

namespace {

using namespace tmclient;

// Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more shifted by 24
// would run into the sign bit. 70 56 34 12 reads as 0x12345670.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Overwrites four bytes in place and doesn't grow the vector, so at + 4 must not exceed its size.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// A file that can't be opened gives an empty string, which the scripted TA then treats as a sensor
// without a finger.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    // A writable array and not a string constant, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/tessmark-client-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The overload with an error code doesn't report failures by throwing, which in a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// ---- bytes -------------------------------------------------------------------

TEST(TessmarkBytes, RequestLayout) {
  // 49 is 0x31. The command word and 2048 bytes of data make 2052, whatever the number of words
  // given; the unused rest must be zero.
  const std::vector<uint8_t> b = request_bytes(49, {0x12345670, 0xFFFFFFFF});
  ASSERT_EQ(b.size(), 2052u);
  const std::vector<uint8_t> head = {0x31, 0, 0, 0, 0x70, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 12), head);
  EXPECT_TRUE(std::all_of(b.begin() + 12, b.end(), [](uint8_t v) { return v == 0; }));
}

TEST(TessmarkBytes, RecognitionReply) {
  // index 2, score 255, id 0x01020304, flag 129, the token at byte 16, the
  // raw score 300 (0x12C) at byte 88.
  std::vector<uint8_t> b(2048, 0);
  const uint8_t head[16] = {2, 0, 0, 0, 0xFF, 0, 0, 0, 4, 3, 2, 1, 0x81, 0, 0, 0};
  std::copy(head, head + 16, b.begin());
  // The token fills bytes 16 to 84, each with a different value, so the checks of its first and
  // last byte (0xA0 and 0xE4) catch a shift by one.
  for (int i = 0; i < 69; ++i) b[size_t(16 + i)] = uint8_t(0xA0 + i);
  b[88] = 0x2C;
  b[89] = 0x01;
  const std::optional<RecognizeReply> r = parse_recognize(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index, 2);
  EXPECT_EQ(r->score, 255);
  EXPECT_EQ(r->id, 0x01020304u);
  EXPECT_EQ(r->flag, 129);
  EXPECT_EQ(r->token[0], 0xA0);
  EXPECT_EQ(r->token[68], 0xA0 + 68);
  EXPECT_EQ(r->raw_score, 300);
  // The raw score ends at byte 91, so a reply needs at least 92 bytes; 91 is the longest that must
  // be refused.
  EXPECT_FALSE(parse_recognize(std::vector<uint8_t>(91, 0)));

  const std::vector<uint8_t> reg = {3, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 0x82, 0, 0, 0};
  const std::optional<RegisterInfo> info = parse_register_info(reg);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->percent, 3);
  EXPECT_EQ(info->fingerid, 7);
  EXPECT_EQ(info->status, 5);
  EXPECT_EQ(info->result, 130);
}

// Builds an answer whose stated length is independent of the bytes behind it. This lets a test put
// plausible bytes behind a length of 0, as happens when a reply buffer holds more than the answer.
Frame frame(uint32_t len, std::vector<uint8_t> bytes) {
  Frame f;
  f.desc.len = len;
  // Pads to at least 2052 bytes and never shortens: a larger input keeps its size.
  bytes.resize(std::max<size_t>(bytes.size(), 2052), 0);
  f.bytes = std::move(bytes);
  return f;
}

TEST(TessmarkBytes, PaymentAnswers) {
  // Identify: four bytes of id when the window is open, length 0 otherwise.
  EXPECT_EQ(parse_ifaa_identify(frame(4, {0x39, 0x30, 0, 0})), std::optional<uint32_t>(12345));
  // Same bytes, length 0: the stated length decides whether there is an id, not the content.
  EXPECT_FALSE(parse_ifaa_identify(frame(0, {0x39, 0x30, 0, 0})));

  // Id list of slots 1, 3 and 5: {4, id} each.
  const std::vector<uint8_t> list = {4, 0, 0, 0, 11, 0, 0, 0, 4, 0, 0, 0, 33, 0, 0, 0,
                                     4, 0, 0, 0, 0x55, 0x55, 0, 0};
  EXPECT_EQ(parse_ifaa_id_list(frame(24, list)), (std::vector<uint32_t>{11, 33, 0x5555}));
  // An empty list is a valid answer and differs from the missing value that a malformed one gives.
  EXPECT_EQ(parse_ifaa_id_list(frame(0, list)), std::vector<uint32_t>{});
  // Entries take 8 bytes each, so 24 holds three and 12 stops in the middle of the second.
  EXPECT_FALSE(parse_ifaa_id_list(frame(12, list)));  // half an entry
  std::vector<uint8_t> bad = list;
  // Byte 8 is the size word of the second entry. One wrong size must void the whole list,
  // including the good first entry.
  bad[8] = 8;  // an id of another size
  EXPECT_FALSE(parse_ifaa_id_list(frame(24, bad)));

  // WeChat: fid in the first 4 of 32 bytes, the two texts at 32 and 161.
  std::vector<uint8_t> w(290, 0);
  w[0] = 0x15;
  const std::string version = "FP_TEST_V0.1", name = "QUORVEL_TEST";
  std::copy(version.begin(), version.end(), w.begin() + 32);
  std::copy(name.begin(), name.end(), w.begin() + 161);
  const std::optional<WechatResult> r = parse_wechat(frame(290, w));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fid, 0x15u);
  EXPECT_EQ(r->version, version);
  EXPECT_EQ(r->name, name);
  EXPECT_FALSE(parse_wechat(frame(0, w)));
}

TEST(TessmarkBytes, LogText) {
  TaReply r;
  r.bytes.assign(2048, 0);
  const std::string text = "\nTFP_NZ: FP_REQUEST_GET_CHIP_ID";
  // The log takes the second half of the 2048-byte reply. The zeros left after the text mark its
  // end.
  std::copy(text.begin(), text.end(), r.bytes.begin() + 1024);
  EXPECT_EQ(r.log_text(), text);
  // A log of 1024 characters arrives without its zero: cut at the reply's end.
  std::fill(r.bytes.begin() + 1024, r.bytes.end(), 'x');
  EXPECT_EQ(r.log_text(), std::string(1024, 'x'));
}

TEST(TessmarkArgs, Commands) {
  struct Case {
    const char* cmd;
    std::vector<std::string> args;
    bool ok;
  };
  // Numbers may be decimal, hexadecimal or negative, as long as they fit 32 bits: 4294967296 is
  // one too large and -2147483649 one too small. Deleting id 0 is refused here; in a delete
  // request a 0 doesn't name a particular finger.
  const Case cases[] = {
      {"enrol", {"a.pgm"}, true},         {"enrol", {"a.pgm:1,2", "b.pgm"}, true},
      {"enrol", {}, false},               {"verify", {"a.pgm"}, true},
      {"verify", {"a.pgm", "--learn"}, true}, {"verify", {"a.pgm", "b.pgm"}, false},
      {"list", {}, true},                 {"list", {"x"}, false},
      {"delete", {"all"}, true},          {"delete", {"12"}, true},
      {"delete", {"0"}, false},           {"delete", {}, false},
      {"payments", {}, true},             {"payments", {"1"}, false},
      {"request", {"200"}, true},         {"request", {"0x31", "16", "-1"}, true},
      {"request", {}, false},             {"request", {"1", "x"}, false},
      {"request", {"4294967296"}, false}, {"request", {"-2147483649"}, false},
      {"pay", {}, false},
  };
  for (const Case& c : cases) {
    ToolArgs a;
    std::string why;
    EXPECT_EQ(parse_tool_args(c.cmd, c.args, &a, &why), c.ok) << c.cmd << " " << why;
  }
  ToolArgs a;
  std::string why;
  // Repeats an accepted row to look at the values: -1 becomes the word 0xFFFFFFFF, its two's
  // complement form.
  ASSERT_TRUE(parse_tool_args("request", {"0x31", "16", "-1"}, &a, &why));
  EXPECT_EQ(a.code, 0x31u);
  EXPECT_EQ(a.words, (std::vector<uint32_t>{16, 0xFFFFFFFF}));
}

// ---- a scripted TA ---------------------------------------------------------------

// Answers requests on one end of a socket pair as the second TA would, with
// the finger taken from the scene file the client writes: a print whose
// path holds `matching` matches finger `fid` in slot 2.
class ScriptedTa {
 public:
  explicit ScriptedTa(std::string dev) : dev_(std::move(dev)) {}
  ~ScriptedTa() { stop(); }

  // Knobs.
  std::vector<int32_t> statuses;       // statuses of the first steps, then 0
  int32_t capture_result = 0;          // DO_CAPTURE_IMAGE answer while a finger is on
  int32_t init_result = 0;
  // Matched against the whole scene line, so "105_" accepts any impression of that finger.
  std::string matching = "105_";
  std::vector<uint8_t> key;            // signing key; empty: not signed (flag 129)
  bool wrong_type = false;
  // An ordered map, so lists of fingers come out by ascending slot number.
  std::map<int, uint32_t> slots;       // slot number -> feature id
  std::vector<uint8_t> payment_reply;  // bytes of every payment answer
  // The length stated in a payment answer, set apart from the bytes so that a test can make the
  // two disagree.
  uint32_t payment_len = 0;

  // What it saw.
  std::vector<uint32_t> cmds;
  std::vector<std::string> capture_scenes, init_scenes;
  // The first data word of each command, at the same index as the command in cmds. Payment queries
  // enter neither list.
  std::vector<uint32_t> words0;
  std::vector<uint8_t> token_in, update_in;
  uint64_t saved_user = 0;
  std::vector<std::pair<uint32_t, uint32_t>> queries;

  // Starts the serving thread and hands back the client's end. The thread reads the knobs without
  // a lock, so set them before this call. To connect again, stop() must come first: assigning to a
  // thread that hasn't been joined ends the process.
  std::unique_ptr<Connection> connect() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[1];
    thread_ = std::thread([this] { serve(); });
    // The client gets two descriptors for the same socket, one for each direction. The TA sees the
    // end of the stream once both are closed.
    return Connection::adopt(sv[0], dup(sv[0]));
  }
  // Joins before closing, as the thread still uses the descriptor. The join returns when the
  // client's end is closed, so close the connection first or this waits forever. After it the
  // records can be read without a lock. A second call does nothing.
  void stop() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  size_t count(uint32_t cmd) const { return size_t(std::count(cmds.begin(), cmds.end(), cmd)); }

 private:
  // A stream may deliver a message in pieces, so it reads on until n bytes are there. False means
  // the other end closed or an error came.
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
  // Reads the file anew each time, so a request sees the scene as the client left it just before
  // sending.
  std::string scene() { return read_text(dev_ + "/sensor-scene"); }

  void serve() {
    for (;;) {
      // A message starts with five little-endian words; the last, at byte 16, gives the number of
      // bytes that follow.
      uint8_t head[20];
      if (!read_full(head, 20)) return;
      std::vector<uint8_t> msg(le32(head + 16));
      if (!msg.empty() && !read_full(msg.data(), msg.size())) return;
      std::vector<uint8_t> out(20, 0);
      // The reply repeats the first four header words; the length at byte 12 is then overwritten
      // and the byte count set at 16.
      std::copy(head, head + 16, out.begin());
      std::vector<uint8_t> reply;
      // A first word of 0 marks a command for answer(). Any other value is a payment query,
      // recorded with its second word.
      if (le32(head) == 0) {
        reply = answer(msg);
        put32(out, 12, uint32_t(reply.size()));
      } else {
        queries.emplace_back(le32(head), le32(head + 4));
        reply = payment_reply;
        // The reply takes the size of the request, so payment_reply is cut or filled up with
        // zeros. payment_len goes out as it stands, whatever that size is.
        reply.resize(msg.size(), 0);
        put32(out, 12, payment_len);
      }
      put32(out, 16, uint32_t(reply.size()));
      out.insert(out.end(), reply.begin(), reply.end());
      write_full(out.data(), out.size());
    }
  }

  // Plays one command on the scripted state and returns the 2048-byte reply: result words at the
  // start, log text from byte 1024. The command is recorded before it is handled, so the ones
  // without a case of their own show up in cmds too.
  std::vector<uint8_t> answer(const std::vector<uint8_t>& msg) {
    EXPECT_EQ(msg.size(), 2052u);
    const uint32_t cmd = le32(msg.data());
    const uint8_t* data = msg.data() + 4;
    cmds.push_back(cmd);
    words0.push_back(le32(data));
    std::vector<uint8_t> r(2048, 0);
    const std::string log = "\nTFP_NZ: command " + std::to_string(cmd);
    std::copy(log.begin(), log.end(), r.begin() + 1024);
    // Searching back from position 0 can match at the start alone, so this is a prefix test.
    const bool on = scene().rfind("finger on ", 0) == 0;
    switch (cmd) {
      case kInit:
        init_scenes.push_back(scene());
        put32(r, 0, uint32_t(init_result));
        break;
      case kSetActiveUser:
        put32(r, 0, uint32_t(slots.size()));
        break;
      case kDoCapture:
        capture_scenes.push_back(scene());
        // 128 answers a capture without a finger, whatever capture_result says.
        put32(r, 0, on ? uint32_t(capture_result) : 128);
        break;
      case kRegister: {
        // Statuses are used up one per step, and after the last one each step counts as taken.
        const int32_t status = step_ < statuses.size() ? statuses[step_] : 0;
        ++step_;
        // A taken step alone lowers the remainder. With statuses 3, 0, 2 it runs 3, 2, 2, 1, 0, so
        // three samples need five steps.
        if (status == 0) --left_;
        put32(r, 0, uint32_t(std::max(left_, 0)));
        put32(r, 4, 7);
        put32(r, 8, uint32_t(status));
        break;
      }
      case kSaveRegister:
        // The 64-bit id arrives as two words, low one first: 6 and then 5 give 0x0000000500000006.
        saved_user = uint64_t(le32(data)) | uint64_t(le32(data + 4)) << 32;
        slots[1] = 7;
        put32(r, 0, 7);
        break;
      case kTemplateList: {
        put32(r, 0, uint32_t(slots.size()));
        size_t i = 1;
        // Word 0 has the count, so the slot numbers start at word 1.
        for (const auto& [slot, fid] : slots) put32(r, 4 * i++, uint32_t(slot));
        break;
      }
      case kAllFingerIds:
        // Here the position stands for the slot: the id of slot 3 goes to byte 8, and empty slots
        // stay zero. Slot numbers therefore have to start at 1.
        for (const auto& [slot, fid] : slots) put32(r, 4 * size_t(slot - 1), fid);
        break;
      case kDeleteTemplate: {
        uint32_t id = le32(data + 4);
        // An id of 0 selects the finger in the lowest slot. Its id is then returned, so a caller
        // can repeat the request until 0 says that the table is empty. Deleting a named id answers
        // 0.
        if (id == 0 && !slots.empty()) id = slots.begin()->second;
        for (auto it = slots.begin(); it != slots.end(); ++it)
          if (it->second == id) {
            // The reply must be followed by the break: erase has invalidated the iterator, and the
            // loop would otherwise advance it.
            slots.erase(it);
            put32(r, 0, le32(data + 4) == 0 ? id : 0);
            break;
          }
        break;
      }
      case kSetAuthToken:
        token_in.assign(data, data + 69);
        break;
      case kRecognize:
        recognize(r);
        break;
      case kUpdateTemplate:
        update_in.assign(data, data + 4);
        break;
      default:
        break;
    }
    return r;
  }

  // Fills a recognition reply from the last captured scene. Slot 2 must be occupied as well as the
  // path fitting, so a test without that slot gets no match.
  void recognize(std::vector<uint8_t>& r) {
    // The size is tested first because back() on an empty list is undefined.
    const bool match = capture_scenes.size() && capture_scenes.back().find(matching) !=
                                                    std::string::npos && slots.count(2);
    if (!match) {
      // Without a match just the score is set, to -1. The token bytes stay zero, not even the
      // challenge is echoed.
      put32(r, 4, uint32_t(-1));
      return;
    }
    put32(r, 0, 2);
    put32(r, 4, 255);
    put32(r, 8, slots[2]);
    put32(r, 88, 300);
    uint8_t* t = r.data() + 16;
    // Starting from the request's own bytes echoes the challenge at 1 to 8 and leaves the unset
    // fields zero.
    std::copy(token_in.begin(), token_in.end(), t);
    t[9] = 0x42;            // user id from the slot
    t[28] = wrong_type ? 3 : 2;
    // 1000 is 0x03E8, and the low byte goes last, at 36.
    t[36] = 0xE8, t[35] = 0x03;  // timestamp 1000 ms, big-endian
    if (key.empty()) {
      // Flag 129 goes with a token whose HMAC bytes are still the request's.
      put32(r, 12, 129);
    } else {
      unsigned int len = 0;
      // Signs bytes 0 to 36, so the fields above have to be final by now. The 32 bytes written end
      // at byte 84 of the reply, short of the raw score at 88.
      HMAC(EVP_sha256(), key.data(), int(key.size()), t, 37, t + 37, &len);
    }
  }

  std::string dev_;
  int fd_ = -1;
  std::thread thread_;
  size_t step_ = 0;
  // Neither this nor step_ is reset between connections, so a second enrolment needs a new
  // ScriptedTa.
  int left_ = 3;

};

class ToolTest : public testing::Test {
 protected:
  // Creates the device directory that client and TA share: the client finds the key there and
  // writes the scene, the TA reads the scene.
  void SetUp() override {
    dev = tmp.path + "/device";
    mkdir(dev.c_str(), 0700);
    key.resize(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 3);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // tool run reads it.
    std::ofstream(dev + "/keymaster_hmac.key", std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), 32);
    ta->key = key;
  }
  // Runs one command as the program would, from text arguments to exit code, against the current
  // ta. Output lines are added to those of earlier runs, so tests with several runs clear them in
  // between.
  int run(const std::string& cmd, const std::vector<std::string>& args) {
    ToolArgs a;
    std::string why;
    EXPECT_TRUE(parse_tool_args(cmd, args, &a, &why)) << why;
    ToolOptions o;
    o.device_dir = dev;
    o.user = 3;
    o.max_tries = 8;
    // Fixed, where a real run would want a fresh one, so that the printed token can be compared as
    // text.
    o.challenge = 0x1122334455667788ull;
    o.secure_user_id = 0x0000000500000006ull;
    o.out = [this](const std::string& l) { lines.push_back(l); };
    o.err = [this](const std::string& l) { errors.push_back(l); };
    std::unique_ptr<Connection> conn = ta->connect();
    TaClient client(*conn);
    const int rc = run_tool(client, a, o);
    // Closing comes before stop(), which waits for the TA's thread, and that thread ends when the
    // stream does. The other way round the test would hang.
    conn->close();
    ta->stop();
    return rc;
  }
  static std::string print(const char* name) {
    return fp_test::data_path(std::string("fvc2002/DB3_B/") + name + ".pgm");
  }
  // Collects output and errors in one text, for failure messages and for tests that accept a line
  // in either.
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    for (const auto& l : errors) s += "error: " + l + "\n";
    return s;
  }

  // Declared before ta because members are initialised in this order and ta's initialiser needs
  // the path. The directory is also removed after the TA has stopped.
  TempDir tmp;
  std::string dev;
  std::vector<uint8_t> key;
  std::unique_ptr<ScriptedTa> ta = std::make_unique<ScriptedTa>(tmp.path + "/device");
  // Replaces the TA with one that has no records, slots, scripted statuses or signing key. Tokens
  // are unsigned until a test sets the key again.
  void fresh() { ta = std::make_unique<ScriptedTa>(dev); }
  std::vector<std::string> lines, errors;
};

TEST_F(ToolTest, EnrolStepsUntilNoneRemainThenSaves) {
    ta->statuses = {3, 0, 2};  // not a finger, taken, area already enrolled, then taken
  EXPECT_EQ(run("enrol", {print("105_1"), print("105_2") + ":40,60"}), kExitOk) << all();
  // User 3 in bits 4..19, then a full initialisation, with the finger off.
  ASSERT_GE(ta->cmds.size(), 2u);
  EXPECT_EQ(ta->cmds[0], kSetActiveUser);
  // 3 << 4 is 48; the low four bits stay clear.
  EXPECT_EQ(ta->words0[0], 3u << 4);
  EXPECT_EQ(ta->cmds[1], kInit);
  EXPECT_EQ(ta->words0[1], 0u);
  EXPECT_EQ(ta->init_scenes, std::vector<std::string>{"finger off\n"});
  // Five captures, each followed by one step; the windows alternate between
  // the prints and move on the second pass.
  EXPECT_EQ(ta->count(kDoCapture), 5u);
  EXPECT_EQ(ta->count(kRegister), 5u);
  ASSERT_EQ(ta->capture_scenes.size(), 5u);
  EXPECT_NE(ta->capture_scenes[0].find("105_1.pgm"), std::string::npos);
  EXPECT_NE(ta->capture_scenes[1].find("105_2.pgm 40 60"), std::string::npos);
  // The third capture uses the first print again, so a different scene line means that its window
  // has moved.
  EXPECT_NE(ta->capture_scenes[2], ta->capture_scenes[0]);
  EXPECT_EQ(ta->saved_user, 0x0000000500000006ull);
  // Five capture lines and the final one. Samples count the taken steps alone, hence 3 after five
  // captures.
  ASSERT_EQ(lines.size(), 6u) << all();
  EXPECT_EQ(lines[0], "capture 1: status 3 (not a finger image), 3 remaining, samples 0");
  EXPECT_EQ(lines[4], "capture 5: status 0 (taken), 0 remaining, samples 3");
  EXPECT_EQ(lines[5], "enrolled: fid 7");
  // The finger must be lifted at the end, or the next command would start with one on the sensor.
  EXPECT_EQ(read_text(dev + "/sensor-scene"), "finger off\n");
}

TEST_F(ToolTest, EnrolFailures) {
  struct Case {
    const char* what;
    std::function<void(ScriptedTa&)> knob;
    int rc;
    const char* line;  // a line of the output or the errors
  };
  const Case cases[] = {
      {"duplicate", [](ScriptedTa& t) { t.statuses = {0, 1}; }, kExitNoMatch,
       "finger already enrolled"},
      {"table not loaded", [](ScriptedTa& t) { t.statuses = {6}; }, kExitError,
       "enrol: the fingers of user 3 could not be loaded"},
      {"never a finger", [](ScriptedTa& t) { t.capture_result = 128; }, kExitError,
       "enrol: not finished after 8 captures"},
      {"init fails", [](ScriptedTa& t) { t.init_result = -1; }, kExitError,
       "initialisation: result -1"},
  };
  for (const Case& c : cases) {
    lines.clear();
    errors.clear();
    fresh();
    // Has to follow fresh(), which would throw the setting away.
    c.knob(*ta);
    EXPECT_EQ(run("enrol", {print("105_1")}), c.rc) << c.what << "\n" << all();
    const std::string text = all();
    EXPECT_NE(text.find(c.line), std::string::npos) << c.what << "\n" << text;
    // However the enrolment fails, no finger may be stored.
    EXPECT_EQ(ta->count(kSaveRegister), 0u) << c.what;
    // Once the enrolment is under way, giving up must cancel it exactly once. A failed
    // initialisation is left out of this check.
    if (c.rc == kExitNoMatch || std::string(c.what) == "table not loaded" ||
        std::string(c.what) == "never a finger") {
      EXPECT_EQ(ta->count(kCancelRegister), 1u) << c.what;
    }
  }
}

TEST_F(ToolTest, VerifyChecksTheToken) {
  struct Case {
    const char* what;
    const char* image;
    bool sign, wrong_type;
    int rc;
    const char* verdict;
  };
  const Case cases[] = {
      {"signed match", "105_3", true, false, kExitOk, "token: HMAC verified"},
      {"unsigned match", "105_3", false, false, kExitError, "token: not signed"},
      {"wrong type", "105_3", true, true, kExitError, "token: authenticator type 3, not 2"},
      {"no match", "101_1", true, false, kExitNoMatch, nullptr},
  };
  for (const Case& c : cases) {
    lines.clear();
    errors.clear();
    fresh();
    // 0x42 is 66, the fid in the expected output, and also the byte that recognize() writes as the
    // token's user id.
    ta->slots = {{2, 0x42}};
    // fresh() left the key empty, so the unsigned row needs no further step.
    if (c.sign) ta->key = key;
    ta->wrong_type = c.wrong_type;
    EXPECT_EQ(run("verify", {print(c.image) + ":100,120"}), c.rc) << c.what << "\n" << all();
    // The token request carries the challenge at byte 1, little-endian.
    ASSERT_EQ(ta->token_in.size(), 69u) << c.what;
    // The lowest byte of 0x1122334455667788 comes first and the highest, 0x11, last at byte 8.
    EXPECT_EQ(ta->token_in[1], 0x88);
    EXPECT_EQ(ta->token_in[8], 0x11);
    EXPECT_EQ(ta->words0[ta->cmds.size() - 2], 0u) << "capture for recognition, not enrolment";
    // A null verdict marks the row without a match. The 138 zeros are the 69 untouched token bytes
    // in hexadecimal.
    if (!c.verdict) {
      EXPECT_EQ(lines, (std::vector<std::string>{"no match: score 0", "token: " + std::string(138, '0'),
                                                 "token: not signed"}))
          << c.what;
      continue;
    }
    ASSERT_EQ(lines.size(), 3u) << c.what << "\n" << all();
    EXPECT_EQ(lines[0], "match: fid 66, score 255, slot 2");
    ASSERT_EQ(lines[1].size(), 7u + 138u);
    // After the 7 characters of "token: " come 20 digits: version 00, the challenge from 88 to 11,
    // and 42 for the user id.
    EXPECT_EQ(lines[1].substr(0, 27), "token: 00887766554433221142") << c.what;
    EXPECT_EQ(lines[2], c.verdict) << c.what;
  }
}

TEST_F(ToolTest, VerifyLearnsTheMatchedSlot) {
  ta->slots = {{2, 0x42}};
  EXPECT_EQ(run("verify", {print("105_3"), "--learn"}), kExitOk) << all();
  ASSERT_EQ(ta->cmds.back(), kUpdateTemplate);
  // The update names the slot from the recognition reply, 2, and not the finger's id 0x42.
  EXPECT_EQ(ta->update_in, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(lines.back(), "template update: slot 2");
}

// All five runs use the same TA, so each one starts from the fingers the previous one left.
TEST_F(ToolTest, ListAndDelete) {
  ta->slots = {{1, 11}, {3, 33}, {5, 55}};
  EXPECT_EQ(run("list", {}), kExitOk) << all();
  EXPECT_EQ(lines, (std::vector<std::string>{"fingers: 3", "11", "33", "55"}));
  EXPECT_EQ(ta->words0[0], 3u << 4);

  lines.clear();
  EXPECT_EQ(run("delete", {"33"}), kExitOk) << all();
  EXPECT_EQ(lines, std::vector<std::string>{"removed: fid 33"});
  EXPECT_EQ(ta->slots.count(3), 0u);

  lines.clear();
  EXPECT_EQ(run("delete", {"99"}), kExitError);
  EXPECT_EQ(errors.back(), "delete: fid 99 is not enrolled");
  // Still the one request from deleting 33: the client finds that 99 isn't enrolled and sends no
  // delete.
  EXPECT_EQ(ta->count(kDeleteTemplate), 1u);

  lines.clear();
  // Two fingers, 11 and 55, are left at this point, so one removal wouldn't empty the table.
  EXPECT_EQ(run("delete", {"all"}), kExitOk) << all();
  EXPECT_EQ(lines, std::vector<std::string>{"removed: all fingers"});
  EXPECT_TRUE(ta->slots.empty());

  lines.clear();
  // An empty table isn't an error: the exit code stays kExitOk and the text tells the difference.
  EXPECT_EQ(run("delete", {"all"}), kExitOk) << all();
  EXPECT_EQ(lines, std::vector<std::string>{"removed: no finger enrolled"});
}

TEST_F(ToolTest, RawRequestPrintsWordsAndLog) {
  EXPECT_EQ(run("request", {"49", "0x30"}), kExitOk) << all();
  // A raw request goes out alone, without setting the active user or initialising first.
  EXPECT_EQ(ta->cmds, std::vector<uint32_t>{49});
  EXPECT_EQ(ta->words0, std::vector<uint32_t>{0x30});
  EXPECT_EQ(lines, (std::vector<std::string>{"reply: len 2048", "word 0: 0 (0x00000000)", "log:",
                                             "  TFP_NZ: command 49"}));
}

TEST_F(ToolTest, PaymentQueriesDecoded) {
  // Every answer from the same bytes: the id list's, which also start with
  // the identify's id 4 and hold the WeChat texts.
  ta->payment_reply.assign(290, 0);
  const std::vector<uint8_t> entry = {4, 0, 0, 0, 9, 0, 0, 0};
  std::copy(entry.begin(), entry.end(), ta->payment_reply.begin());
  const std::string v = "FP_TEST_V0.1";
  std::copy(v.begin(), v.end(), ta->payment_reply.begin() + 32);
  // 8 bytes suit the id list alone: one entry with id 9. The identify wants a length of 4 and
  // reports none, the WeChat answer wants 290 and fails.
  ta->payment_len = 8;
  EXPECT_EQ(run("payments", {}), kExitError);  // WeChat answered 8 bytes, not 290
  // The user's fingers loaded first.
  EXPECT_EQ(ta->cmds, std::vector<uint32_t>{kSetActiveUser});
  EXPECT_EQ(ta->words0, std::vector<uint32_t>{3u << 4});
  // All three queries were sent, in this order, with the two kinds told apart by the first number.
  EXPECT_EQ(ta->queries, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 132}, {2, 130}, {2, 150}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"ifaa identify: none (len 8)", "ifaa id list: 1 fingers",
                                             "  9"}));
  EXPECT_EQ(errors, std::vector<std::string>{"wechat identify: an answer of 8 bytes"});

  lines.clear();
  errors.clear();
  // Now the WeChat answer fits and the list doesn't, as 290 isn't a multiple of 8. The run goes on
  // past the bad list, but its exit code still reports the error.
  ta->payment_len = 290;
  EXPECT_EQ(run("payments", {}), kExitError);  // an id list of 290 bytes is malformed
  // The same first word, 4, now reads as the fid. Byte 161 is zero, so the name is empty.
  EXPECT_EQ(lines.back(), "wechat identify: fid 4, version \"FP_TEST_V0.1\", name \"\"");
}

}  // namespace
