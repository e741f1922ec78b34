// Test of quillon-tool's batch language on a short script over prints of
// tests/data, through the second sensor's frame model.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "fp_pgm.h"
#include "quillon_tool.h"
#include "test_data.h"

namespace {

// The result of one run: its exit status and its standard output split into lines. The -1 differs
// from the statuses 0, 1 and 2 that the tests expect.
struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs the tool inside the test process, with temporary files in place of its three streams. args
// is taken by value because the tool gets writable pointers into these strings.
ToolRun RunTool(std::vector<std::string> args, const std::string& script) {
  // The program name has to go in before argv is filled: inserting moves the strings and would
  // leave earlier pointers dangling.
  args.insert(args.begin(), "quillon-tool");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::fputs(script.c_str(), in);
  // The script was written through the same stream, so the position must go back to the start or
  // the tool would meet the end of input at once.
  std::rewind(in);
  ToolRun r;
  r.status = quillonToolRun(static_cast<int>(argv.size()), argv.data(), in, out, err);
  std::rewind(out);
  char buf[4096];
  // fgets takes at most 4095 characters, so a longer output line would arrive as two entries and
  // upset the line counts in the tests.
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

// Builds the tool's image argument in the order top, left, rows, cols. Win("102_2.pgm", 120, 100)
// ends in "102_2.pgm@120,100,96,96".
std::string Win(const std::string& print, int top, int left, int side = 96) {
  return fp_test::data_path("fvc2002/DB1_B/" + print) + "@" + std::to_string(top) + "," +
         std::to_string(left) + "," + std::to_string(side) + "," + std::to_string(side);
}

// compare clamps the length to what s has, so an s shorter than the prefix is simply unequal.
bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

class QuillonToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the directory, so they use different file names; mkdir -p accepts that it already
    // exists.
    dir_ = ::testing::TempDir() + "quillon_tool_" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir_).c_str()), 0);
  }
  std::string dir_;
};

