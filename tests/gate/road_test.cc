// The road from a normal-world client to the first TA through the gate: the
// same client sessions against the TA program alone and against kXgate,
// which runs the TA behind its listener chain, give the same answers (the
// TA's own timing lines aside).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  std::string out;
  int status = -1;
};

// One client command against `program` in a fresh device and storage folder
// (the same for both programs of a row, made anew per row).
Outcome client(const std::string& program, const std::string& dir, const std::string& sensor,
           const std::string& args) {
  // kXgate's storage server reads its partition file from the rom folder
  // and keeps its files in the normal world's folder.
  std::string cmd = "cd " + dir + " && FP_HOST_DEVICE=" + dir + "/device FP_HOST_STORAGE=" + dir +
                    "/storage FP_HOST_SENSOR=" + sensor + " FP_HOST_ROM=" + FP_SOURCE_ROOT +
                    "/tests/data/kxsst FP_HOST_NW_ROOT=" + dir + "/nw " + FPTA_CLIENT + " --ta " +
                    program + " " + args + " 2>/dev/null";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// The output without the TA's timing lines, whose milliseconds differ.
std::string untimed(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("testing msleep") != std::string::npos || line.find("testing timing") != std::string::npos)
      continue;
    out += line + "\n";
  }
  return out;
}

std::string fresh_dir() {
  char tmpl[] = "/tmp/fp-gate-road-XXXXXX";
  std::string d = mkdtemp(tmpl);
  mkdir((d + "/device").c_str(), 0700);
  mkdir((d + "/storage").c_str(), 0700);
  std::vector<char> cfg(459, 0);
  cfg[411] = 2;
  std::ofstream(d + "/config.bin", std::ios::binary).write(cfg.data(), std::streamsize(cfg.size()));
  return d;
}

struct Row {
  const char* name;
  const char* sensor;
  std::vector<std::string> commands;
};

class Road : public ::testing::TestWithParam<Row> {};

TEST_P(Road, GateAnswersAsTheTaAlone) {
  const Row& row = GetParam();
  std::vector<std::string> alone, gated;
  for (int side = 0; side < 2; ++side) {
    const std::string dir = fresh_dir();
    for (std::string cmd : row.commands) {
      size_t at = cmd.find("CONFIG");
      if (at != std::string::npos) cmd.replace(at, 6, dir + "/config.bin");
      Outcome r = client(side == 0 ? FPTA_PROGRAM : KXGATE_PROGRAM, dir, row.sensor, cmd);
      EXPECT_EQ(r.status, 0) << (side ? "kXgate: " : "TA: ") << cmd << "\n" << r.out;
      (side == 0 ? alone : gated).push_back(untimed(r.out));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ASSERT_EQ(alone.size(), gated.size());
  for (size_t i = 0; i < alone.size(); ++i) {
    EXPECT_FALSE(alone[i].empty()) << row.commands[i];
    EXPECT_EQ(gated[i], alone[i]) << row.commands[i];
  }
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

INSTANTIATE_TEST_SUITE_P(
    Sessions, Road,
    ::testing::Values(Row{"session", "", {"session", "payments", "logcat"}},
                      // Each command is a program of its own: a message before
                      // the TA's set-up is refused alike, whole or in segments.
                      // No simulated sensor: with one the program runs on
                      // virtual time, in which the gate's waits for its
                      // services' start-up can pass before they have run.
                      Row{"config_and_segments", "",
                          {"session --config CONFIG", "config CONFIG", "send 0x1017 64 2157",
                           "send 0x1017 64 2157 --segment 7", "logcat"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The TA reads its clock through the gate's time service: its sleep test
// measures the 50 ms it slept.
TEST(RoadClock, TheTasClockThroughTheGate) {
  const std::string dir = fresh_dir();
  Outcome r = client(KXGATE_PROGRAM, dir, "", "session");
  EXPECT_EQ(r.status, 0);
  size_t at = r.out.find("testing msleep(50)...");
  ASSERT_NE(at, std::string::npos) << r.out;
  int ms = atoi(r.out.c_str() + at + std::string("testing msleep(50)...").size());
  EXPECT_GE(ms, 50);
  EXPECT_LT(ms, 1000);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
