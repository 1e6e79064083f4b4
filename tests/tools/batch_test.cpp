// zelimg convert on many files at once, --max-pixels, interrupts, info --json
// and --help: the built program as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "formats/bitmap/bitmap_import.h"
#include "formats/jpeg/jpeg_import.h"
#include "formats/png/png_import.h"
#include "formats/targa/targa_import.h"
#include "support/test_support.h"
#include "tools/cli_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Single quotes keep the shell from interpreting anything inside. A quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Slurp(const std::string& path) {
  Bytes b = zeltest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

const std::string kZelimg = std::string(ZEL_BINARY_DIR) + "/zelimg";

// Runs the program through the shell and waits for it. With pipeTo, out and status belong to the
// last command of the pipeline, while err still holds what zelimg itself wrote. Each call
// overwrites the same two capture files, so they are read into the Outcome before returning.
Outcome Zelimg(const std::vector<std::string>& args, const std::string& pipeTo = "") {
  std::string cmd = Quote(kZelimg);
  for (const std::string& a : args) cmd += " " + Quote(a);
  const std::string out = zeltest::TempPath("batch.out"), err = zeltest::TempPath("batch.err");
  cmd += " 2>" + Quote(err) + " </dev/null";
  if (!pipeTo.empty()) cmd += " | " + pipeTo;
  cmd += " >" + Quote(out);
  Outcome r;
  int raw = std::system(cmd.c_str());
  // A shell that did not exit normally gives -1, which matches no status the tests expect.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

std::string Folder(const std::string& name) {
  std::string dir = zeltest::TempPath(name);
  // Clearing the folder first lets a test, or a loop within one, use the same name again and still
  // start empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using zeltest::Listing;

using Factory = HRESULT (*)(IUnknown*, REFIID, void**);

// Takes the factory as a parameter so that one helper can read the sources and the outputs of any
// format under test.
zeltest::ImportResult Decode(Factory make, const std::string& path) {
  ComPtr<IZelImageImport> p;
  EXPECT_EQ(make(nullptr, IidOf<IZelImageImport>(), p.put_void()), S_OK);
  return zeltest::Import(p.get(), path);
}

std::size_t Lines(const std::string& s) {
  return std::size_t(std::count(s.begin(), s.end(), '\n'));
}

// One source per format; lossless outputs hold the source's decoded pixels.
const struct Source {
  std::string path;
  Factory make;
} kSources[] = {
    {zeltest::DataPath("targa/pil_rgba32.tga"), zel::CreateTargaImport},
    {zeltest::DataPath("bitmap/pil_rgb24.bmp"), zel::CreateBitmapImport},
    {zeltest::DataPath("jpeg/cj_420.jpg"), zel::CreateJpegImport},
    {zeltest::DataPath("bitmap/im_rle8.bmp"), zel::CreateBitmapImport},
    {zeltest::DataPath("jpeg/cj_prog.jpg"), zel::CreateJpegImport},
};

std::string Stem(const std::string& path) { return fs::path(path).stem().string(); }

TEST(BatchTest, MixedFormatsOnSeveralWorkers) {
  std::string dir = Folder("mixed");
  // A PNG source too, made by the tool itself.
  std::string png = dir + "/made.png";
  ASSERT_EQ(Zelimg({"convert", kSources[0].path, png}).status, 0);

  // The last target is spelled with a leading dot to show that --to takes both forms; to + 1 below
  // skips that dot.
  for (const char* to : {"png", "tga", ".bmp"}) {
    SCOPED_TRACE(to);
    std::string out = dir + "/out-" + std::string(to[0] == '.' ? to + 1 : to);
    std::vector<std::string> args{"convert", "-j", "3", "--to", to, "--out-dir", out, png};
    for (const Source& s : kSources) args.push_back(s.path);
    Outcome r = Zelimg(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no bars off a terminal
    std::string ext = std::string(".") + (to[0] == '.' ? to + 1 : to);
    std::vector<std::string> expected{"made" + ext};
    for (const Source& s : kSources) expected.push_back(Stem(s.path) + ext);
    // Listing returns sorted names, so the expected ones need the same order; the order in which
    // the three workers finish does not matter.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(out), expected);

    Factory reader = ext == ".png"   ? zel::CreatePngImport
                     : ext == ".tga" ? zel::CreateTargaImport
                                     : zel::CreateBitmapImport;
    for (const Source& s : kSources) {
      SCOPED_TRACE(s.path);
      zeltest::ImportResult source = Decode(s.make, s.path);
      zeltest::ImportResult written = Decode(reader, out + "/" + Stem(s.path) + ext);
      ASSERT_EQ(written.hr, S_OK);
      EXPECT_EQ(written.width, source.width);
      EXPECT_EQ(written.height, source.height);
      // Bitmaps from sources with alpha get only the size check above; the exact comparison is for
      // the other outputs.
      if (ext == ".bmp" && source.alpha == 0) {
        // A bitmap without alpha reads back opaque: compare the colours.
        ASSERT_EQ(written.pixels.size(), source.pixels.size());
        // Pixels are four bytes with alpha last, so indexes 3, 7, 11 and so on are skipped.
        for (std::size_t i = 0; i < source.pixels.size(); ++i)
          if (i % 4 != 3) {
            ASSERT_EQ(written.pixels[i], source.pixels[i]) << i;
          }
      } else if (ext != ".bmp") {
        EXPECT_EQ(written.pixels, source.pixels);
      }
    }
  }
  // Beside the inputs without --out-dir, and JPEG output readable again.
  std::string copy = dir + "/copy.tga";
  // The input is copied because the output lands beside it, and this keeps it in the test's own
  // folder instead of the test data.
  fs::copy_file(kSources[0].path, copy);
  ASSERT_EQ(Zelimg({"convert", copy, "--to", "jpg", "-j1"}).status, 0);
  EXPECT_EQ(Decode(zel::CreateJpegImport, dir + "/copy.jpg").hr, S_OK);
}

TEST(BatchTest, EachFailureIsOneLineAndTheRestIsConverted) {
  std::string dir = Folder("failing");
  std::string out = dir + "/out";
  std::string unknown = dir + "/notes.xyz", damaged = dir + "/damaged.png";
  zeltest::WriteFile(unknown, Bytes{1, 2, 3});
  // The first four bytes match the PNG signature and the rest do not, so the file is recognised as
  // PNG but cannot be read.
  zeltest::WriteFile(damaged, Bytes{0x89, 'P', 'N', 'G', 1, 2, 3});
  std::string twin = dir + "/pil_rgba32.bmp";  // becomes the same output as the Targa
  fs::copy_file(kSources[1].path, twin);
  std::string folder = dir + "/folder.tga";
  fs::create_directories(folder);
  Outcome r = Zelimg({"convert", "--to=png", "--out-dir=" + out, "--jobs=4", kSources[0].path,
                      unknown, damaged, twin, dir + "/missing.tga", folder, kSources[2].path});
  EXPECT_EQ(r.status, 1);
  // Seven inputs are given: the unknown, damaged, twin, missing and folder entries fail with a
  // line each, and the other two are converted.
  EXPECT_EQ(Lines(r.err), 5u) << r.err;
  EXPECT_NE(r.err.find("zelimg: " + unknown + ": Unknown image file format; zelimg reads "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("zelimg: " + damaged + ": cannot read as PNG: "), std::string::npos)
      << r.err;
  // The input named first keeps the shared output name, even with four jobs running, and the
  // message tells which one that was.
  EXPECT_NE(r.err.find("zelimg: " + twin + ": not converted: " + kSources[0].path +
                       " is written to " + out + "/pil_rgba32.png already\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("zelimg: " + dir + "/missing.tga: cannot read: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("zelimg: " + folder + ": cannot read: Is a directory\n"), std::string::npos)
      << r.err;
  // Words for every failure, no number (those come with --verbose only).
  EXPECT_EQ(r.err.find("(0x"), std::string::npos) << r.err;
  EXPECT_EQ(Listing(out), (std::vector<std::string>{"cj_420.png", "pil_rgba32.png"}));

  // Usage errors of the batch form.
  EXPECT_EQ(Zelimg({"convert", "--to", "gif", kSources[0].path}).status, 2);
  EXPECT_EQ(Zelimg({"convert", "--to", "png"}).status, 2);
  EXPECT_EQ(Zelimg({"convert", "-j", "0", "--to", "png", kSources[0].path}).status, 2);
  EXPECT_EQ(Zelimg({"convert", "--out-dir", out, kSources[0].path, dir + "/x.png"}).status, 2);
}

TEST(BatchTest, MaxPixelsRefusesBeforeAllocating) {
  std::string dir = Folder("max-pixels");
  zeltest::ImportResult source = Decode(kSources[0].make, kSources[0].path);
  // The cast comes before the multiplication, so the product is computed in long long and not in
  // 32 bits.
  const long long pixels = (long long)source.width * source.height;
  std::string out = dir + "/out.png";
  // The limit is inclusive: one pixel less than the image has is refused here, and exactly its
  // pixel count is accepted below.
  Outcome r =
      Zelimg({"convert", kSources[0].path, out, "--max-pixels", std::to_string(pixels - 1)});
  EXPECT_EQ(r.status, 1);
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "zelimg: %s: image of %d x %d pixels is too large to convert: over %lld pixels "
                "(--max-pixels)\n",
                kSources[0].path.c_str(), source.width, source.height, pixels - 1);
  EXPECT_EQ(r.err, expected);
  // The refusal leaves the folder empty, with neither an output nor a temporary file.
  EXPECT_TRUE(Listing(dir).empty());
  EXPECT_EQ(
      Zelimg({"convert", kSources[0].path, out, "--max-pixels", std::to_string(pixels)}).status, 0);

  // Above the objects' 32-bit pixel count nothing can be asked for.
  for (const char* bad : {"0", "-5", "2147483648", "lots"})
    EXPECT_EQ(Zelimg({"convert", kSources[0].path, out, "--max-pixels", bad}).status, 2) << bad;

  // The default refuses a header claiming 60000 x 30000 pixels, by name.
  std::string huge = dir + "/huge.tga";
  // An 18-byte header with no pixel data. The sizes are little-endian: 0x60, 0xEA is 0xEA60 =
  // 60000 and 0x30, 0x75 is 0x7530 = 30000. Their product, 1.8 billion, fits a signed 32-bit count
  // but exceeds the default limit of 268435456.
  zeltest::WriteFile(huge,
                     Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0xEA, 0x30, 0x75, 32, 8});
  r = Zelimg({"convert", huge, "--to", "png", "--out-dir", dir + "/o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err.rfind(
          "zelimg: " + huge +
              ": image of 60000 x 30000 pixels is too large to convert: over 268435456 pixels ",
          0),
      0u)
      << r.err;
}

// A Targa of noise, slow enough to encode that a batch can be interrupted.
void WriteNoiseTarga(const std::string& path, int width, int height) {
  Bytes file = zeltest::TargaHeader(2, width, height);
  // A xorshift generator with a fixed seed gives the same noise on each run. The seed must not be
  // zero, since zero would stay zero and the image would be flat.
  std::uint32_t x = 2463534242u;
  file.reserve(file.size() + std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each 32-bit value supplies the four bytes of one pixel, lowest byte first.
    for (int b = 0; b < 4; ++b) file.push_back(std::uint8_t(x >> (8 * b)));
  }
  zeltest::WriteFile(path, file);
}

// Serves two purposes in the interrupt test: a match means an output is being written, and no
// match after the exit means the temporaries were removed. The folder must exist, because
// directory_iterator throws otherwise.
bool HasTemporary(const std::string& dir) {
  for (const std::string& name : Listing(dir))
    if (name.find(".zelimg-") != std::string::npos) return true;
  return false;
}

// SIGINT, SIGTERM, a closed terminal (SIGHUP) and SIGQUIT each cancel the
// batch with their own status and leave only whole files.
TEST(BatchTest, CancelOnInterruptLeavesNoPartialFile) {
  const struct {
    int signal;
    int status;
  } kSignals[] = {{SIGINT, 130}, {SIGTERM, 130}, {SIGHUP, 129}, {SIGQUIT, 131}};
  // The large source has a folder of its own, since the "interrupt" folder is emptied for each
  // signal. It is written and decoded once for all four.
  const std::string big = Folder("interrupt-source") + "/big.tga";
  WriteNoiseTarga(big, 2500, 2500);
  const zeltest::ImportResult source = Decode(zel::CreateTargaImport, big);
  for (const auto& sig : kSignals) {
    SCOPED_TRACE(sig.signal);
    std::string dir = Folder("interrupt");
    std::vector<std::string> args{kZelimg, "convert", "-j",        "2",
                                  "--to",  "png",     "--out-dir", dir + "/out"};
    for (int i = 0; i < 6; ++i) {
      std::string link = dir + "/in" + std::to_string(i) + ".tga";
      // Links give six inputs with different stems, and so six separate outputs, without copying
      // the 25 MB source each time.
      fs::create_symlink(big, link);
      args.push_back(link);
    }
    // Created up front because HasTemporary may list it before the child process has got that far.
    fs::create_directories(dir + "/out");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change between here and the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string errPath = dir + "/stderr";
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // Spawned directly, without the Zelimg helper, because that one waits for the end and gives no
    // process id to signal.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Interrupted while an output is being written.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls each millisecond, for at most 60 seconds, so that a child that never starts writing
    // fails the assertion below instead of hanging the test.
    while (!HasTemporary(dir + "/out") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(HasTemporary(dir + "/out"));
    ASSERT_EQ(::kill(pid, sig.signal), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    // An exit status exists only if the program caught the signal and ended by itself; a process
    // killed by the signal would fail here.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), sig.status);
    std::string err = Slurp(errPath);
    EXPECT_EQ(err.rfind("zelimg: interrupted: ", 0), 0u) << err;
    EXPECT_EQ(Lines(err), 1u) << err;

    // What is left is whole: no temporary, and every output decodes to the source.
    std::vector<std::string> left = Listing(dir + "/out");
    EXPECT_FALSE(HasTemporary(dir + "/out"));
    // Six outputs would mean that the batch ran to its end and the signal cancelled nothing.
    EXPECT_LT(left.size(), 6u);
    for (const std::string& name : left) {
      zeltest::ImportResult written = Decode(zel::CreatePngImport, dir + "/out/" + name);
      EXPECT_EQ(written.hr, S_OK) << name;
      EXPECT_TRUE(written.pixels == source.pixels) << name;
    }
  }
}

TEST(BatchTest, InfoJsonParses) {
  std::vector<std::string> args{"info", "--json"};
  for (const Source& s : kSources) args.push_back(s.path);
  // Each line is one JSON object; python's parser checks them.
  Outcome r = Zelimg(args,
                     "/usr/bin/python3 -c 'import json,sys\n"
                     "for l in sys.stdin: o=json.loads(l); print(o[\"format\"], o[\"width\"], "
                     "o[\"height\"], o[\"alpha_depth\"])'");
  // This is python's status, as the last command of the pipeline; a line that is not valid JSON
  // raises an exception and makes it nonzero.
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const Source& s : kSources) {
    zeltest::ImportResult d = Decode(s.make, s.path);
    std::string format = s.make == zel::CreateTargaImport    ? "Targa"
                         : s.make == zel::CreateBitmapImport ? "Windows bitmap"
                                                             : "JPEG";
    // Follows python's print, which puts one space between values: a 7 x 5 bitmap without alpha
    // gives "Windows bitmap 7 5 0".
    expected += format + " " + std::to_string(d.width) + " " + std::to_string(d.height) + " " +
                std::to_string(d.alpha) + "\n";
  }
  EXPECT_EQ(r.out, expected);
  // A name that needs escaping stays valid JSON.
  std::string dir = Folder("json");
  // The name holds a space, two double quotes and a backslash; JSON has to escape the quotes and
  // the backslash.
  std::string odd = dir + "/a \"quoted\"\\name.tga";
  fs::copy_file(kSources[0].path, odd);
  r = Zelimg(
      {"info", "--json", odd},
      "/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.read())[\"file\"])'");
  ASSERT_EQ(r.status, 0) << r.err;
  // The parsed name must equal the original path byte for byte; the newline comes from print.
  EXPECT_EQ(r.out, odd + "\n");
}

TEST(BatchTest, HelpOnEveryCommand) {
  for (const char* command :
       {"info", "convert", "filters", "configure", "register", "unregister"}) {
    SCOPED_TRACE(command);
    Outcome r = Zelimg({command, "--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this checks that the help text begins
    // with the usage line on standard output.
    EXPECT_EQ(r.out.rfind("usage: zelimg ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(std::string("zelimg ") + command), std::string::npos) << r.out;
  }
  Outcome r = Zelimg({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("130 interrupted"), std::string::npos) << r.out;
  r = Zelimg({"convert", "--help"});
  EXPECT_NE(r.out.find("exit status: 0 every file converted, 1 a file failed"), std::string::npos)
      << r.out;
}

}  // namespace