TEST_F(QuillonToolTest, BatchScript) {
  // Checks the prints first, so missing test data is reported as such and not as a failed
  // enrolment.
  ASSERT_FALSE(fp_test::load_pgm("fvc2002/DB1_B/102_2.pgm").empty());
  ASSERT_FALSE(fp_test::load_pgm("fvc2002/DB1_B/106_4.pgm").empty());
  const std::string tpl = dir_ + "/f.tpl";
  const std::string cut = dir_ + "/cut.tpl";
  std::string enrol = "enrol f";
  // Six overlapping windows in two rows of three, 24 pixels apart: k = 4 gives top 120 + 24 and
  // left 100 + 24. Neighbours share 72 of their 96 pixels.
  for (int k = 0; k < 6; ++k) enrol += " " + Win("102_2.pgm", 120 + 24 * (k / 3), 100 + 24 * (k % 3));
  // The same window as k = 0 above, so the verify below sees an image that went into the template.
  const std::string used = Win("102_2.pgm", 120, 100);
  const std::string other = Win("106_4.pgm", 140, 140);
  const ToolRun first =
      RunTool({"batch"}, "# one finger\n\n" + enrol + "\nsave f " + tpl + "\nquit\n");
  ASSERT_EQ(first.status, 0);
  // Six image lines plus the answers to enrol, save and quit. The comment and the blank line of
  // the script must produce nothing.
  ASSERT_EQ(first.lines.size(), 9u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(StartsWith(first.lines[size_t(i)], "image ")) << first.lines[size_t(i)];
    EXPECT_NE(first.lines[size_t(i)].find(" result=0 "), std::string::npos) << first.lines[size_t(i)];
    // Each accepted image adds 5 to the progress and 1 to the count, so the third must show
    // "progress=15 count=3".
    EXPECT_NE(first.lines[size_t(i)].find(" progress=" + std::to_string(5 * (i + 1)) + " count=" +
                                          std::to_string(i + 1)),
              std::string::npos)
        << first.lines[size_t(i)];
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(fp_tools::readFile(tpl, &bytes));
  // The size of the saved file is the reference: enrol must announce the same number of bytes that
  // save then writes.
  EXPECT_EQ(first.lines[6], "ok enrol f count=6 transforms=16 bytes=" + std::to_string(bytes.size()));
  EXPECT_EQ(first.lines[7], "ok save f " + tpl + " bytes=" + std::to_string(bytes.size()));
  EXPECT_EQ(first.lines[8], "ok quit");
  // Drops the last 300 bytes to make a damaged template, which the second run must refuse to load.
  bytes.resize(bytes.size() - 300);
  ASSERT_TRUE(fp_tools::writeFile(cut, bytes.data(), bytes.size()));

  // A second run that knows the finger just through the saved file, under the new name g. The
  // script has no quit: the end of input finishes it.
  const ToolRun second = RunTool(
      {"batch"}, "load g " + tpl + "\nverify " + used + " g\nverify " + other + " g\nload h " +
                     cut + "\nidentify " + used + " g\nverify " + used + " nobody\ninfo " +
                     Win("102_2.pgm", 120, 100, 95) + "\nstats\nfly away\n");
  // Refused commands make the final status 1 but don't stop the script; nine commands still give
  // nine answers.
  EXPECT_EQ(second.status, 1);
  ASSERT_EQ(second.lines.size(), 9u);
  EXPECT_EQ(second.lines[0].rfind("ok load g count=6 bytes=", 0), 0u) << second.lines[0];
  EXPECT_TRUE(StartsWith(second.lines[1], "ok verify " + used + " g decision=match score="))
      << second.lines[1];
  EXPECT_NE(second.lines[1].find(" update=0 patch=0"), std::string::npos) << second.lines[1];
  // Without a match, update and patch are -1, which sets them apart from the 0 of the matching
  // line above.
  EXPECT_EQ(second.lines[2], "ok verify " + other + " g decision=no-match score=0 update=-1 patch=-1")
      << second.lines[2];
  EXPECT_EQ(second.lines[3], "error load h refused");
  EXPECT_TRUE(StartsWith(second.lines[4], "ok identify " + used + " decision=match template=g "))
      << second.lines[4];
  EXPECT_EQ(second.lines[5], "error verify " + used + " unknown-template");
  // A side of 95, one pixel less than the windows used elsewhere here, is refused as an image.
  EXPECT_EQ(second.lines[6], "error info " + Win("102_2.pgm", 120, 100, 95) + " bad-image");
  // One template: the refused load of h left nothing behind.
  EXPECT_TRUE(StartsWith(second.lines[7], "ok stats templates=1 heap_used=")) << second.lines[7];
  EXPECT_EQ(second.lines[8], "error fly away unknown-command");
}

TEST_F(QuillonToolTest, ModesAndUsage) {
  const std::string tpl = dir_ + "/m.tpl";
  const std::string out = dir_ + "/m.pgm";
  // All three windows have top 120 and move right by 24 pixels. With two steps asked for, the
  // enrol answer must come at index 2, straight after two images.
  const ToolRun e = RunTool({"enrol", "--steps", "2", tpl, Win("102_2.pgm", 120, 100),
                             Win("102_2.pgm", 120, 124), Win("102_2.pgm", 120, 148)},
                            "");
  ASSERT_EQ(e.status, 0);
  ASSERT_EQ(e.lines.size(), 4u) << "two images count, the third is not used";
  EXPECT_TRUE(StartsWith(e.lines[2], "ok enrol " + tpl + " count=2 transforms=2 ")) << e.lines[2];
  // Works on the template the enrol run wrote, so the order of the runs matters. Both windows had
  // the same top, so the height stays 96; the width is left open.
  const ToolRun s = RunTool({"stitch", tpl, out}, "");
  ASSERT_EQ(s.status, 0);
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_TRUE(StartsWith(s.lines[1], "ok stitch " + tpl + " " + out + " rows=96 cols=")) << s.lines[1];
  fp_tools::GreyImage img;
  EXPECT_EQ(fp_tools::loadImage(out, false, &img), fp_tools::ImageError::none);
  // The "--" separates the templates from the images, as either list may have several entries.
  const ToolRun i = RunTool({"identify", tpl, "--", Win("102_2.pgm", 120, 100)}, "");
  ASSERT_EQ(i.status, 0);
  ASSERT_EQ(i.lines.size(), 2u);
  EXPECT_TRUE(StartsWith(i.lines[1], "ok identify " + Win("102_2.pgm", 120, 100) +
                                         " decision=match template=" + tpl))
      << i.lines[1];
  const ToolRun n = RunTool({"info", "--direct", Win("102_2.pgm", 120, 100)}, "");
  ASSERT_EQ(n.status, 0);
  ASSERT_EQ(n.lines.size(), 1u);
  EXPECT_TRUE(StartsWith(n.lines[0], "ok info " + Win("102_2.pgm", 120, 100) + " rows=96 cols=96 kpts="))
      << n.lines[0];
  // Wrong usage gives 2, apart from the 1 of a script with failed commands: no image, no "--", an
  // unknown mode, and zero steps.
  EXPECT_EQ(RunTool({"enrol", tpl}, "").status, 2);
  EXPECT_EQ(RunTool({"identify", tpl}, "").status, 2);
  EXPECT_EQ(RunTool({"fly"}, "").status, 2);
  EXPECT_EQ(RunTool({"batch", "--steps", "0"}, "").status, 2);
}

}  // namespace
