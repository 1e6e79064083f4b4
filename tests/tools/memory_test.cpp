// zelimg convert and info within a memory budget, run as a user runs them:
// what each job is admitted by, which limits come before a reader opens a
// file, and the variable that sets the budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zeltest::Listing;
using zeltest::Peak;
using zeltest::RunWithBudget;
using zeltest::RunWithEnv;
using zeltest::WritePlainTarga;
using zeltest::Zel;

// `jpeg` with an EXIF block saying `orientation` right after its SOI marker.
Bytes WithOrientation(const Bytes& jpeg, int orientation) {
  // APP1 of 34 bytes: "Exif", a big-endian TIFF header, one directory entry
  // (the orientation, one SHORT) and no next directory.
  static constexpr char kApp1[] =
      "\xFF\xE1\x00\x22"
      "Exif\0\0"
      "MM\x00\x2A\x00\x00\x00\x08"
      "\x00\x01"
      "\x01\x12\x00\x03\x00\x00\x00\x01"
      "\x00?\x00\x00"
      "\x00\x00\x00\x00";
  Bytes exif(kApp1, kApp1 + sizeof kApp1 - 1);
  exif[29] = std::uint8_t(orientation);  // the '?'
  // After the SOI marker, before the rest of the file.
  exif.insert(exif.begin(), jpeg.begin(), jpeg.begin() + 2);
  exif.insert(exif.end(), jpeg.begin() + 2, jpeg.end());
  return exif;
}

// Each job is admitted by its own buffers, whatever larger buffer an earlier
// job left idle: a turned photo after a larger picture converts as it does
// alone, in both orders.
TEST(MemoryBudget, EachJobIsAdmittedByItsOwnNeed) {
  const std::string dir = zeltest::EmptyFolder("memory-own-need");
  const std::string large = dir + "/large.tga", photo = dir + "/photo.jpg";
  WritePlainTarga(large, 3000, 3000);  // a 36 MiB buffer
  WritePlainTarga(dir + "/photo.tga", 2000, 1500);
  ASSERT_EQ(Zel({"convert", dir + "/photo.tga", dir + "/plain.jpg"}).status, 0);
  zeltest::WriteFile(photo, WithOrientation(zeltest::ReadFile(dir + "/plain.jpg"), 6));
  const long long budget = 40LL << 20;  // the large buffer, or the photo's two of 12 MiB
  for (const auto& order : {std::vector<std::string>{large, photo}, {photo, large}}) {
    const std::string out = dir + "/out";
    fs::remove_all(out);
    std::vector<std::string> args{"convert", "-j", "1", "--to", "tga", "--out-dir", out};
    args.insert(args.end(), order.begin(), order.end());
    Peak run = RunWithBudget(args, budget, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Listing(out), (std::vector<std::string>{"large.tga", "photo.tga"}));
  }
}

// A 206-byte progressive file declaring 16384 x 16384 pixels, whose reader
// decodes every scan at opening into 512 MiB of coefficients: the size its
// header declares is checked against --max-pixels and the budget before any
// reader opens it, and info reads the header alone.
TEST(MemoryBudget, LimitsComeFromTheHeaderBeforeAnyDecoding) {
  const std::string dir = zeltest::EmptyFolder("memory-header");
  const std::string flat = zeltest::DataPath("jpeg/flat_arith_16k.jpg");
  const long long budget = 64LL << 20;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"info", flat}, 0, ""},
      {{"convert", flat, dir + "/out.png", "--max-pixels", "1000"},
       1,
       "zelimg: " + flat +
           ": image of 16384 x 16384 pixels is too large to convert: over 1000 pixels "
           "(--max-pixels)\n"},
      {{"convert", flat, dir + "/out.png"},
       1,
       "zelimg: " + flat +
           ": image of 16384 x 16384 pixels is too large to convert: it needs 1536 MiB and 64 "
           "MiB of memory are available\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Peak run = RunWithBudget(c.args, budget, dir);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_LT(run.maxRssKiB, 200 * 1024);  // far below the coefficients' 512 MiB
  }
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

