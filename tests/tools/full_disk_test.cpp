// zelimg on a nearly full file system: it fails with a message, never by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

using zeltest::Quoted;
using zeltest::Shell;

// A small ext4 file system of 1 KiB blocks, mounted for the test's life.
class SmallBlocks {
 public:
  explicit SmallBlocks(const std::string& dir) : mount_(dir + "/mnt") {
    const std::string image = Quoted(dir + "/fs.img");
    if (Shell("truncate -s 4M " + image + " && mkfs.ext4 -q -b 1024 -m 0 -N 64 " + image).status)
      return;
    ::mkdir(mount_.c_str(), 0755);
    mounted_ = Shell("mount -o loop " + image + " " + Quoted(mount_)).status == 0;
  }
  ~SmallBlocks() {
    if (mounted_) Shell("umount " + Quoted(mount_));
  }
  SmallBlocks(const SmallBlocks&) = delete;
  SmallBlocks& operator=(const SmallBlocks&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Path() const { return mount_; }

  // Fills the file system up to `left` bytes of free space (or leaves it as it is).
  void Leave(long long left) {
    Shell("rm -rf " + Quoted(mount_ + "/reg") + " " + Quoted(mount_ + "/fill"));
    ::sync();
    ::mkdir((mount_ + "/reg").c_str(), 0755);
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(mount_.c_str(), &fs), 0);
    const long long avail =
        static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    if (avail <= left) return;
    int fd = ::open((mount_ + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, avail - left), 0);
    ::close(fd);
  }

 private:
  std::string mount_;
  bool mounted_ = false;
};

// SQLite's shared memory for the registry's log once was extended a byte per
// 4 KiB page, which leaves pages of smaller blocks without space: the first
// store into one raised SIGBUS. Every free space across the edge where the
// registry's first use starts to fit, in 2 KiB steps.
TEST(FullDisk, TheRegistrysFirstUseFailsWithAMessageNeverASignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system";
  const std::string dir = zeltest::EmptyFolder("full_disk");
  SmallBlocks fs(dir);
  if (!fs.Mounted()) GTEST_SKIP() << "cannot make and mount a loop file system here";
  const std::string in = dir + "/in.tga", out = dir + "/out.png";
  zeltest::WritePlainTarga(in, 16, 16);
  std::map<int, int> statuses;
  for (int k = 0; k <= 140; k += 2) {
    fs.Leave(k * 1024LL);
    const auto run = Shell("ZELIMGIO_REGISTRY=" + Quoted(fs.Path() + "/reg/registry.db") + " " +
                           zeltest::ZelCommand({"convert", in, out}) + " </dev/null");
    ++statuses[run.status];
    if (run.status == 0) continue;
    EXPECT_EQ(run.status, 1) << k << " KiB left: " << run.err;
    EXPECT_NE(run.err.find("the disk is full"), std::string::npos) << k << " KiB left: " << run.err;
  }
  // The sweep spans both sides of the edge.
  EXPECT_GT(statuses[0], 0);
  EXPECT_GT(statuses[1], 0);
}

}  // namespace
