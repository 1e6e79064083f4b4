// What zelimg must never do to the user's files: write over an input, leave
// temporaries behind, replace a write-protected file, hang on a special file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/png/png_import.h"
#include "support/test_support.h"
#include "tools/cli_support.h"
#include "tools/zelimg/buffers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zeltest::Zel;

using zeltest::Listing;

std::map<std::string, Bytes> Contents(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink())
      files[e.path().filename().string()] = zeltest::ReadFile(e.path().string());
  return files;
}

std::size_t Lines(const std::string& s) {
  return std::size_t(std::count(s.begin(), s.end(), '\n'));
}

// A folder with two pictures that differ: photo.jpg and photo.png, and a Targa.
std::string Photos(const std::string& name) {
  std::string dir = zeltest::EmptyFolder(name);
  fs::copy_file(zeltest::DataPath("jpeg/cj_420.jpg"), dir + "/photo.jpg");
  fs::copy_file(zeltest::DataPath("png/pngsuite/basi0g01.png"), dir + "/photo.png");
  fs::copy_file(zeltest::DataPath("targa/im_rgba32.tga"), dir + "/other.tga");
  return dir;
}

TEST(OwnInputs, AnOutputThatIsAnInputIsRefusedAndTheRestGoesOn) {
  std::string dir = Photos("own-inputs");
  const std::string jpg = dir + "/photo.jpg", png = dir + "/photo.png", tga = dir + "/other.tga";
  fs::create_symlink("photo.jpg", dir + "/link.jpg");
  fs::create_hard_link(png, dir + "/hard.tga");
  const auto before = Contents(dir);
  const auto names = Listing(dir);
  auto refusal = [](const std::string& task, const std::string& out, const std::string& input) {
    return "zelimg: " + task + ": not converted: its output " + out + " would replace the input " +
           input + "\n";
  };
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // in any order
  } cases[] = {
      {{"convert", jpg, jpg}, {refusal(jpg, jpg, jpg)}},
      {{"convert", jpg, dir + "/./photo.jpg"}, {refusal(jpg, dir + "/./photo.jpg", jpg)}},
      // Through a symbolic link, either way round, and through a hard link.
      {{"convert", dir + "/link.jpg", jpg}, {refusal(dir + "/link.jpg", jpg, dir + "/link.jpg")}},
      {{"convert", jpg, dir + "/link.jpg"}, {refusal(jpg, dir + "/link.jpg", jpg)}},
      {{"convert", png, dir + "/hard.tga"}, {refusal(png, dir + "/hard.tga", png)}},
      // Every JPEG in place.
      {{"convert", jpg, "--to", "jpg", dir + "/link.jpg"},
       {refusal(jpg, jpg, jpg), refusal(dir + "/link.jpg", dir + "/link.jpg", jpg)}},
      // photo.png is an input: the task that would write it is named.
      {{"convert", jpg, png, "--to", "png"}, {refusal(jpg, png, png), refusal(png, png, png)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    zeltest::Outcome r = Zel(c.args);
    EXPECT_EQ(r.status, 1);
    for (const std::string& line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err), c.lines.size()) << r.err;
    EXPECT_EQ(Contents(dir), before);
    EXPECT_EQ(Listing(dir), names);
  }

  // The rest of the batch is converted.
  zeltest::Outcome r = Zel({"convert", tga, jpg, png, "--to", "png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), 2u) << r.err;
  ASSERT_TRUE(fs::exists(dir + "/other.png"));
  auto after = Contents(dir);
  after.erase("other.png");
  EXPECT_EQ(after, before);
}

TEST(OwnInputs, NoClobberKeepsOutputsThatExist) {
  std::string dir = Photos("no-clobber");
  const std::string jpg = dir + "/photo.jpg", tga = dir + "/other.tga";
  zeltest::WriteFile(dir + "/other.png", Bytes{'m', 'i', 'n', 'e'});
  for (const char* flag : {"-n", "--no-clobber"}) {
    SCOPED_TRACE(flag);
    fs::remove(dir + "/photo.bmp");
    zeltest::Outcome r = Zel({"convert", flag, tga, jpg, "--to", "png"});
    // photo.png is there already too: kept, as other.png is.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "zelimg: " + tga + ": not converted: " + dir +
                         "/other.png exists (--no-clobber)\nzelimg: " + jpg +
                         ": not converted: " + dir + "/photo.png exists (--no-clobber)\n");
    EXPECT_EQ(zeltest::ReadFile(dir + "/other.png"), (Bytes{'m', 'i', 'n', 'e'}));
    // What does not exist yet is written.
    r = Zel({"convert", jpg, dir + "/photo.bmp", flag});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir + "/photo.bmp"));
  }
  // Without the flag an output that is not an input is replaced.
  EXPECT_EQ(Zel({"convert", tga, dir + "/other.png"}).status, 0);
  EXPECT_NE(zeltest::ReadFile(dir + "/other.png"), (Bytes{'m', 'i', 'n', 'e'}));
  zeltest::Outcome help = Zel({"convert", "--help"});
  EXPECT_NE(help.out.find("-n, --no-clobber"), std::string::npos);
}

