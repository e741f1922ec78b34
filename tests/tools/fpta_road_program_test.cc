// The client tool's road against the TA program on a simulated 0x5781, with
// storage and device folders of the test's own.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_data.h"

namespace {

struct Result {
  int rc = -1;
  std::string out, log;
};

class RoadProgram : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fpta-road-program-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The tool's standard output; its standard error in `log`.
  Result client(const std::string& args) {
    const std::string err = dir_ + "/stderr";
    const std::string cmd = "FP_HOST_STORAGE=" + dir_ + "/storage FP_HOST_DEVICE=" + dir_ +
                            "/device " + FPTA_CLIENT + " --ta " + FPTA_PROGRAM + " " + args +
                            " 2>" + err;
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(err);
    std::stringstream ss;
    ss << in.rdbuf();
    r.log = ss.str();
    return r;
  }
  static std::string print(const char* name) {
    return fp_test::data_path(std::string("fvc2002/DB3_B/") + name + ".pgm");
  }
  std::string dir_;
};

// Each command a fresh program on the simulated 0x5781: created, configured
// with the built-in configuration and initialised on the chip.
TEST_F(RoadProgram, WithoutFingers) {
  Result r = client("list");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "fingers: 0\n");
  r = client("verify " + print("105_3") + ":110,110");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(r.out, "no match: no finger enrolled\n");
  r = client("delete all");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "removed: no finger enrolled\n");
  r = client("delete 0x1234");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_EQ(r.out, "");
}

// The whole road: a finger enrolled from windows of two impressions comes
// back from trusted storage in every new program, a third impression of it
// matches with a token whose HMAC the tool checks, a different finger does
// not, and after the delete nothing is left.
TEST_F(RoadProgram, EnrolVerifyDelete) {
  std::string windows;
  for (const char* im : {"105_1", "105_2"})
    for (int y : {70, 110, 150})
      for (int x : {70, 110, 150})
        windows += " " + print(im) + ":" + std::to_string(x) + "," + std::to_string(y);
  Result r = client("enrol" + windows);
  ASSERT_EQ(r.rc, 0) << r.out << r.log;
  std::istringstream lines(r.out);
  std::string line, last;
  int samples = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("sample ", 0) == 0) {
      ++samples;
      EXPECT_NE(line.find(" of 15: coverage "), std::string::npos) << line;
    }
    last = line;
  }
  EXPECT_GE(samples, 15) << r.out;
  EXPECT_NE(r.out.find("sample 15 of 15: "), std::string::npos) << r.out;
  ASSERT_EQ(last.rfind("enrolled: fid ", 0), 0u) << r.out;
  const std::string fid = last.substr(14);

  r = client("list");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "fingers: 1\n" + fid + "\n");

  r = client("verify " + print("105_3") + ":110,110");
  EXPECT_EQ(r.rc, 0) << r.out << r.log;
  EXPECT_EQ(r.out.rfind("match: fid " + fid + ", score ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ntoken: HMAC verified\n"), std::string::npos) << r.out;

  r = client("verify " + print("101_1") + ":110,110");
  EXPECT_EQ(r.rc, 1) << r.out << r.log;
  EXPECT_EQ(r.out.rfind("no match: status 0 (not recognised)\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ntoken: not signed\n"), std::string::npos) << r.out;

  r = client("delete " + fid);
  EXPECT_EQ(r.rc, 0) << r.out << r.log;
  EXPECT_EQ(r.out, "removed: fid " + fid + "\n");
  r = client("list");
  EXPECT_EQ(r.out, "fingers: 0\n");
  r = client("verify " + print("105_3") + ":110,110");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(r.out, "no match: no finger enrolled\n");
}

// --chip names the program's simulated sensor and the id the TA binds.
TEST_F(RoadProgram, ChipOfTheCommandLine) {
  Result r = client("--chip 5771 list");
  EXPECT_EQ(r.rc, 0) << r.out << r.log;
  EXPECT_EQ(r.out, "fingers: 0\n");
  // An id no family claims: the initialisation fails and the TA's log,
  // which follows the error, names the id it was given.
  r = client("--chip 0x1234 list");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.log.find("fpta-client: initialisation: result -5 (I/O error)"), std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("device id = 0x1234"), std::string::npos) << r.log;
}

}  // namespace
