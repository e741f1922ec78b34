// The normal world's files and properties as the daemon's calls see them.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "qosmgr_fixture.h"

namespace {

class NwLayer : public QosmgrTest {};

TEST_F(NwLayer, DevicePathsLieInTheFolder) {
  EXPECT_EQ(fp_host::nw_path("/sys/power/x"), root_ + "/sys/power/x");
  EXPECT_EQ(fp_host::nw_path("/acct"), root_ + "/acct");
  EXPECT_EQ(fp_host::nw_path("relative/x"), "relative/x");
  // "/sysx/a" shares its first letters with /sys but is another folder, and the ".." paths climb
  // out of the device folders. A refused path maps to an empty string.
  for (const char* refused : {"/etc/passwd", "/sysx/a", "/sys/../../etc/passwd", "/data/a/../../b", "/"}) {
    EXPECT_EQ(fp_host::nw_path(refused), "") << refused;
    // Cleared first, so the EACCES seen below must come from this open().
    errno = 0;
    EXPECT_EQ(open(refused, O_RDONLY), -1) << refused;
    EXPECT_EQ(errno, EACCES);
  }
  put("/data/a.txt", "x");
  struct stat st;
  EXPECT_EQ(stat("/data/a.txt", &st), 0);
  EXPECT_EQ(access("/data/a.txt", R_OK), 0);
  DIR* d = opendir("/data");
  ASSERT_NE(d, nullptr);
  closedir(d);
}

TEST_F(NwLayer, KernelFilesBehaveAsTheKernelsDo) {
  put("/sys/a/attr", "long old text");
  put("/data/plain", "long old text");
  // Both files get 3 bytes over 13: the attribute then holds just "new", the plain file keeps its
  // other 10 bytes, "g old text".
  for (const char* dev : {"/sys/a/attr", "/data/plain"}) {
    int fd = open(dev, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "new", 3), 3);
    close(fd);
  }
  EXPECT_EQ(get("/sys/a/attr"), "new");            // replaced
  EXPECT_EQ(get("/data/plain"), "newg old text");  // written over, as a plain file is

  put("/dev/cpuctl/tasks", "");
  int fd = open("/dev/cpuctl/tasks", O_RDWR);
  // Each write is one record: "12" gains a line feed, while "13\n" keeps the one it has.
  EXPECT_EQ(write(fd, "12", 2), 2);
  EXPECT_EQ(write(fd, "13\n", 3), 3);
  close(fd);
  EXPECT_EQ(get("/dev/cpuctl/tasks"), "12\n13\n");

  put("/sys/power/qosmgr/ams/process_list", "1,2\n3,4\n");
  fd = open("/sys/power/qosmgr/ams/process_list", O_RDONLY);
  char buf[64] = {};
  // One read gives one record, however large the buffer: "1,2\n" is 4 bytes.
  EXPECT_EQ(read(fd, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "1,2\n");
  EXPECT_EQ(read(fd, buf, 2), 2);  // a short read still takes the record
  // The 2-byte read used up "3,4\n", so its rest is lost and the file is at its end.
  EXPECT_EQ(read(fd, buf, sizeof buf), 0);
  close(fd);

  std::filesystem::create_directories(host("/dev"));
  ASSERT_EQ(mkdir("/dev/blkio", 0755), 0);
  ASSERT_EQ(mkdir("/dev/blkio/uid_7", 0755), 0);
  // Making a group folder under /dev/blkio fills it with the control files, as a mounted cgroup
  // hierarchy does; a folder under /data stays empty.
  for (const char* f : {"tasks", "cgroup.procs", "blkio.weight", "blkio.throttle.read_bps_device",
                        "blkio.throttle.write_bps_device"}) {
    EXPECT_TRUE(exists(std::string("/dev/blkio/uid_7/") + f)) << f;
  }
  ASSERT_EQ(mkdir("/data/plain_dir", 0755), 0);
  EXPECT_FALSE(exists("/data/plain_dir/tasks"));

  // The file's text stands for the device number: stat() reports "254:7" as a block device with
  // major 254 and minor 7.
  put("/dev/block/dm-3", "254:7\n");
  struct stat st;
  ASSERT_EQ(stat("/dev/block/dm-3", &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  EXPECT_EQ(major(st.st_rdev), 254u);
  EXPECT_EQ(minor(st.st_rdev), 7u);
}

TEST_F(NwLayer, AttributeWritesWakeAPoll) {
  put("/sys/a/attr", "0");
  int fd = open("/sys/a/attr", O_RDONLY);
  pollfd p{fd, POLLPRI | POLLERR, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing since it was opened
  put("/sys/a/attr", "1");
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(p.revents, POLLPRI | POLLERR);
  EXPECT_EQ(poll(&p, 1, 0), 1);  // until it is read
  char buf[8];
  EXPECT_EQ(read(fd, buf, sizeof buf), 1);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  // A write by the process itself counts as well.
  int w = open("/sys/a/attr", O_RDWR);
  EXPECT_EQ(write(w, "2", 1), 1);
  close(w);
  EXPECT_EQ(poll(&p, 1, 0), 1);
  close(fd);
}

TEST_F(NwLayer, PropertiesLiveInTheStoreFile) {
  char v[PROPERTY_VALUE_MAX];
  // The result is the length of the value: 4 for "dflt", and 0 when neither a value nor a default
  // exists.
  EXPECT_EQ(property_get("a.b", v, "dflt"), 4);
  EXPECT_STREQ(v, "dflt");
  EXPECT_EQ(property_get("a.b", v, nullptr), 0);
  EXPECT_EQ(property_set("a.b", "1"), 0);
  EXPECT_EQ(property_set("a.c", ""), 0);
  EXPECT_EQ(property_set("a.b", "2"), 0);
  // The second set of a.b replaced its line in place, and an empty value is kept as a line of its
  // own.
  EXPECT_EQ(get("/properties"), "a.b=2\na.c=\n");
  put("/properties", "sys.boot_completed=1\nbad line\n=x\n");
  EXPECT_EQ(prop("sys.boot_completed"), "1");
  EXPECT_EQ(property_set("", "1"), -1);
  // A name may have 31 characters and a value 91, as the last check shows; one more is refused. An
  // equals sign in a name or a line feed in a value would break the store's line form.
  EXPECT_EQ(property_set(std::string(32, 'k').c_str(), "1"), -1);
  EXPECT_EQ(property_set("k", std::string(92, 'v').c_str()), -1);
  EXPECT_EQ(property_set("k=x", "1"), -1);
  EXPECT_EQ(property_set("k", "a\nb"), -1);
  EXPECT_EQ(property_set(std::string(31, 'k').c_str(), std::string(91, 'v').c_str()), 0);
}

}  // namespace
