// zelimg convert, run as a user runs it: the built program on real files.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/targa/targa_import.h"
#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The status keeps its initial -1 unless the command exited normally, so -1 never equals an exit
// code, which lies between 0 and 255.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Wraps an argument in single quotes, inside which the shell expands nothing. A single quote in
// the text closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Slurp(const std::string& path) {
  Bytes b = zeltest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// Builds one shell command with every argument quoted, sends both output streams to files, and
// reads those files back once the command has ended. Each call reuses the same two file names, so
// the text has to be copied into the result before the next run overwrites it.
Outcome Zelimg(const std::vector<std::string>& args) {
  std::string cmd = Quote(std::string(ZEL_BINARY_DIR) + "/zelimg");
  for (const std::string& a : args) cmd += " " + Quote(a);
  const std::string out = zeltest::TempPath("run.out"), err = zeltest::TempPath("run.err");
  cmd += " >" + Quote(out) + " 2>" + Quote(err) + " </dev/null";
  Outcome r;
  int raw = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code. A program killed by a signal shows up as
  // -1, or as 128 plus the signal number when the shell reports it; neither matches the 0, 1 or 2
  // the tests expect.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// A fresh folder per test, so leftovers show.
std::string Folder(const std::string& name) {
  // Calling this again with the same name empties the folder, so paths from an earlier call no
  // longer lead to files.
  std::string dir = zeltest::TempPath(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using zeltest::Listing;

// Reads the file through the importer inside the test process rather than through the command
// line, so pixels can be compared directly.
zeltest::ImportResult Decode(const std::string& path) {
  ComPtr<IZelImageImport> p;
  EXPECT_EQ(zel::CreateTargaImport(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
  return zeltest::Import(p.get(), path);
}

const std::string kSource = zeltest::DataPath("targa/pil_rgba32.tga");

TEST(ConvertTest, DefaultWritesTheBufferUnchanged) {
  std::string dir = Folder("default");
  std::string out = dir + "/out.tga";
  Outcome r = Zelimg({"convert", kSource, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress bar off a terminal
  Bytes file = zeltest::ReadFile(out);
  // A Targa header is 18 bytes long; this has to hold before bytes 2, 16 and 17 are indexed.
  ASSERT_GE(file.size(), 18u);
  EXPECT_EQ(file[2], 2);    // uncompressed
  EXPECT_EQ(file[16], 32);  // 32 bits
  // The low four bits of the descriptor byte give the alpha depth, here 8. The origin bits are
  // zero, which means rows stored from the bottom up.
  EXPECT_EQ(file[17], 8);
  auto want = Decode(kSource);
  auto got = Decode(out);
  ASSERT_EQ(got.hr, S_OK);
  EXPECT_EQ(got.pixels, want.pixels);
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"out.tga"});
}

TEST(ConvertTest, SettingsBeforeOrAfterTheFiles) {
  auto want = Decode(kSource);
  // OUT is a placeholder for the real path. Image type 2 is uncompressed true colour and 10 is the
  // run-length form. The fourth case sets rle twice, and the later 0 wins, giving type 2.
  const struct {
    std::vector<std::string> args;
    int imageType, depth;
  } cases[] = {
      {{"convert", kSource, "OUT", "--set", "type=16", "--set", "rle=1"}, 10, 16},
      {{"convert", "--set", "type=24", kSource, "OUT"}, 2, 24},
      {{"convert", kSource, "--set=rle=1", "OUT"}, 10, 32},
      {{"convert", "--set", "rle=1", "--set", "type=24", kSource, "OUT", "--set", "rle=0"}, 2, 24},
      {{"convert", kSource, "OUT", "--set", "type=32", "--set", "rle=0"}, 2, 32},
  };
  for (const auto& c : cases) {
    std::string out = Folder("settings") + "/x.tga";
    std::vector<std::string> args = c.args;
    // The table is const, so the placeholder is replaced in a copy.
    for (auto& a : args)
      if (a == "OUT") a = out;
    SCOPED_TRACE(testing::Message() << c.imageType << " " << c.depth);
    Outcome r = Zelimg(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes file = zeltest::ReadFile(out);
    EXPECT_EQ(file[2], c.imageType);
    EXPECT_EQ(file[16], c.depth);
    auto got = Decode(out);
    ASSERT_EQ(got.hr, S_OK);
    // The loop indexes both buffers by the size of one, so a mismatch has to stop the test here.
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
      int w = want.pixels[i], g = got.pixels[i];
      // Every fourth byte is alpha. Only 32-bit output carries it through; the 16-bit and 24-bit
      // files must decode as opaque, 255.
      if (i % 4 == 3) {
        EXPECT_EQ(g, c.depth == 32 ? w : 255) << i;
      } else if (c.depth == 16) {
        // Five bits put neighbouring levels about 8 apart (255 / 31). Plain rounding would be off
        // by about 4 at most, but dithering may pick the farther neighbour.
        EXPECT_LE(std::abs(g - w), 7) << i;  // 5 bits, dithered
      } else {
        EXPECT_EQ(g, w) << i;
      }
    }
  }
}

TEST(ConvertTest, RefusedSettingsCreateNothing) {
  // Values are matched as text: 024 is refused although it equals 24 as a number, and the valid
  // type=24 before it doesn't help. A setting without an equals sign counts as having an empty
  // value.
  const struct {
    std::vector<std::string> set;
    const char* message;
  } cases[] = {
      {{"--set", "depth=16"}, "unknown setting 'depth' for Targa; accepted: type, rle\n"},
      {{"--set", "type=8"}, "bad value '8' for type; accepted: 16, 24, 32\n"},
      {{"--set", "rle=2"}, "bad value '2' for rle; accepted: 0, 1\n"},
      {{"--set", "rle"}, "bad value '' for rle; accepted: 0, 1\n"},
      {{"--set", "type=24", "--set", "type=024"},
       "bad value '024' for type; accepted: 16, 24, 32\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string dir = Folder("refused");
    std::vector<std::string> args = {"convert", kSource, dir + "/x.tga"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    Outcome r = Zelimg(args);
    // Status 2 stands for a wrong command line; failures while reading or writing files give 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              std::string("zelimg convert: ") + c.message + "Run 'zelimg convert --help'.\n");
    EXPECT_TRUE(Listing(dir).empty());
  }
}

TEST(ConvertTest, FailuresKeepWhatTheUserHad) {
  std::string dir = Folder("failures");
  std::string precious = dir + "/precious.tga";
  zeltest::WriteFile(precious, Bytes{'m', 'i', 'n', 'e'});
  std::string damaged = dir + "/damaged.tga";
  // Ten bytes are fewer than the 18 of a header.
  zeltest::WriteFile(damaged, Bytes(10, 0));
  // A header that claims 65535 × 32768 pixels of 32 bits: the importer opens it,
  // the CLI refuses the 8 GiB buffer.
  std::string huge = dir + "/huge.tga";
  // Width and height are stored low byte first: FF FF is 65535 and 00 80 is 0x8000, or 32768. No
  // pixel data follows the header.
  zeltest::WriteFile(huge,
                     Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x80, 32, 8});
  std::string full = dir + "/full.tga";
  // /dev/full can be opened, but every write to it fails for lack of space, which exercises the
  // failure after the output is open. The link gives it a .tga name inside the folder.
  fs::create_symlink("/dev/full", full);

  const struct {
    std::vector<std::string> args;
    std::string starts;  // the one line begins so
  } cases[] = {
      {{"convert", damaged, precious}, "zelimg: " + damaged + ": cannot read as Targa: "},
      {{"convert", dir + "/missing.tga", precious}, "zelimg: " + dir + "/missing.tga: cannot read"},
      {{"convert", huge, precious},
       "zelimg: " + huge + ": image of 65535 x 32768 pixels is too large to convert"},
      {{"convert", kSource, full, "--set", "rle=1"},
       "zelimg: " + full + ": cannot write as Targa: cannot write the file"},
      {{"convert", kSource, dir + "/no/such/folder.tga"},
       "zelimg: " + dir + "/no/such/folder.tga: "},
  };
  // Taken after all the fixtures exist, so any later difference comes from a run.
  const std::vector<std::string> before = Listing(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    Outcome r = Zelimg(c.args);
    EXPECT_EQ(r.status, 1);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.err.rfind(c.starts, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(Slurp(precious), "mine");
    EXPECT_EQ(Listing(dir), before);  // no half-written file stays behind
  }
  // A conversion that works replaces the old file.
  ASSERT_EQ(Zelimg({"convert", kSource, precious}).status, 0);
  EXPECT_EQ(Decode(precious).pixels, Decode(kSource).pixels);
  EXPECT_EQ(Listing(dir), before);
}

TEST(ConvertTest, LinksAndTheSameFile) {
  std::string dir = Folder("links");
  std::string real = dir + "/real.tga", link = dir + "/link.tga";
  zeltest::WriteFile(real, Bytes{'o', 'l', 'd'});
  // The relative target is resolved from the link's own folder, not from the working directory.
  fs::create_symlink("real.tga", link);
  ASSERT_EQ(Zelimg({"convert", kSource, link}).status, 0);
  EXPECT_TRUE(fs::is_symlink(link));  // the link stays; the file it names is new
  EXPECT_EQ(Decode(real).pixels, Decode(kSource).pixels);

  // A file is never converted onto itself: refused, and left as it was.
  const Bytes before = zeltest::ReadFile(real);
  // The file holds 32-bit pixels by now, so a conversion to 24 bits that went through would change
  // its bytes.
  EXPECT_EQ(Zelimg({"convert", real, real, "--set", "type=24"}).status, 1);
  EXPECT_EQ(zeltest::ReadFile(real), before);
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"link.tga", "real.tga"}));
}

TEST(ConvertTest, WrongUsage) {
  std::string dir = Folder("usage");
  EXPECT_EQ(Zelimg({"convert"}).status, 2);
  EXPECT_EQ(Zelimg({"convert", kSource}).status, 2);
  EXPECT_EQ(Zelimg({"convert", kSource, dir + "/a.tga", dir + "/b.tga"}).status, 2);
  EXPECT_EQ(Zelimg({"convert", kSource, dir + "/a.tga", "--bogus"}).status, 2);
  Outcome r = Zelimg({"convert", kSource, dir + "/a.xyz"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot write this format"), std::string::npos) << r.err;
  // What keeps a file from being read comes first, then its name.
  const struct {
    const char* name;
    Bytes bytes;
    bool create;
    const char* words;
  } inputs[] = {
      {"missing.xyz", {}, false, "cannot read: No such file or directory"},
      {"notes.xyz",
       {1, 2, 3},
       true,
       "Unknown image file format; zelimg reads .tga, .bmp, .dib, .jpg, .jpeg, .png"},
      {"empty.tga", {}, true, "cannot read: the file is empty"},
      {"empty.xyz", {}, true, "cannot read: the file is empty"},
  };
  // The folder is emptied for each input, so the missing file really is absent and the others
  // stand alone.
  for (const auto& in : inputs) {
    std::string path = Folder("inputs") + "/" + in.name;
    if (in.create) zeltest::WriteFile(path, in.bytes);
    for (const char* command : {"convert", "info"}) {
      // Converting one side to std::string compares the text; two plain char pointers would
      // compare addresses.
      r = command == std::string("info") ? Zelimg({"info", path})
                                         : Zelimg({"convert", path, dir + "/a.tga"});
      EXPECT_EQ(r.status, 1) << command << " " << in.name;
      EXPECT_EQ(r.err, "zelimg: " + path + ": " + in.words + "\n") << command;
    }
  }
  // Covers every refused or failed conversion above: none may leave an output file.
  EXPECT_TRUE(Listing(dir).empty());
  r = Zelimg({"convert", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("type: 16, 24, 32"), std::string::npos) << r.out;
}

}  // namespace