// zelimg ARGS, killed if it has not ended within a minute (a blocked open).
zeltest::Outcome ZelWithin(const std::vector<std::string>& args) {
  std::string cmd =
      "timeout -s KILL 60 " + zeltest::Quoted(std::string(ZEL_BINARY_DIR) + "/zelimg");
  for (const auto& a : args) cmd += " " + zeltest::Quoted(a);
  const std::string out = zeltest::TempPath("within.out"), err = zeltest::TempPath("within.err");
  cmd += " >" + zeltest::Quoted(out) + " 2>" + zeltest::Quoted(err) + " </dev/null";
  int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, zeltest::Text(out), zeltest::Text(err)};
}

TEST(SpecialFiles, PipesAndDevicesAreRefusedWithoutBlocking) {
  std::string dir = zeltest::EmptyFolder("special-files");
  const std::string fifo = dir + "/pipe.tga", settingsFifo = dir + "/settings.stg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(settingsFifo.c_str(), 0600), 0);
  const std::string source = zeltest::DataPath("targa/im_rgba32.tga");
  const std::string script = dir + "/ok.txt";
  zeltest::WriteFile(script, Bytes{'o', 'k', '\n'});
  const std::string pipeWords = "a named pipe, not a regular file";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"convert", fifo, dir + "/out.png"}, "zelimg: " + fifo + ": cannot read: " + pipeWords},
      {{"info", fifo}, "zelimg: " + fifo + ": cannot read: " + pipeWords},
      {{"convert", "/dev/zero", dir + "/out.png"},
       "zelimg: /dev/zero: cannot read: a device, not a regular file"},
      {{"convert", source, dir + "/out.png", "--settings", settingsFifo},
       "zelimg: " + settingsFifo + ": cannot read the settings file: " + pipeWords},
      {{"configure", "jpg", "--settings", settingsFifo, "--script", script},
       "zelimg configure: " + settingsFifo + ": " + pipeWords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    zeltest::Outcome r = ZelWithin(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line + "\n");
  }
  // In a batch the other inputs are converted.
  zeltest::Outcome r = ZelWithin({"convert", fifo, source, "--to", "png", "--out-dir", dir + "/o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_EQ(Listing(dir + "/o"), std::vector<std::string>{"im_rgba32.png"});
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"o", "ok.txt", "pipe.tga", "settings.stg"}));
}

