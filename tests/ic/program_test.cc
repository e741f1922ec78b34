// The TA program with FP_HOST_SENSOR: INIT_DEVICE binds the family on the
// simulated chip, and the family's log lines reach the client.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Returns what the command prints on stdout, or an empty string if it cannot be started. The exit
// status is not passed on, so callers judge by the text.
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

// Runs the TA program as a child process in a temporary directory of its own, which holds its
// socket, device and storage data. The destructor stops the child and removes the directory.
struct Program {
  pid_t pid = -1;
  std::string dir, sock;
  explicit Program(const char* sensor) {
    // mkdtemp() writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/fp-sensor-programXXXXXX";
    dir = mkdtemp(tmpl);
    sock = dir + "/ta.sock";
    pid = fork();
    // The environment is changed only in the child, so the test process and later programs keep
    // theirs. The child leaves through _exit(), which skips the exit handlers inherited from the
    // test runner.
    if (pid == 0) {
      setenv("FP_HOST_TA_SOCKET", sock.c_str(), 1);
      setenv("FP_HOST_SENSOR", sensor, 1);
      setenv("FP_HOST_DEVICE", (dir + "/device").c_str(), 1);
      setenv("FP_HOST_STORAGE", (dir + "/storage").c_str(), 1);
      mkdir((dir + "/device").c_str(), 0700);
      mkdir((dir + "/storage").c_str(), 0700);
      if (!freopen("/dev/null", "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
      execl(FPTA_PROGRAM, FPTA_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits at most 500 x 10 ms, about 5 seconds, for the socket to appear. The constructor does
    // not fail on a timeout; each test asserts that the socket exists.
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) usleep(10000);
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Waiting reaps the child and makes sure it no longer uses the directory when that is
      // removed.
      waitpid(pid, nullptr, 0);
    }
    // The overload with an error code reports a failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string client(const std::string& args) {
    return run(std::string(FPTA_CLIENT) + " --socket " + sock + " " + args + " 2>/dev/null");
  }
};

TEST(SensorProgram, InitDeviceBindsTheSimulatedChip) {
  Program p("0x5721");
  ASSERT_TRUE(std::filesystem::exists(p.sock));
  const std::string cfg = p.dir + "/config.bin";
  std::vector<char> bytes(459, 0);
  bytes[411] = 2;
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the client reads it.
  std::ofstream(cfg, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  EXPECT_NE(p.client("config " + cfg).find("result 0"), std::string::npos);
  // The payload is the device id in hex, low byte first: 2157 is 0x5721. The answer repeats the
  // command number with the top bit set.
  const std::string out = p.client("send 0x1017 64 2157");
  EXPECT_NE(out.find("cmd 0x80001017 result 0"), std::string::npos) << out;
  const std::string log = p.client("logcat");
  EXPECT_NE(log.find("[corvane-ic5721]"), std::string::npos) << log;
  EXPECT_NE(log.find("sensor resolution: 96 x 96."), std::string::npos) << log;
}

// Same path for the 5741, whose id is sent as 4157 and which reports 80 x 80 instead of 96 x 96.
TEST(SensorProgram, InitDeviceBindsTheSimulated5741) {
  Program p("0x5741");
  ASSERT_TRUE(std::filesystem::exists(p.sock));
  const std::string cfg = p.dir + "/config.bin";
  std::vector<char> bytes(459, 0);
  bytes[411] = 2;
  std::ofstream(cfg, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  EXPECT_NE(p.client("config " + cfg).find("result 0"), std::string::npos);
  const std::string out = p.client("send 0x1017 64 4157");
  EXPECT_NE(out.find("cmd 0x80001017 result 0"), std::string::npos) << out;
  const std::string log = p.client("logcat");
  EXPECT_NE(log.find("[corvane-ic5741]"), std::string::npos) << log;
  EXPECT_NE(log.find("ic_5741_spi_speed_for_image,success"), std::string::npos) << log;
  EXPECT_NE(log.find("sensor resolution: 80 x 80."), std::string::npos) << log;
}

// An empty sensor name leaves the bus without a chip. INIT_DEVICE for the 5702 then fails with -1,
// as bind() does on an empty bus.
TEST(SensorProgram, WithoutAChipTheBusReadsHigh) {
  Program p("");
  ASSERT_TRUE(std::filesystem::exists(p.sock));
  const std::string cfg = p.dir + "/config.bin";
  std::vector<char> bytes(459, 0);
  std::ofstream(cfg, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  p.client("config " + cfg);
  const std::string out = p.client("send 0x1017 64 0257");
  // The space after -1 keeps longer codes such as -100, the missing configuration, from matching.
  EXPECT_NE(out.find("cmd 0x80001017 result -1 "), std::string::npos) << out;
}

TEST(SensorProgram, InitDeviceBindsThe5731) {
  Program p("0x5731");
  ASSERT_TRUE(std::filesystem::exists(p.sock));
  const std::string cfg = p.dir + "/config.bin";
  std::vector<char> bytes(459, 0);
  bytes[411] = 2;
  std::ofstream(cfg, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  EXPECT_NE(p.client("config " + cfg).find("result 0"), std::string::npos);
  const std::string out = p.client("send 0x1017 64 3157");
  EXPECT_NE(out.find("cmd 0x80001017 result 0"), std::string::npos) << out;
  const std::string log = p.client("logcat");
  EXPECT_NE(log.find("[corvane-ic5731]"), std::string::npos) << log;
  // This line shows that the 5731 takes its module id from the device id.
  EXPECT_NE(log.find("5731 use device_id as module_id."), std::string::npos) << log;
}

}  // namespace
