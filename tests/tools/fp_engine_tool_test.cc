// Test of fp-engine's batch language on a short script over prints of
// tests/data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "fp_engine_tool.h"
#include "fp_pgm.h"
#include "test_data.h"

namespace {

// Calls the tool's entry point inside the test process, with temporary files as its three streams,
// then checks the returned status and the output line by line. One run hands a template to the
// next through a file in the fixture's folder. A status still at -1 means fpEngineRun never
// returned a value.
struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs fp-engine with the arguments and the script on standard input.
ToolRun RunTool(std::vector<std::string> args, const std::string& script) {
  // The program name goes in before any pointer is taken, because inserting can move the strings
  // that argv points into. args must stay unchanged until the call returns.
  args.insert(args.begin(), "fp-engine");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::fputs(script.c_str(), in);
  // Writing left the position at the end of the script; without the rewind the tool would read no
  // commands.
  std::rewind(in);
  ToolRun r;
  r.status = fpEngineRun(static_cast<int>(argv.size()), argv.data(), in, out, err);
  std::rewind(out);
  // A line longer than 4095 characters would arrive as several entries and shift the indexes the
  // tests rely on.
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    r.lines.push_back(line);
  }
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return r;
}

// Names a 96 by 96 window of a print: top 82 and left 122 give the path followed by
// "@82,122,96,96".
std::string Win(const std::string& print, int top, int left) {
  return fp_test::data_path("fvc2002/DB3_B/" + print) + "@" + std::to_string(top) + "," +
         std::to_string(left) + ",96,96";
}

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

class FpEngineToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Tests within one process share the
    // folder, so their file names must differ.
    dir_ = ::testing::TempDir() + "fp_engine_tool_" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir_).c_str()), 0);
  }
  std::string dir_;
};

TEST_F(FpEngineToolTest, BatchScript) {
  ASSERT_FALSE(fp_test::load_pgm("fvc2002/DB3_B/105_1.pgm").empty());
  ASSERT_FALSE(fp_test::load_pgm("fvc2002/DB3_B/101_1.pgm").empty());
  // A blank picture: white, so black once inverted, without a ridge.
  const std::vector<uint8_t> white(96 * 96, 255);
  const std::string blank = dir_ + "/blank.pgm";
  ASSERT_TRUE(fp_tools::writePgm(blank, white.data(), 96, 96));
  const std::string tpl = dir_ + "/f.tpl";
  const std::string cut = dir_ + "/cut.tpl";

  // Neighbouring windows must share ridges to be joined: even (82,82) and (122,122) have 56 by 56
  // pixels in common.
  std::string enrol = "enrol f";
  for (const auto& [t, l] : std::vector<std::pair<int, int>>{
           {82, 82}, {102, 102}, {122, 122}, {82, 122}, {122, 82}, {102, 82}}) {
    enrol += " " + Win("105_1.pgm", t, l);
  }
  // Not one of the enrolled windows, but it shares 84 by 84 pixels with the one at (122,122), so a
  // match needs real alignment.
  const std::string overlap = Win("105_1.pgm", 110, 110);
  const std::string other = Win("101_1.pgm", 102, 102);
  const ToolRun first = RunTool({"batch", "--invert"}, "# one finger\n\n" + enrol + "\nsave f " + tpl +
                                                       "\nquit\n");
  ASSERT_EQ(first.status, 0);
  // Six image lines, then one each for enrol, save and quit; the script's comment and blank line
  // print nothing.
  ASSERT_EQ(first.lines.size(), 9u);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(StartsWith(first.lines[i], "image ")) << first.lines[i];
  EXPECT_TRUE(StartsWith(first.lines[6], "ok enrol f count=")) << first.lines[6];
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(fp_tools::readFile(tpl, &bytes));
  EXPECT_EQ(first.lines[7], "ok save f " + tpl + " bytes=" + std::to_string(bytes.size()));
  EXPECT_EQ(first.lines[8], "ok quit");
  bytes.resize(bytes.size() - 300);
  ASSERT_TRUE(fp_tools::writeFile(cut, bytes.data(), bytes.size()));

  // The file saved as f is loaded as g, so the name comes from the command. There is no quit: the
  // script simply ends.
  const ToolRun second = RunTool(
      {"batch", "--invert"},
      "load g " + tpl + "\nverify " + overlap + " g\nverify " + other + " g\nverify " + blank +
          " g\nload h " + cut + "\nidentify " + overlap + " g\nverify " + overlap +
          " nobody\nstats\nfly away\n");
  // One failed command makes the status 1, yet the commands after it still run and answer.
  EXPECT_EQ(second.status, 1);
  ASSERT_EQ(second.lines.size(), 9u);
  EXPECT_TRUE(StartsWith(second.lines[0], "ok load g count=")) << second.lines[0];
  EXPECT_TRUE(StartsWith(second.lines[1], "ok verify " + overlap + " g decision=match score="))
      << second.lines[1];
  EXPECT_TRUE(StartsWith(second.lines[2], "ok verify " + other + " g decision=no-match score=0 "))
      << second.lines[2];
  // A picture without ridges is refused, which is distinct from a no-match.
  EXPECT_EQ(second.lines[3], "ok verify " + blank + " g decision=refused score=0 update=0");
  EXPECT_EQ(second.lines[4], "error load h refused");
  EXPECT_TRUE(StartsWith(second.lines[5], "ok identify " + overlap + " decision=match template=g "))
      << second.lines[5];
  EXPECT_EQ(second.lines[6], "error verify " + overlap + " unknown-template");
  // One template, so the refused load of h left no entry behind.
  EXPECT_TRUE(StartsWith(second.lines[7], "ok stats templates=1 pool_used=")) << second.lines[7];
  EXPECT_NE(second.lines[7].find(" pool_size=6291456"), std::string::npos);
  EXPECT_EQ(second.lines[8], "error fly away unknown-command");
}

