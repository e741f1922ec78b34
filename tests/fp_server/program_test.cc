// The second TA's program: the chip that FP_HOST_SENSOR attaches, and the
// program tessmark_fpta on its request stream, on standard input and output
// and on a Unix socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "l4host/clock.h"
#include "sensorhost/chip.h"
#include "teehost/tee_host.h"
#include "tessmark_sensor.h"
#include "tfp_log.h"
#include "tfp_spi.h"

namespace {

// ---- the chip of the host settings ------------------------------------------------

// The program attaches a chip only for ids of the second sensor family; the
// driver then reads that chip's id, and the program runs on virtual time.
// Other ids, an empty or a malformed setting leave the bus reading 0xFF.
TEST(ProgramChip, TheSettingAttachesOnlyTheSecondFamily) {
  struct Case {
    const char* setting;  // nullptr: unset
    bool attached;
    uint8_t id;
  } cases[] = {
      {"0x96", true, 0x96}, {"96", true, 0x96},   {"0x54", true, 0x54},  {"0x80", true, 0x80},
      {"0x88", true, 0x88}, {"0x98", true, 0x98}, {"0x5781", false, 0},  {"0x5702", false, 0},
      {"0x97", false, 0},   {"", false, 0},       {"0x96 ", false, 0},   {nullptr, false, 0},
  };
  const std::string dir = testing::TempDir() + "/tfp-program-chip";
  std::filesystem::create_directories(dir);
  teehost::set_device_folder(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    if (c.setting)
      setenv("FP_HOST_SENSOR", c.setting, 1);
    else
      unsetenv("FP_HOST_SENSOR");
    l4host::clock::set_virtual(false);
    teehost::spi_reset();
    tessmark_sensor_reset();
    tfp_spi_reset();
    tfp_log_reset();
    std::shared_ptr<sensorhost::Chip> chip =
        sensorhost::attach_from_host_settings(sensorhost::second_family_chip);
    EXPECT_EQ(chip != nullptr, c.attached);
    EXPECT_EQ(l4host::clock::is_virtual(), c.attached);
    tessmark_spi_open();
    const uint8_t id = tessmark_get_chip_id();
    if (c.attached) {
      EXPECT_EQ(id, c.id);
      EXPECT_FALSE(teehost::spi_transcript_on());
      EXPECT_FALSE(chip->transcript().enabled());
    } else {
      EXPECT_NE(id, 0x54);
      EXPECT_NE(id, 0x96);
      EXPECT_NE(id, 0x98);
      // Nothing on the bus: every byte clocked in reads 0xFF.
      uint8_t tx[4] = {0x60, 0, 0, 0}, rx[4] = {0, 0, 0, 0};
      nw_chip_conf conf{};
      kx_pf_spi_send_and_receive(tx, rx, 4, 0, &conf, 1);
      EXPECT_EQ(rx[3], 0xFF);
    }
    tessmark_spi_close();
    sensorhost::attach(nullptr);
  }
  unsetenv("FP_HOST_SENSOR");
  l4host::clock::set_virtual(false);
  teehost::spi_reset();
  tessmark_sensor_reset();
  std::filesystem::remove_all(dir);
}

// ---- the program on its stream ------------------------------------------------------

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
std::vector<uint8_t> frame(uint32_t h1, uint32_t h2, uint32_t h3, uint32_t len,
                           const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f;
  for (uint32_t w : {h1, h2, h3, len, uint32_t(body.size())}) put32(f, w);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

struct Outcome {
  int status = -1;
  std::vector<uint8_t> out;
  std::string err;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tfp-program-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/device");
    std::filesystem::create_directories(dir + "/storage");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string env(const std::string& sensor) const {
    return "FP_HOST_DEVICE=" + dir + "/device FP_HOST_STORAGE=" + dir +
           "/storage FP_HOST_SENSOR=" + sensor + " ";
  }
  // Runs the program with `stream` on its standard input.
  Outcome run(const std::vector<uint8_t>& stream, const std::string& sensor = "") {
    const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    const std::string cmd = "cd " + dir + " && " + env(sensor) + TESSMARK_FPTA + " < " + in +
                            " > " + out + " 2> " + err;
    Outcome r;
    r.status = system(cmd.c_str());
    std::ifstream o(out, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    std::ifstream e(err);
    std::stringstream s;
    s << e.rdbuf();
    r.err = s.str();
    return r;
  }
  std::string dir;
};

// Requests the TA leaves untouched come back as they came, and a request
// too large for the message buffer is skipped; standard output holds
// nothing but the reply frames.
TEST_F(ProgramTest, StandardStreamsCarryTheFrames) {
  std::vector<uint8_t> stream = frame(9, 9, 3, 4, {'a', 'b', 'c', 'd', 'e'});
  std::vector<uint8_t> big = frame(1, 133, 0, 2, std::vector<uint8_t>(0x8001, 7));
  stream.insert(stream.end(), big.begin(), big.end());
  Outcome r = run(stream, "0x96");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> want1 = frame(9, 9, 3, 4, {'a', 'b', 'c', 'd'});
  const std::vector<uint8_t> want2 = frame(1, 133, 0, 2, {});
  std::vector<uint8_t> want = want1;
  want.insert(want.end(), want2.begin(), want2.end());
  EXPECT_EQ(r.out, want);
}

// FP_REQUEST_GET_CHIP_ID through the program: the chip of FP_HOST_SENSOR
// when it is of the second family, otherwise no chip of the family; the TA
// is initialised before the request and reset at the end of the stream, on
// the console (standard error).
TEST_F(ProgramTest, GetChipIdAnswersTheAttachedChip) {
  struct Case {
    const char* sensor;
    bool attached;
    uint32_t id;
  } cases[] = {{"0x96", true, 0x96}, {"0x54", true, 0x54}, {"0x5781", false, 0}, {"", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sensor);
    std::vector<uint8_t> body(2052, 0);
    body[0] = 200;
    Outcome r = run(frame(0, 0, 0, 0, body), c.sensor);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 20u + 2048u) << r.err;
    const uint32_t id = uint32_t(r.out[20]) | uint32_t(r.out[21]) << 8;
    if (c.attached) {
      EXPECT_EQ(id, c.id);
    } else {
      EXPECT_NE(id, 0x54u);
      EXPECT_NE(id, 0x96u);
      EXPECT_NE(id, 0x98u);
    }
    const size_t init = r.err.find("kx_pf_fp_init success!");
    const size_t reset = r.err.find("kx_pf_fp_reset success!");
    EXPECT_NE(init, std::string::npos) << r.err;
    EXPECT_NE(reset, std::string::npos) << r.err;
    EXPECT_LT(init, reset);
  }
}

TEST_F(ProgramTest, ABrokenStreamFailsTheProgram) {
  std::vector<uint8_t> stream = frame(9, 9, 0, 0, {1, 2, 3, 4});
  stream.resize(stream.size() - 1);
  Outcome r = run(stream);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.out.empty());
}

// With FP_HOST_TA_SOCKET the program listens there (owner only) and serves
// its clients one after another, on the same TA.
TEST_F(ProgramTest, SocketClientsFollowEachOther) {
  const std::string sock = dir + "/ta.sock";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("FP_HOST_DEVICE", (dir + "/device").c_str(), 1);
    setenv("FP_HOST_STORAGE", (dir + "/storage").c_str(), 1);
    setenv("FP_HOST_TA_SOCKET", sock.c_str(), 1);
    unsetenv("FP_HOST_SENSOR");
    execl(TESSMARK_FPTA, TESSMARK_FPTA, static_cast<char*>(nullptr));
    _exit(127);
  }
  struct stat st{};
  for (int i = 0; i < 2000 && stat(sock.c_str(), &st) != 0; ++i) usleep(5000);
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  for (uint32_t client = 0; client < 2; ++client) {
    SCOPED_TRACE(client);
    const int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::vector<uint8_t> req = frame(2, 131, client, 3, {'x', 'y', 'z'});
    ASSERT_EQ(write(c, req.data(), req.size()), ssize_t(req.size()));
    std::vector<uint8_t> got(req.size());
    size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = read(c, got.data() + have, got.size() - have);
      if (n <= 0) break;
      have += size_t(n);
    }
    EXPECT_EQ(got, req);
    close(c);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace
