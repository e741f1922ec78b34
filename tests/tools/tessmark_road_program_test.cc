// tessmark-client's road against the second TA program on a simulated 0x96,
// over the program's stream, with storage and device folders of the test's
// own: every command a fresh program, so the finger comes back from trusted
// storage each time.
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

// Runs the client tool as a child process through the shell and checks its exit code, its exact
// output and its error text. The fixture gives each test a fresh temporary folder, and client()
// points the tool's storage and device variables into it, so fingers enrolled by one call are
// there for the next call of the same test and gone for the next test. Within a test the order of
// calls matters, because later expectations rest on what earlier commands stored. Result carries
// one run's outcome from client() to the checks.
struct Result {
  // Stays -1 when the pipe cannot be opened or the child ends by a signal, so no expected exit
  // code can match by accident.
  int rc = -1;
  std::string out, log;
};

class TessmarkRoadProgram : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tessmark-road-program-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // With an error code passed in, remove_all reports a failure there instead of throwing out of
    // the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The tool's standard output; its standard error (and the program's
  // console) in `log`.
  Result client(const std::string& args) {
    const std::string err = dir_ + "/stderr";
    // The shell splits this string, so args can carry several words but needs its own quoting for
    // special characters. The two variables apply to this one run and leave the test's environment
    // alone.
    const std::string cmd = "FP_HOST_STORAGE=" + dir_ + "/storage FP_HOST_DEVICE=" + dir_ +
                            "/device " + TESSMARK_CLIENT + " --ta " + TESSMARK_PROGRAM + " " +
                            args + " 2>" + err;
    Result r;
    // popen delivers standard output alone; standard error goes to the file, which keeps the exact
    // comparisons of `out` free of log lines.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    // pclose gives a wait status, not an exit code, so it is decoded first.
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

// Deleting all with nothing enrolled counts as success (0), while deleting one unknown finger
// gives 2 and a message on standard error.
TEST_F(TessmarkRoadProgram, WithoutFingers) {
  Result r = client("list");
  EXPECT_EQ(r.rc, 0) << r.out << r.log;
  EXPECT_EQ(r.out, "fingers: 0\n");
  r = client("delete all");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "removed: no finger enrolled\n");
  r = client("delete 12");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_NE(r.log.find("tessmark-client: delete: fid 12 is not enrolled"), std::string::npos)
      << r.log;
  r = client("request 200");
  EXPECT_EQ(r.rc, 0) << r.out;
  // rfind with position 0 matches at the start alone, which makes it a prefix test. Here 0x96 is 9
  // * 16 + 6 = 150.
  EXPECT_EQ(r.out.rfind("reply: len 2048\nword 0: 150 (0x00000096)\nlog:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("TFP_NZ: FP_REQUEST_GET_CHIP_ID, chipId [0x96]"), std::string::npos)
      << r.out;
  r = client("payments");
  EXPECT_EQ(r.rc, 0) << r.out << r.log;
  EXPECT_EQ(r.out,
            "ifaa identify: none (len 0)\nifaa id list: 0 fingers\n"
            "wechat identify: fid 0, version \"FP_TEST_V0.1\", name \"QUORVEL_TEST\"\n");
}

// The chip of --chip: another id of the family is on the bus and answers
// the driver test with its id.
TEST_F(TessmarkRoadProgram, ChipOfTheCommandLine) {
  Result r = client("--chip 98 request 17");
  EXPECT_EQ(r.rc, 0) << r.out << r.log;
  // The option's 98 is read as hexadecimal: 0x98 is 152.
  EXPECT_EQ(r.out.rfind("reply: len 2048\nword 0: 152 (0x00000098)\n", 0), 0u) << r.out;
}

// One finger's whole life, in order: enrol, list, match with a template update, reject another
// print, look in as another user, delete.
TEST_F(TessmarkRoadProgram, EnrolVerifyLearnDelete) {
  std::string windows;
  // Two images with nine windows each give 18 captures to offer, five more than the 13 samples the
  // enrolment needs.
  for (const char* im : {"105_1", "105_2"})
    for (int y : {70, 104, 138})
      for (int x : {70, 104, 138})
        windows += " " + print(im) + ":" + std::to_string(x) + "," + std::to_string(y);
  Result r = client("enrol" + windows);
  ASSERT_EQ(r.rc, 0) << r.out << r.log;
  std::istringstream lines(r.out);
  std::string line, last;
  int captures = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("capture ", 0) == 0) ++captures;
    last = line;
  }
  EXPECT_GE(captures, 13) << r.out;
  EXPECT_NE(r.out.find(", 0 remaining, samples 13\n"), std::string::npos) << r.out;
  // An assertion that stops the test, since the finger id used by all later steps is cut from this
  // line.
  ASSERT_EQ(last.rfind("enrolled: fid ", 0), 0u) << r.out;
  // "enrolled: fid " is 14 characters long, and getline has already removed the newline, so the id
  // alone remains.
  const std::string fid = last.substr(14);

  r = client("list");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "fingers: 1\n" + fid + "\n");

  r = client("verify " + print("105_3") + ":104,104 --learn");
  EXPECT_EQ(r.rc, 0) << r.out << r.log;
  EXPECT_EQ(r.out.rfind("match: fid " + fid + ", score ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ntoken: HMAC verified\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ntemplate update: slot 1\n"), std::string::npos) << r.out;

  // A print that does not match is an ordinary answer with exit code 1, and its token must be
  // unsigned.
  r = client("verify " + print("101_1") + ":104,104");
  EXPECT_EQ(r.rc, 1) << r.out << r.log;
  EXPECT_EQ(r.out.rfind("no match: score ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ntoken: not signed\n"), std::string::npos) << r.out;

  // The finger is still enrolled at this point, so a count of 0 shows that fingers are kept apart
  // by user.
  r = client("--user 4 list");
  EXPECT_EQ(r.out, "fingers: 0\n");

  r = client("delete " + fid);
  EXPECT_EQ(r.rc, 0) << r.out << r.log;
  EXPECT_EQ(r.out, "removed: fid " + fid + "\n");
  r = client("list");
  EXPECT_EQ(r.out, "fingers: 0\n");
}

}  // namespace