TEST_F(FpEngineToolTest, ModesAndUsage) {
  const std::string tpl = dir_ + "/m.tpl";
  const std::string a = Win("105_1.pgm", 100, 100);
  const ToolRun enrol = RunTool({"enrol", "--invert", "--ratio", "0.75", tpl, a}, "");
  EXPECT_EQ(enrol.status, 0);
  ASSERT_EQ(enrol.lines.size(), 3u);
  EXPECT_TRUE(StartsWith(enrol.lines[1], "ok enrol " + tpl + " count=1 groups=1 edges=0 bytes="))
      << enrol.lines[1];
  // The "--" separates the templates from the pictures to identify.
  const ToolRun id = RunTool({"identify", "--invert", tpl, "--", a}, "");
  ASSERT_EQ(id.lines.size(), 2u);
  EXPECT_TRUE(StartsWith(id.lines[1], "ok identify " + a + " decision=match template=" + tpl))
      << id.lines[1];
  const ToolRun info = RunTool({"info", "--invert", a, dir_ + "/missing.pgm"}, "");
  EXPECT_EQ(info.status, 1);
  ASSERT_EQ(info.lines.size(), 2u);
  EXPECT_TRUE(StartsWith(info.lines[0], "ok info " + a + " rows=96 cols=96 kpts=")) << info.lines[0];
  EXPECT_EQ(info.lines[1], "error info " + dir_ + "/missing.pgm unreadable");
  const ToolRun stitch = RunTool({"stitch", tpl, dir_ + "/s.pgm"}, "");
  ASSERT_EQ(stitch.lines.size(), 2u);
  EXPECT_TRUE(StartsWith(stitch.lines[1], "ok stitch " + tpl + " " + dir_ + "/s.pgm rows=96 cols=96"))
      << stitch.lines[1];
  // Status 2 marks wrong usage, against 1 for a command that failed. The last case shows a ratio
  // of 1 rejected, where 0.75 was accepted above.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {}, {"fly"}, {"enrol", tpl}, {"identify", tpl}, {"identify", "--", a},
           {"batch", "extra"}, {"info", "--ratio", "1", a}}) {
    EXPECT_EQ(RunTool(bad, "").status, 2);
  }
}

}  // namespace