// Output names up to the file system's limit of 255 bytes: the temporary
// beside the output never needs more.
TEST(LongNames, OutputsUpTo255Characters) {
  const std::string dir = zeltest::EmptyFolder("long-names");
  const std::string source = zeltest::DataPath("targa/im_rgba32.tga");
  for (std::size_t length : {241u, 248u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".png";
    zeltest::Outcome r = Zel({"convert", source, dir + "/" + name});
    EXPECT_EQ(r.status, 0) << r.err;
    r = Zel({"convert", source, dir + "/" + name});  // over the first one
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Listing(dir), std::vector<std::string>{name});
    fs::remove(dir + "/" + name);
  }
  // A batch output of 255 characters, from an input named as long.
  const std::string in = dir + "/" + std::string(251, 'i') + ".tga";
  fs::copy_file(source, in);
  zeltest::Outcome r = Zel({"convert", in, "--to", "png", "--out-dir", dir + "/out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(dir + "/out"), std::vector<std::string>{std::string(251, 'i') + ".png"});
}

// A write-protected file is never replaced, though its folder may be written:
// neither a settings file by configure nor an output by convert.
TEST(WriteProtected, SettingsAndOutputsStay) {
  const std::string dir = zeltest::EmptyFolder("write-protected");
  const std::string settings = dir + "/settings.stg", script = dir + "/quality.txt";
  const std::string text = "clear 204\ntype 204 42\nok\n";
  zeltest::WriteFile(script, Bytes(text.begin(), text.end()));
  zeltest::Outcome r = Zel({"configure", "jpg", "--settings", settings, "--script", script});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string output = dir + "/out.png";
  fs::copy_file(zeltest::DataPath("png/pngsuite/basi0g01.png"), output);
  ASSERT_EQ(::chmod(settings.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(output.c_str(), 0444), 0);
  const auto before = Contents(dir);
  struct stat was {};
  ASSERT_EQ(::stat(settings.c_str(), &was), 0);

  r = Zel({"configure", "jpg", "--settings", settings, "--script", script});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zelimg configure: " + settings + ": the settings file cannot be read or written\n");
  r = Zel({"convert", zeltest::DataPath("targa/im_rgba32.tga"), output});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelimg: " + output + ": cannot create the file: Permission denied\n");

  EXPECT_EQ(Contents(dir), before);
  struct stat is {};
  ASSERT_EQ(::stat(settings.c_str(), &is), 0);
  EXPECT_EQ(is.st_ino, was.st_ino);
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"out.png", "quality.txt", "settings.stg"}));
  // convert still reads it.
  r = Zel({"convert", zeltest::DataPath("targa/im_rgba32.tga"), dir + "/new.jpg", "--settings",
           settings});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Noise that takes the PNG exporter a while: time to catch it writing.
void WriteNoiseTarga(const std::string& path, int width, int height) {
  Bytes file = zeltest::TargaHeader(2, width, height);
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    for (int b = 0; b < 4; ++b) file.push_back(std::uint8_t(x >> (8 * b)));
  }
  zeltest::WriteFile(path, file);
}

std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : Listing(dir))
    if (name.find(".zelimg-") != std::string::npos) names.push_back(name);
  return names;
}