// ZELIMGIO_MEMORY_BUDGET sets the budget, before the name earlier versions
// read; a value that is not a number of bytes is refused in one line before
// anything is read or written, and an empty one counts as unset.
TEST(MemoryBudget, TheVariableSetsTheBudgetAndBadValuesAreRefused) {
  const std::string dir = zeltest::EmptyFolder("memory-variable");
  const std::string in = dir + "/in.tga", out = dir + "/out.png";
  WritePlainTarga(in, 1000, 1000);  // a 4 MB buffer
  const std::string refused = "zelimg: " + in +
                              ": image of 1000 x 1000 pixels is too large to convert: it needs 3 "
                              "MiB and 1 MiB of memory are available\n";
  const struct {
    std::vector<std::string> env;
    int status;
    std::string err;
  } cases[] = {
      {{"ZELIMGIO_MEMORY_BUDGET=1048576"}, 1, refused},
      {{"ZELIMGIO_MEMORY_BUDGET=1048576", "ZELIMG_MEMORY_BUDGET=1073741824"}, 1, refused},
      {{"ZELIMGIO_MEMORY_BUDGET=1073741824", "ZELIMG_MEMORY_BUDGET=1048576"}, 0, ""},
      {{"ZELIMGIO_MEMORY_BUDGET=", "ZELIMG_MEMORY_BUDGET=1048576"}, 1, refused},
      {{"ZELIMGIO_MEMORY_BUDGET="}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0]);
    fs::remove(out);
    Peak run = RunWithEnv({"convert", in, out}, c.env, dir);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(fs::exists(out), c.status == 0);
  }
  fs::remove(out);
  for (const std::string value : {"abc", "0", "-5", "+5", " 5", "12MB", "99999999999999999999"}) {
    for (const char* name : {"ZELIMGIO_MEMORY_BUDGET", "ZELIMG_MEMORY_BUDGET"}) {
      SCOPED_TRACE(std::string(name) + "=" + value);
      Peak run = RunWithEnv({"convert", in, out}, {std::string(name) + "=" + value}, dir);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err, "zelimg convert: " + std::string(name) + "='" + value +
                             "': the budget needs a number of bytes from 1 to "
                             "9223372036854775807\nRun 'zelimg convert --help'.\n");
      EXPECT_EQ(Listing(dir), std::vector<std::string>{"in.tga"});
    }
  }
}

