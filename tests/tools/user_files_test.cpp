// What zelimg must never do to the user's files: write over an input, leave
// temporaries behind, replace a write-protected file, hang on a special file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zeltest::Zel;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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

}  // namespace