// A process id that no process has any more.
pid_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// kill -9 in the middle of an export leaves its temporary, named for the
// killed run; the next run that writes into that folder removes it, and the
// settings file's folder is cleaned the same way by configure.
TEST(KilledRuns, TheNextRunRemovesWhatAKilledOneLeft) {
  const std::string dir = zeltest::EmptyFolder("killed-runs");
  const std::string big = dir + "/big.tga", out = dir + "/out";
  WriteNoiseTarga(big, 2000, 2000);
  fs::create_directories(out);
  std::string zelimg = std::string(ZEL_BINARY_DIR) + "/zelimg", convert = "convert",
              to = out + "/big.png";
  std::string source = big;
  std::vector<char*> argv{zelimg.data(), convert.data(), source.data(), to.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  for (int i = 0; i < 60000 && Temporaries(out).empty(); ++i) ::usleep(1000);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  const std::vector<std::string> left = Temporaries(out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".big.png.zelimg-" + std::to_string(pid) + "-", 0), 0u) << left[0];

  zeltest::Outcome r =
      Zel({"convert", zeltest::DataPath("targa/im_rgba32.tga"), out + "/small.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(out), std::vector<std::string>{"small.png"});

  // What a configure killed between naming its temporary and the rename left.
  const std::string settings = dir + "/settings.stg", script = dir + "/quality.txt";
  const std::string text = "clear 204\ntype 204 42\nok\n";
  zeltest::WriteFile(script, Bytes(text.begin(), text.end()));
  const std::string stale = ".settings.stg.zelimg-" + std::to_string(DeadPid()) + "-a1b2c3";
  zeltest::WriteFile(dir + "/" + stale, Bytes{'x'});
  r = Zel({"configure", "jpg", "--settings", settings, "--script", script});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(dir),
            (std::vector<std::string>{"big.tga", "out", "quality.txt", "settings.stg"}));
}

// A user and group nobody on the machine has.
constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54322;

// Root converting over a user's image or configuring a user's settings file
// leaves each the user's, with its mode.
TEST(Owners, RootKeepsTheUsersFilesTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  const std::string dir = zeltest::EmptyFolder("owners");
  const std::string settings = dir + "/settings.stg", script = dir + "/quality.txt";
  const std::string output = dir + "/photo.png";
  const std::string text = "clear 204\ntype 204 42\nok\n";
  zeltest::WriteFile(script, Bytes(text.begin(), text.end()));
  ASSERT_EQ(Zel({"configure", "jpg", "--settings", settings, "--script", script}).status, 0);
  fs::copy_file(zeltest::DataPath("png/pngsuite/basi0g01.png"), output);
  for (const std::string& file : {settings, output}) {
    ASSERT_EQ(::chown(file.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  }
  const auto before = zeltest::ReadFile(output);
  zeltest::Outcome r = Zel({"configure", "jpg", "--settings", settings, "--script", script});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Zel({"convert", zeltest::DataPath("targa/im_rgba32.tga"), output});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(zeltest::ReadFile(output), before);
  for (const std::string& file : {settings, output}) {
    SCOPED_TRACE(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
  }
}

// A link another user planted in a sticky folder that anyone may write (as
// /tmp) is not followed: the output is refused in one line and the file it
// names stays as it is; the settings file likewise.
TEST(PlantedLinks, OutputsAndSettingsAreNotWrittenThroughThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make another user's links";
  const std::string dir = zeltest::EmptyFolder("planted-links");
  const std::string shared = dir + "/tmp", victim = dir + "/victim.png";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::copy_file(zeltest::DataPath("png/pngsuite/basi0g01.png"), victim);
  const std::string settingsVictim = dir + "/settings.stg", script = dir + "/quality.txt";
  const std::string text = "clear 204\ntype 204 42\nok\n";
  zeltest::WriteFile(script, Bytes(text.begin(), text.end()));
  ASSERT_EQ(Zel({"configure", "jpg", "--settings", settingsVictim, "--script", script}).status, 0);
  const std::string link = shared + "/out.png", settingsLink = shared + "/settings.stg";
  fs::create_symlink(victim, link);
  fs::create_symlink(settingsVictim, settingsLink);
  for (const std::string& l : {link, settingsLink})
    ASSERT_EQ(::lchown(l.c_str(), kUser, kGroup), 0);
  const auto before = Contents(dir);

  const std::string source = zeltest::DataPath("targa/im_rgba32.tga");
  zeltest::Outcome r = Zel({"convert", source, link});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelimg: " + link + ": not written: " + link +
                       " is a symbolic link in a world-writable sticky folder, owned by neither "
                       "you nor the folder's owner\n");
  // In a batch, beside an output that is written.
  fs::create_symlink(victim, shared + "/im_rgba32.png");
  ASSERT_EQ(::lchown((shared + "/im_rgba32.png").c_str(), kUser, kGroup), 0);
  r = Zel({"convert", source, zeltest::DataPath("targa/im_rgb24.tga"), "--to", "png", "--out-dir",
           shared});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find(shared + "/im_rgba32.png is a symbolic link"), std::string::npos) << r.err;
  r = Zel({"configure", "jpg", "--settings", settingsLink, "--script", script});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelimg configure: " + settingsLink +
                       ": the settings file cannot be read or written\n");
  EXPECT_EQ(Contents(dir), before);
  EXPECT_EQ(Listing(shared),
            (std::vector<std::string>{"im_rgb24.png", "im_rgba32.png", "out.png", "settings.stg"}));

  // The same links are followed once they are the caller's own.
  for (const std::string& l : {link, settingsLink}) ASSERT_EQ(::lchown(l.c_str(), 0, 0), 0);
  EXPECT_EQ(Zel({"convert", source, link}).status, 0);
  EXPECT_NE(zeltest::ReadFile(victim), before.at("victim.png"));
  EXPECT_TRUE(fs::is_symlink(link));
}

using zeltest::Peak;
using zeltest::RunWithBudget;
using zeltest::WritePlainTarga;

// Large images under a budget that holds one buffer at a time: with many
// workers the jobs wait for memory instead of all allocating at once, and an
// image that could never fit is refused in one line.
TEST(MemoryBudget, JobsWaitForMemoryAndWhatNeverFitsIsRefused) {
  const std::string dir = zeltest::EmptyFolder("memory-budget");
  constexpr int kSide = 3000;  // 36 MB a buffer
  const long long buffer = 4LL * kSide * kSide;
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(dir + "/in" + std::to_string(i) + ".tga");
    WritePlainTarga(inputs.back(), kSide, kSide);
  }
  const std::string huge = dir + "/huge.tga";
  WritePlainTarga(huge, 4500, 4500);  // 81 MB
  const long long budget = buffer * 3 / 2;

  // One job alone: the memory a single conversion takes.
  Peak one = RunWithBudget({"convert", inputs[0], dir + "/one.png"}, budget, dir);
  ASSERT_EQ(one.status, 0) << one.err;

  std::vector<std::string> args{"convert", "-j", "4", "--to", "png", "--out-dir", dir + "/out"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.push_back(huge);
  Peak four = RunWithBudget(args, budget, dir);
  EXPECT_EQ(four.status, 1);
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "zelimg: %s: image of 4500 x 4500 pixels is too large to convert: it needs 77 MiB "
                "and %lld MiB of memory are available\n",
                huge.c_str(), budget >> 20);
  EXPECT_EQ(four.err, expected);
  // Never more than one buffer at a time, so about the memory of one job.
  EXPECT_LT(four.maxRssKiB - one.maxRssKiB, buffer / 2 / 1024)
      << one.maxRssKiB << " KiB for one job";
  for (int i = 0; i < 4; ++i) {
    ComPtr<IZelImageImport> png;
    ASSERT_EQ(zel::CreatePngImport(nullptr, IidOf<IZelImageImport>(), png.put_void()), S_OK);
    zeltest::ImportResult r =
        zeltest::Import(png.get(), dir + "/out/in" + std::to_string(i) + ".png");
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.width, kSide);
  }
}