// A progressive JPEG's reader holds every coefficient beside the pixel
// buffer (a 2000 x 2000 4:2:0 picture: 12 MB beside 16), and so does a
// progressive or optimized writer: each job counts them. Four such files on
// four workers take the memory of one at a time under a budget that holds
// two buffers but one job; what could never fit is refused in one line, and
// a baseline encode fits as before.
TEST(MemoryBudget, CodecMemoryCounts) {
  const std::string dir = zeltest::EmptyFolder("memory-codecs");
  const std::string plain = dir + "/plain.tga";
  WritePlainTarga(plain, 2000, 2000);
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(dir + "/in" + std::to_string(i) + ".jpg");
    ASSERT_EQ(Zel({"convert", plain, inputs.back(), "--set", "progressive=1"}).status, 0);
  }
  Peak one = RunWithBudget({"convert", inputs[0], dir + "/one.tga"}, 40LL << 20, dir);
  ASSERT_EQ(one.status, 0) << one.err;
  std::vector<std::string> args{"convert", "-j", "4", "--to", "tga", "--out-dir", dir + "/out"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  Peak four = RunWithBudget(args, 40LL << 20, dir);
  EXPECT_EQ(four.status, 0) << four.err;
  EXPECT_EQ(Listing(dir + "/out"),
            (std::vector<std::string>{"in0.tga", "in1.tga", "in2.tga", "in3.tga"}));
  // A second job at once would add 28 MB.
  EXPECT_LT(four.maxRssKiB - one.maxRssKiB, 14 * 1024) << one.maxRssKiB << " KiB for one job";

  const long long small = 20LL << 20;  // one buffer, without the coefficients
  const std::string out = dir + "/small";
  fs::create_directories(out);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"convert", inputs[0], out + "/a.tga"},
       "zelimg: " + inputs[0] +
           ": image of 2000 x 2000 pixels is too large to convert: it needs 26 MiB and 20 MiB "
           "of memory are available\n"},
      {{"convert", plain, out + "/b.jpg", "--set", "progressive=1"},
       "zelimg: " + plain +
           ": image of 2000 x 2000 pixels is too large to convert: it needs 26 MiB and 20 MiB "
           "of memory are available\n"},
      {{"convert", plain, out + "/c.jpg", "--set", "optimized=1", "--set", "grayscale=1"},
       "zelimg: " + plain +
           ": image of 2000 x 2000 pixels is too large to convert: it needs 22 MiB and 20 MiB "
           "of memory are available\n"},
      {{"convert", plain, out + "/d.jpg"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Peak run = RunWithBudget(c.args, small, dir);
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(Listing(out), std::vector<std::string>{"d.jpg"});
}

// The same inside a real memory control group (version 2, a group of our
// own under /sys/fs/cgroup where one may be made), with no budget variable:
// the budget comes from the group's limit, which the pixel buffers alone of
// four jobs would fit and their coefficients would not. No job is killed.
TEST(MemoryBudget, InARealControlGroupNoJobIsKilled) {
  const std::string root = "/sys/fs/cgroup";
  if (::access((root + "/cgroup.controllers").c_str(), F_OK) != 0)
    GTEST_SKIP() << "no control group version 2 hierarchy at " << root;
  const std::string group = root + "/zelimgio-test-" + std::to_string(::getpid());
  if (::mkdir(group.c_str(), 0755) != 0)
    GTEST_SKIP() << "cannot make a control group under " << root << ": " << std::strerror(errno);
  auto put = [&](const std::string& file, const std::string& text) {
    const int fd = ::open((group + "/" + file).c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  if (!put("memory.max", std::to_string(160LL << 20))) {
    ::rmdir(group.c_str());
    GTEST_SKIP() << "the memory controller is not enabled for " << group;
  }
  put("memory.swap.max", "0");

  const std::string dir = zeltest::EmptyFolder("memory-cgroup");
  const std::string plain = dir + "/plain.tga";
  WritePlainTarga(plain, 3000, 3000);  // 36 MB of pixels, 27 MB of coefficients a job
  std::vector<std::string> args{std::string(ZEL_BINARY_DIR) + "/zelimg",
                                "convert",
                                "-j",
                                "4",
                                "--to",
                                "tga",
                                "--out-dir",
                                dir + "/out"};
  for (int i = 0; i < 4; ++i) {
    args.push_back(dir + "/in" + std::to_string(i) + ".jpg");
    ASSERT_EQ(Zel({"convert", plain, args.back(), "--set", "progressive=1"}).status, 0);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("ZELIMG_MEMORY_BUDGET=", 0) != 0 &&
        entry.rfind("ZELIMGIO_MEMORY_BUDGET=", 0) != 0)
      env.push_back(entry);
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string procs = group + "/cgroup.procs";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child joins the group, then runs zelimg in it.
    const int fd = ::open(procs.c_str(), O_WRONLY);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(125);
    ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(126);
  }
  ASSERT_GT(pid, 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  const std::string events = zeltest::Text(group + "/memory.events");
  ::rmdir(group.c_str());
  if (WIFEXITED(raw) && WEXITSTATUS(raw) == 125)
    GTEST_SKIP() << "cannot move a process into " << group;
  EXPECT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0);
  EXPECT_NE(events.find("oom_kill 0"), std::string::npos) << events;
  EXPECT_EQ(Listing(dir + "/out"),
            (std::vector<std::string>{"in0.tga", "in1.tga", "in2.tga", "in3.tga"}));
}

}  // namespace
