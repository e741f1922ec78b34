// Trusted storage with directory names, the seek call and the power cut;
// the per-program switches of the layer.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kx_pf_ts.h"
#include "l4host/host.h"
#include "teehost/tee_host.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCreate = KX_TS_O_RDWR | KX_TS_O_CREAT;
constexpr int kReplace = KX_TS_O_RDWR | KX_TS_O_CREAT | KX_TS_O_TRUNC;

class Dirs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/fp-tsdir-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    base = t;
    root = base + "/root";
    fs::create_directory(root);
    teehost::set_storage_root(root);
    teehost::storage_reset();
    teehost::storage_use_directories(true);
  }
  void TearDown() override {
    teehost::storage_use_directories(false);
    teehost::storage_reset();
    fs::remove_all(base);
  }
  // Writes a whole file the way the TA replaces one; the first failure.
  int put(const char* name, const std::string& s, int flags = kReplace) {
    int fd = kx_pf_ts_open(name, flags);
    if (fd < 0) return fd;
    int w = kx_pf_ts_write(fd, s.data(), uint32_t(s.size()));
    int c = kx_pf_ts_close(fd);
    return w < 0 ? w : c;
  }
  std::string get(const char* name) {
    int fd = kx_pf_ts_open(name, KX_TS_O_RDONLY);
    if (fd < 0) return "<none>";
    std::string s(4096, '\0');
    int r = kx_pf_ts_read(fd, s.data(), uint32_t(s.size()));
    kx_pf_ts_close(fd);
    if (r < 0) return "<error>";
    s.resize(size_t(r));
    return s;
  }
  // Every entry below the root, as names relative to it.
  std::vector<std::string> tree() {
    std::vector<std::string> v;
    for (auto& e : fs::recursive_directory_iterator(root)) v.push_back(fs::relative(e.path(), root));
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string base, root;
};

TEST_F(Dirs, NamesWithDirectoriesRoundTrip) {
  ASSERT_EQ(kx_pf_ts_mkdir("tessmark", 0777), 0);
  ASSERT_EQ(kx_pf_ts_mkdir("tessmark/0", 0777), 0);
  ASSERT_EQ(put("tessmark/0/tfp_feature_table", "table-v1"), 0);
  EXPECT_EQ(get("tessmark/0/tfp_feature_table"), "table-v1");
  EXPECT_EQ(kx_pf_ts_exist("tessmark/0/tfp_feature_table"), 1);
  EXPECT_EQ(kx_pf_ts_exist("tessmark/0"), 0);  // a directory is no file
  EXPECT_LT(kx_pf_ts_open("tessmark/0", KX_TS_O_RDONLY), 0);
  EXPECT_LT(kx_pf_ts_open("tessmark/0", kReplace), 0);
  EXPECT_LT(kx_pf_ts_unlink("tessmark/0"), 0);
  // Without its parent a file cannot be made.
  EXPECT_LT(put("tessmark/1/x", "x"), 0);
  EXPECT_EQ(tree(), (std::vector<std::string>{"tessmark", "tessmark/0",
                                              "tessmark/0/tfp_feature_table"}));
  EXPECT_EQ(kx_pf_ts_unlink("tessmark/0/tfp_feature_table"), 0);
  EXPECT_EQ(kx_pf_ts_exist("tessmark/0/tfp_feature_table"), 0);
}

