// The server loop's stream framing against the client tool: in process over
// a socket pair, and the TA program started by the client.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fpta_client.h"
#include "ta_fixture.h"

namespace {

using fpclient::Client;
using fpclient::Connection;
using fpclient::Frame;

class StreamTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server_fd = sv[0];
    init();
    server = std::thread([this] { served = teehost::serve_stream(server_fd, server_fd); });
    conn = Connection::adopt(sv[1], dup(sv[1]));
  }
  void TearDown() override {
    conn->close();
    server.join();
    ::close(server_fd);
    TaTest::TearDown();
  }
  int server_fd = -1;
  int served = -99;
  std::thread server;
  std::unique_ptr<Connection> conn;
};

TEST_F(StreamTest, WholeAndSegmentedMessagesUpToTheBuiltinBuffer) {
  Client c(*conn);
  auto create = c.command(fpclient::kCmdCreate, {}, 0);
  ASSERT_TRUE(create);
  EXPECT_EQ(create->cmd, fpclient::kCmdCreate | fpclient::kReplyBit);
  EXPECT_EQ(create->result, 0);
  // An unserved command of the largest size, in segments: its reply (the
  // room left as its length) comes back in pieces.
  std::vector<uint8_t> data(0x7FFE0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  auto big = c.segmented(0x2002, data, 0x7FFE0, 0x7FF0);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->cmd, 0x2002 | fpclient::kReplyBit);
  EXPECT_EQ(big->result, -102);
  ASSERT_EQ(big->data.size(), 0x7FFE0u);
  EXPECT_EQ(big->data, data);  // bytes a handler does not write keep the request's
  // One byte more overflows the builtin buffer.
  data.push_back(0);
  auto over = c.segmented(0x2002, data, 0, 0x7FF0);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->result, -101);
  // The log drain over the stream.
  auto log = c.logcat();
  ASSERT_TRUE(log);
  bool found = false;
  for (auto& l : *log) found |= l.text.find("TA is initialized.") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(StreamTest, PaymentAnswersCarryTheirLengthWord) {
  pay_snesor_id = 0x5711;
  Client c(*conn);
  auto name = c.pay(2, 131);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->desc.len, 4u);
  EXPECT_EQ(name->bytes, (std::vector<uint8_t>{'5', '7', '1', '1'}));
  auto version = c.pay(1, 133, 9);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->desc.head3, 0x5711u);
  EXPECT_EQ(version->bytes.size(), 9u);  // the length word as it came
}

TEST_F(StreamTest, ReplyLengthIsClampedAndOversizeRequestsAreSkipped) {
  // A query that leaves a huge length word still gets the buffer at most.
  Frame f;
  ASSERT_TRUE(conn->exchange({2, 150, 0, 0xFFFFFFFF}, std::vector<uint8_t>(8, 0), &f));
  EXPECT_EQ(f.desc.len, 0xFFFFFFFFu);
  EXPECT_EQ(f.bytes.size(), 0x8000u);
  // A request larger than the message buffer is not served.
  ASSERT_TRUE(conn->exchange({0, 0, 0, 5}, std::vector<uint8_t>(0x8001, 0), &f));
  EXPECT_EQ(f.desc.len, 5u);
  EXPECT_TRUE(f.bytes.empty());
  // The stream is still in step.
  Client c(*conn);
  auto r = c.command(fpclient::kCmdCreate, {}, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 0);
}