// The room under a control group's memory limit, from made-up /proc and /sys
// trees: version 2 and version 1, a limit set at the group or above it, in a
// container whose mount shows only its own part of the hierarchy.
TEST(MemoryBudget, ControlGroupLimitsLowerTheBudget) {
  struct File {
    std::string path, text;
  };
  const std::string v2Mount = "36 27 0:32 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const std::string v1Mount = "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  const long long kUnlimitedV1 = 9223372036854771712LL;
  const struct {
    const char* what;
    std::vector<File> files;
    long long room;
  } cases[] = {
      {"no control group", {}, INT64_MAX},
      {"v2 without a limit",
       {{"proc/self/cgroup", "0::/user/app\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/user/app/memory.max", "max\n"},
        {"sys/fs/cgroup/user/app/memory.current", "1000\n"}},
       INT64_MAX},
      {"v2 limit at the group, file cache not counted",
       {{"proc/self/cgroup", "0::/user/app\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/user/app/memory.max", "100000000\n"},
        {"sys/fs/cgroup/user/app/memory.current", "30000000\n"},
        {"sys/fs/cgroup/user/app/memory.stat", "anon 20000000\ninactive_file 10000000\n"}},
       80000000},
      {"v2 limit above the group",
       {{"proc/self/cgroup", "0::/user/app\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/user/app/memory.max", "max\n"},
        {"sys/fs/cgroup/user/memory.max", "50000000\n"},
        {"sys/fs/cgroup/user/memory.current", "20000000\n"}},
       30000000},
      {"v2 in a container: the mount is the group",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", "1 0 0:32 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/memory.max", "64000000\n"},
        {"sys/fs/cgroup/memory.current", "4000000\n"}},
       60000000},
      {"v1 limit",
       {{"proc/self/cgroup", "5:devices:/\n4:memory:/job\n0::/\n"},
        {"proc/self/mountinfo", v1Mount},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "200000000\n"},
        {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "150000000\n"},
        {"sys/fs/cgroup/memory/job/memory.stat", "inactive_file 1\ntotal_inactive_file 50000000\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(kUnlimitedV1)}},
       100000000},
      {"v1 without a limit",
       {{"proc/self/cgroup", "4:memory:/job\n"},
        {"proc/self/mountinfo", v1Mount},
        {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", std::to_string(kUnlimitedV1)}},
       INT64_MAX},
      {"v1 and v2 both: the lower",
       {{"proc/self/cgroup", "4:memory:/\n0::/\n"},
        {"proc/self/mountinfo", v1Mount + v2Mount},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "70000000\n"},
        {"sys/fs/cgroup/memory.max", "90000000\n"}},
       70000000},
      {"charged beyond the limit",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/memory.max", "1000\n"},
        {"sys/fs/cgroup/memory.current", "5000\n"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = zeltest::EmptyFolder("cgroup-root");
    for (const File& f : c.files) {
      fs::create_directories(fs::path(root + "/" + f.path).parent_path());
      zeltest::WriteFile(root + "/" + f.path, Bytes(f.text.begin(), f.text.end()));
    }
    EXPECT_EQ(zelimg::CgroupMemoryRoom(root), c.room);
  }
  // The running system's answer is a room, never a failure.
  EXPECT_GE(zelimg::CgroupMemoryRoom(), 0);
  EXPECT_GT(zelimg::MemoryBudget(), 0);
}

}  // namespace

namespace {

// The default number of jobs: the affinity mask and every level's CPU quota.
TEST(Processors, AffinityAndControlGroupQuotaBoundTheJobs) {
  struct File {
    std::string path, text;
  };
  const std::string v2Mount = "36 27 0:32 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const std::string v1Mount =
      "40 36 0:36 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
  const struct {
    const char* what;
    std::vector<File> files;
    long long cpus;
  } cases[] = {
      {"no control group", {}, INT64_MAX},
      {"v2 without a quota",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       INT64_MAX},
      {"v2 quota of 2.5 processors, rounded up",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/app/cpu.max", "250000 100000\n"}},
       3},
      {"v2 quota above the group",
       {{"proc/self/cgroup", "0::/user/app\n"},
        {"proc/self/mountinfo", v2Mount},
        {"sys/fs/cgroup/user/app/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/user/cpu.max", "100000 100000\n"}},
       1},
      {"v1 quota",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/job\n4:memory:/job\n"},
        {"proc/self/mountinfo", v1Mount},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 without a quota",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
        {"proc/self/mountinfo", v1Mount},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = zeltest::EmptyFolder("cgroup-cpu-root");
    for (const File& f : c.files) {
      fs::create_directories(fs::path(root + "/" + f.path).parent_path());
      zeltest::WriteFile(root + "/" + f.path, Bytes(f.text.begin(), f.text.end()));
    }
    EXPECT_EQ(zelimg::CgroupCpuLimit(root), c.cpus);
  }
  // The affinity mask of the calling thread, as taskset sets a process's.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int underOne = zelimg::UsableProcessors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(underOne, 1);
  EXPECT_GE(zelimg::UsableProcessors(), 1);
  EXPECT_LE(zelimg::UsableProcessors(), CPU_COUNT(&all));
}

}  // namespace