TEST_F(Dirs, BadNamesAreRefusedEverywhere) {
  fs::create_directories(root + "/a/b");
  std::ofstream(root + "/a/b/f") << "inside";
  const std::string long_name = "a/" + std::string(254, 'x');
  for (const char* bad : {"", ".", "..", "/x", "a//b", "a/", "a/../..", "a/./b", "./a", "a/b/..",
                          "../root/a", ".~ts1234", "a/.~tsXYZ", long_name.c_str()}) {
    SCOPED_TRACE(std::string("name '") + bad + "'");
    EXPECT_LT(kx_pf_ts_open(bad, kCreate), 0);
    EXPECT_LT(kx_pf_ts_open(bad, kReplace), 0);
    EXPECT_EQ(kx_pf_ts_exist(bad), 0);
    EXPECT_LT(kx_pf_ts_unlink(bad), 0);
    EXPECT_LT(kx_pf_ts_mkdir(bad, 0777), 0);
    EXPECT_LT(kx_pf_ts_rmdir(bad), 0);
  }
  EXPECT_EQ(kx_pf_ts_exist(nullptr), 0);
  EXPECT_EQ(tree(), (std::vector<std::string>{"a", "a/b", "a/b/f"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator{}), 1);

  // A program without directory names keeps plain names and makes no
  // directories.
  teehost::storage_use_directories(false);
  EXPECT_LT(kx_pf_ts_open("a/b/f", KX_TS_O_RDONLY), 0);
  EXPECT_EQ(kx_pf_ts_exist("a/b/f"), 0);
  EXPECT_EQ(kx_pf_ts_mkdir("d", 0777), -EPERM);
  EXPECT_EQ(kx_pf_ts_rmdir("a"), -EPERM);
  EXPECT_FALSE(fs::exists(root + "/d"));
}

TEST_F(Dirs, MkdirAndRmdir) {
  EXPECT_EQ(kx_pf_ts_mkdir("d", 0777), 0);
  EXPECT_EQ(kx_pf_ts_mkdir("d", 0777), 0);  // twice is harmless
  EXPECT_TRUE(fs::is_directory(root + "/d"));
  EXPECT_EQ(fs::status(root + "/d").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_LT(kx_pf_ts_mkdir("x/y", 0777), 0);  // one level at a time
  ASSERT_EQ(put("d/f", "1"), 0);
  EXPECT_EQ(kx_pf_ts_mkdir("d/f", 0777), -EEXIST);  // a file is in the way
  EXPECT_EQ(kx_pf_ts_rmdir("d"), -ENOTEMPTY);
  EXPECT_EQ(kx_pf_ts_rmdir("d/f"), -ENOTDIR);
  EXPECT_EQ(kx_pf_ts_rmdir("e"), -ENOENT);
  EXPECT_EQ(get("d/f"), "1");
  EXPECT_EQ(kx_pf_ts_unlink("d/f"), 0);
  EXPECT_EQ(kx_pf_ts_rmdir("d"), 0);
  EXPECT_FALSE(fs::exists(root + "/d"));
}

TEST_F(Dirs, SeekReadAndWrite) {
  ASSERT_EQ(kx_pf_ts_mkdir("d", 0), 0);
  int fd = kx_pf_ts_open("d/f", kCreate);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(kx_pf_ts_write(fd, "hello world", 11), 11);
  EXPECT_EQ(kx_pf_ts_lseek(fd, 6, KX_TS_SEEK_SET), 6);
  char buf[16] = {};
  EXPECT_EQ(kx_pf_ts_read(fd, buf, 5), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(kx_pf_ts_lseek(fd, -5, KX_TS_SEEK_CUR), 6);
  EXPECT_EQ(kx_pf_ts_write(fd, "WORLD", 5), 5);
  EXPECT_EQ(kx_pf_ts_lseek(fd, 0, KX_TS_SEEK_END), 11);
  EXPECT_EQ(kx_pf_ts_lseek(fd, 2, KX_TS_SEEK_END), 13);  // past the end, as POSIX
  EXPECT_EQ(kx_pf_ts_lseek(fd, -1, KX_TS_SEEK_SET), -EINVAL);
  EXPECT_EQ(kx_pf_ts_lseek(fd, 0, 7), -EINVAL);
  EXPECT_EQ(kx_pf_ts_read(fd, buf, 4), 0);
  EXPECT_EQ(kx_pf_ts_size(fd), 11);
  EXPECT_EQ(kx_pf_ts_close(fd), 0);
  EXPECT_EQ(kx_pf_ts_lseek(fd, 0, KX_TS_SEEK_SET), -EBADF);
  EXPECT_EQ(kx_pf_ts_read(fd, buf, 1), -EBADF);
  EXPECT_EQ(kx_pf_ts_write(fd, buf, 1), -EBADF);
  EXPECT_EQ(get("d/f"), "hello WORLD");
}

TEST_F(Dirs, ReplacementInsideADirectoryAppearsOnlyAtClose) {
  ASSERT_EQ(kx_pf_ts_mkdir("d", 0), 0);
  ASSERT_EQ(put("d/f", "old contents"), 0);
  int fd = kx_pf_ts_open("d/f", kReplace);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(kx_pf_ts_write(fd, "new", 3), 3);
  EXPECT_EQ(get("d/f"), "old contents");
  // The replacement is written beside the file it replaces.
  auto entries = tree();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], "d/.~ts" + entries[1].substr(6));
  EXPECT_EQ(kx_pf_ts_close(fd), 0);
  EXPECT_EQ(get("d/f"), "new");
  EXPECT_EQ(tree(), (std::vector<std::string>{"d", "d/f"}));
}

// A scenario of folder-changing steps, cut at every step: each file is
// whole, with its old contents when the cut came before the close that put
// its replacement in place, else its new; a directory exists only when made
// before the cut; nothing half-made is left behind.
TEST_F(Dirs, PowerCutAtEveryStepLeavesEachFileOldOrNew) {
  auto initial = [&] {
    fs::remove_all(root);
    fs::create_directories(root + "/t");
    std::ofstream(root + "/t/a") << "old-a";
    std::ofstream(root + "/t/b") << "old-b";
    std::ofstream(root + "/t/gone") << "old-gone";
  };
  // Steps after which each change is complete, from the uncut run.
  long a_done = 0, dir_done = 0, c_done = 0, b_done = 0, gone_done = 0;
  auto scenario = [&](bool record) {
    auto mark = [&](long* at) {
      if (record) *at = teehost::storage_steps();
    };
    put("t/a", "new-a, longer than before");
    mark(&a_done);
    kx_pf_ts_mkdir("t/1", 0777);
    mark(&dir_done);
    put("t/1/c", std::string(3000, 'c'));
    mark(&c_done);
    // b is rewritten in place in two writes, then replaced.
    int fd = kx_pf_ts_open("t/b", kReplace);
    if (fd > 0) {
      kx_pf_ts_write(fd, "new-", 4);
      kx_pf_ts_write(fd, "b", 1);
      kx_pf_ts_close(fd);
    }
    mark(&b_done);
    kx_pf_ts_unlink("t/gone");
    mark(&gone_done);
  };

  initial();
  teehost::set_storage_faults({});
  scenario(true);
  const long steps = teehost::storage_steps();
  ASSERT_EQ(steps, 9);  // write+close, mkdir, write+close, 2 writes+close, unlink
  EXPECT_EQ(get("t/a"), "new-a, longer than before");

  for (long cut = 1; cut <= steps; ++cut) {
    SCOPED_TRACE("cut at step " + std::to_string(cut));
    initial();
    teehost::StorageFaults f;
    f.power_cut_step = cut;
    teehost::set_storage_faults(f);
    scenario(false);
    // Without power no new file appears, while reads see the folder.
    EXPECT_EQ(kx_pf_ts_open("t/new", kCreate), -EIO);
    EXPECT_EQ(get("t/b").substr(0, 4), cut > b_done ? "new-" : "old-");
    teehost::storage_reset();

    EXPECT_EQ(get("t/a"), cut > a_done ? "new-a, longer than before" : "old-a");
    EXPECT_EQ(fs::is_directory(root + "/t/1"), cut > dir_done);
    EXPECT_EQ(get("t/1/c"), cut > c_done ? std::string(3000, 'c') : "<none>");
    EXPECT_EQ(get("t/b"), cut > b_done ? "new-b" : "old-b");
    EXPECT_EQ(get("t/gone"), cut > gone_done ? "<none>" : "old-gone");
    for (const auto& e : tree()) EXPECT_EQ(e.find(".~ts"), std::string::npos) << e;
    // Power is back: the next step works.
    EXPECT_EQ(put("t/after", "x"), 0);
  }
}

// What a program switches belongs to its task: another task, and threads
// outside every task, keep their own switches.
TEST_F(Dirs, DirectoryNamesBelongToTheProgramsTask) {
  teehost::storage_use_directories(false);
  l4host::kernel_reset();
  l4host::Task* second = l4host::task_create("second");
  l4host::Task* first = l4host::task_create("first");
  l4host::thread_run(second, [] {
    EXPECT_FALSE(teehost::storage_directories_on());
    teehost::storage_use_directories(true);
    EXPECT_EQ(kx_pf_ts_mkdir("tessmark", 0777), 0);
  });
  l4host::thread_run(second, [&] {
    EXPECT_TRUE(teehost::storage_directories_on());
    EXPECT_EQ(put("tessmark/f", "2"), 0);
  });
  l4host::thread_run(first, [&] {
    EXPECT_FALSE(teehost::storage_directories_on());
    EXPECT_LT(kx_pf_ts_open("tessmark/f", KX_TS_O_RDONLY), 0);
  });
  EXPECT_FALSE(teehost::storage_directories_on());
  EXPECT_LT(kx_pf_ts_mkdir("other", 0777), 0);
  EXPECT_TRUE(fs::exists(root + "/tessmark/f"));
}

}  // namespace