TEST_F(StreamTest, ReplyFrameBytesAreWrittenByHand) {
  // Request: descriptor {0, 0, 0, 0}, 16 bytes: DESTROY_TA with dlen 0.
  Frame f;
  std::vector<uint8_t> msg = {0x05, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(conn->exchange({0, 0, 0, 0}, msg, &f));
  EXPECT_EQ(f.desc.len, 16u);
  const std::vector<uint8_t> want = {0x05, 0x10, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(f.bytes, want);
}

TEST(StreamEnd, BrokenFrameEndsTheLoop) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const uint8_t partial[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(write(sv[1], partial, sizeof partial), 7);
  shutdown(sv[1], SHUT_WR);
  EXPECT_EQ(teehost::serve_stream(sv[0], sv[0]), -1);
  close(sv[0]);
  close(sv[1]);
}

// ---- the program --------------------------------------------------------------

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(TaProgram, ClientSessionOverStandardStreams) {
  const std::string out =
      run(std::string(FPTA_CLIENT) + " --ta " + FPTA_TEST_SERVER + " session 2>/dev/null");
  EXPECT_NE(out.find("create: cmd 0x80001004 result 0"), std::string::npos) << out;
  EXPECT_NE(out.find("authenticator name: \"5711\" (len 4)"), std::string::npos) << out;
  EXPECT_NE(out.find("enrolled ids: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("[I] [corvane-ta-core]:"), std::string::npos) << out;
  EXPECT_NE(out.find("testing msleep(50)...50ms."), std::string::npos) << out;
}

TEST(TaProgram, ConsoleGoesToStandardError) {
  const std::string err =
      run(std::string(FPTA_CLIENT) + " --ta " + FPTA_TEST_SERVER + " create 2>&1 >/dev/null");
  EXPECT_NE(err.find("[I] [corvane-ta-entry]: Tarnwick TA is born."), std::string::npos) << err;
}

TEST(TaProgram, ConsoleOutputOfLibrariesNeverEntersTheStream) {
  const std::string out = run(std::string("FPTA_TEST_NOISE=1 ") + FPTA_CLIENT + " --ta " +
                              FPTA_TEST_SERVER + " session 2>/dev/null");
  EXPECT_NE(out.find("create: cmd 0x80001004 result 0"), std::string::npos) << out;
  EXPECT_NE(out.find("spi data channel is inited."), std::string::npos) << out;
  EXPECT_EQ(out.find("clock read"), std::string::npos) << out;
}

#ifdef FPTA_KXTIME_SERVER
TEST(TaProgram, TimesItsSelfTestOnTheTimeLibrary) {
  // The TA's task reaches the clock through TZ_reetime in its capability
  // table; the stopwatch sees the 50 ms sleep exactly in virtual time.
  const std::string out =
      run(std::string(FPTA_CLIENT) + " --ta " + FPTA_KXTIME_SERVER + " session 2>/dev/null");
  EXPECT_NE(out.find("create: cmd 0x80001004 result 0"), std::string::npos) << out;
  EXPECT_NE(out.find("testing timing...0(0)ms."), std::string::npos) << out;
  EXPECT_NE(out.find("testing msleep(50)...50ms."), std::string::npos) << out;
}
#endif

TEST(TaProgram, ServesClientsOnAUnixSocket) {
  char tmpl[] = "/tmp/fp-sock-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/ta.sock";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("FP_HOST_TA_SOCKET", path.c_str(), 1);
    execl(FPTA_TEST_SERVER, FPTA_TEST_SERVER, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::unique_ptr<Connection> c;
  for (int i = 0; i < 500 && !c; ++i) {
    c = Connection::connect(path);
    if (!c) usleep(10000);
  }
  ASSERT_TRUE(c);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // only the owner may connect
  {
    Client client(*c);
    auto r = client.command(fpclient::kCmdCreate, {}, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
  }
  c->close();
  // A second client is served after the first went away, with the TA's
  // state kept: the create flag is still set.
  auto c2 = Connection::connect(path);
  ASSERT_TRUE(c2);
  Client client2(*c2);
  auto log = client2.logcat();
  ASSERT_TRUE(log);
  auto r = client2.command(fpclient::kCmdCreate, {}, 0);
  ASSERT_TRUE(r);
  auto log2 = client2.logcat();
  ASSERT_TRUE(log2);
  bool again = false;
  for (auto& l : *log2) again |= l.text.find("already been initialized") != std::string::npos;
  EXPECT_TRUE(again);
  c2->close();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
