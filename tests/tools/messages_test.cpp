// Failures a user can cause, each said in words that name the file and the
// cause, a number at most after them; usage errors as one line and a hint.
#include <gtest/gtest.h>
#include <zelimgio/registry.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tools/cli_support.h"

namespace {

namespace fs = std::filesystem;
using zeltest::EmptyFolder;
using zeltest::Outcome;
using zeltest::Quoted;
using zeltest::Shell;
using zeltest::Zel;
using zeltest::ZelCommand;

std::string Data(const std::string& name) { return zeltest::DataPath(name); }

TEST(MessagesTest, TruncatedSettingsFile) {
  const std::string dir = EmptyFolder("truncated-settings");
  // The settings file is read into memory and only the copy is cut, so the shared test data stays
  // whole for other tests.
  auto bytes = zeltest::ReadFile(Data("storage/settings.stg"));
  bytes.resize(1500);
  zeltest::WriteFile(dir + "/settings.stg", bytes);
  Outcome r = Zel({"convert", Data("targa/pil_rgb24.tga"), dir + "/out.png", "--settings",
                   dir + "/settings.stg"});
  // Status 1 marks a job that failed; status 2 is kept for usage errors, as the last test of this
  // file expects.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelimg: " + dir +
                       "/settings.stg: cannot read the settings file: the file is damaged or "
                       "truncated (left as it is)\n");
  // A settings file that cannot be read must stop the run before the output is created, rather
  // than let it convert with default settings.
  EXPECT_FALSE(fs::exists(dir + "/out.png"));
}

// configure on a file whose JPEG record does not load: named, and kept.
TEST(MessagesTest, DamagedRecordUnderConfigure) {
  const std::string dir = EmptyFolder("damaged-record");
  const std::string settings = dir + "/settings.stg", script = dir + "/ok.txt";
  // One script serves both configure runs, so the only thing that differs for the second run is
  // the damaged settings file.
  zeltest::WriteFile(script, {'o', 'k', '\n'});
  // --settings=FILE as convert takes it: the one parser of every command.
  ASSERT_EQ(Zel({"configure", "all", "--settings=" + settings, "--script=" + script}).status, 0);
  // The JPEG record is the first that begins with its class id.
  auto bytes = zeltest::ReadFile(settings);
  // The class id is searched for as its 16 bytes lie in memory, so the search finds it only where
  // the file stores it in that same layout.
  const auto* tag = reinterpret_cast<const std::uint8_t*>(&CLSID_JpegExport);
  auto at = std::search(bytes.begin(), bytes.end(), tag, tag + 16);
  // This has to stop the test when nothing matches: the next statement writes through the
  // iterator, which must not be the end of the buffer.
  ASSERT_NE(at, bytes.end());
  *at ^= 0xFF;
  // Inverting one byte leaves the length and every other byte as they were, so only the class id
  // of that record is wrong. The buffer now holds the damaged contents and serves as the expected
  // value at the end.
  zeltest::WriteFile(settings, bytes);
  Outcome r = Zel({"configure", "jpg", "--settings", settings, "--script", script});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelimg configure: " + settings +
                       ": the stored settings of the jpg exporter are damaged and cannot be shown "
                       "(left as they are; remove the file to start from the defaults)\n");
  // Compared with the damaged bytes, not with those first written: configure may neither repair
  // the file nor reset it to defaults.
  EXPECT_EQ(zeltest::ReadFile(settings), bytes);
}

// An importer's registry entry that names a file that is no module, or names
// it by a relative path, which is never loaded.
TEST(MessagesTest, BrokenRegistryEntry) {
  const std::string dir = EmptyFolder("broken-entry");
  const std::string registry = dir + "/registry.db";
  // The variable is put in front of each shell command, so the commands use the registry in the
  // test folder whatever the test process itself has set.
  const std::string env = "ZELIMGIO_REGISTRY=" + Quoted(registry) + " ";
  // A full registration comes first, so that the module path replaced below is the only broken
  // part of the registry.
  ASSERT_EQ(Shell(env + ZelCommand({"register"})).status, 0);
  const std::string key = "CLSID\\{7A310003-3C5E-4E8B-9D41-6F0A2B1C0003}\\InprocServer32";
  const std::string notModule = Data("jpeg/cj_420.pnm");
  // The path to store, the words expected for it, and the code that ends the message in
  // parentheses.
  const struct {
    std::string module, words, number;
  } cases[] = {
      {notModule, "its module " + notModule + " cannot be loaded", "0x800401F8"},
      {"libzelimgio.so", "its module path libzelimgio.so is not absolute", "0x80080004"},
  };
  // Each case overwrites the same registry value, so the second one needs no new registration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const char* saved = std::getenv("ZELIMGIO_REGISTRY");
    // Copied at once, because setenv may invalidate the pointer that getenv returned. Afterwards
    // the pointer is only tested for null, to tell an unset variable from an empty one.
    const std::string before = saved ? saved : "";
    // Closed before each change of the variable, here and after the edit, so that a registry
    // opened under one path does not stay in use under the other.
    ZelRegClose();
    ::setenv("ZELIMGIO_REGISTRY", registry.c_str(), 1);
    {
      // The inner block ends the life of the key handle before the registry is closed again.
      zel::RegKey k;
      ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, k.put(), nullptr),
                0);
      // A null value name writes the default value of the key, which is where InprocServer32 holds
      // the module path. The size counts the terminating null, as REG_SZ data requires.
      ASSERT_EQ(RegSetValueExA(k.get(), nullptr, 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(c.module.c_str()),
                               DWORD(c.module.size() + 1)),
                0);
    }
    ZelRegClose();
    if (saved)
      ::setenv("ZELIMGIO_REGISTRY", before.c_str(), 1);
    else
      ::unsetenv("ZELIMGIO_REGISTRY");
    // --verbose adds the code the library answered.
    Outcome r = Shell(env + ZelCommand({"info", "--verbose", Data("jpeg/cj_420.jpg")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelimg: " + Data("jpeg/cj_420.jpg") +
                         ": cannot read as JPEG: the registry entry HKEY_CLASSES_ROOT\\" + key +
                         " is broken: " + c.words +
                         "; 'zelimg register' writes the entries again (" + c.number + ")\n");
  }
}

// A malformed file: convert and info say what is wrong with it in words, on one
// line, a number at most after them, and write nothing.
TEST(MessagesTest, MalformedFilesSayWhatIsWrong) {
  struct Case {
    // The words start with ": " because they are appended directly to the path, giving "zelimg:
    // PATH: cannot read as JPEG: ..." for most rows.
    const char* file;
    const char* words;
  };
  const Case cases[] = {
      {"bitmap/crash_negative_width_no_rows.bmp",
       ": the file is damaged: it declares a picture of -788529149 x 0 pixels\n"},
      {"bitmap/crash_row_size_overflow.bmp",
       ": cannot read as Windows bitmap: the file is damaged, truncated or of a kind this reader "
       "does not support\n"},
      {"jpeg/not_jpeg.jpg",
       ": cannot read as JPEG: the file does not begin as a JPEG file does: it is damaged or of "
       "another kind\n"},
      {"png/broken/not_png.png",
       ": cannot read as PNG: the file does not begin as a PNG file does: it is damaged or of "
       "another kind\n"},
      {"jpeg/zero_width.jpg",
       ": cannot read as JPEG: the file is damaged: it declares an empty picture of 0 x 27 pixels\n"},
      {"png/broken/zero_width.png",
       ": cannot read as PNG: the file is damaged: it declares an empty picture of 0 x 32 pixels\n"},
      {"jpeg/huge_pixels.jpg",
       ": cannot read as JPEG: the file declares a picture of 65500 x 65500 pixels, more than the "
       "JPEG reader takes\n"},
      {"png/broken/huge_side.png",
       ": cannot read as PNG: the file declares a picture of 2147483647 x 1 pixels, more than the "
       "PNG reader takes\n"},
      {"jpeg/bad_precision.jpg",
       ": cannot read as JPEG: the file holds 12-bit samples; this reader takes 8-bit JPEG only\n"},
      {"jpeg/header_only.jpg",
       ": cannot read as JPEG: the file is damaged, truncated or of a kind this reader does not "
       "support\n"},
      {"png/broken/signature_only.png",
       ": cannot read as PNG: the data ends early: the file stops before its picture is "
       "complete\n"},
      {"exif/crash_short_app1.jpg",
       ": cannot read as JPEG: the file is damaged, truncated or of a kind this reader does not "
       "support\n"},
  };
  const std::string dir = EmptyFolder("malformed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = Data(c.file);
    // Both commands must fail with exactly the same text, although info would write no picture
    // anyway.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"convert", file, dir + "/out.tga"},
          std::vector<std::string>{"info", file}}) {
      Outcome r = Zel(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.out, "") << args[0];
      EXPECT_EQ(r.err, "zelimg: " + file + c.words) << args[0];
    }
  }
  // One check after the loop covers all cases, since nothing is removed in between. An empty
  // folder also rules out leftover temporary files, not just out.tga.
  EXPECT_TRUE(fs::is_empty(dir));
}

// A PNG file cut short says so, as a JPEG file cut short does; damage
// within whole chunks stays damage.
TEST(MessagesTest, TruncatedPngSaysItsDataEndsEarly) {
  const std::string dir = EmptyFolder("truncated-png");
  const std::string early =
      ": cannot read as PNG: the data ends early: the file stops before its picture is complete\n";
  const std::string damaged =
      ": cannot read as PNG: the file is damaged, truncated or of a kind this reader does not "
      "support\n";
  auto cut = zeltest::ReadFile(Data("png/pngsuite/basn2c08.png"));
  // A PNG signature takes 8 bytes and the IHDR chunk 25, so 100 bytes keep the whole header and
  // the file ends somewhere after it.
  cut.resize(100);
  zeltest::WriteFile(dir + "/cut.png", cut);
  const struct {
    std::string file, words;
  } cases[] = {
      {dir + "/cut.png", early},
      {Data("png/broken/truncated_idat.png"), early},
      {Data("png/broken/interlaced_truncated.png"), early},
      {Data("png/broken/bad_zlib.png"), damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Outcome r = Zel({"convert", c.file, dir + "/out.tga"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelimg: " + c.file + c.words);
  }
  EXPECT_FALSE(fs::exists(dir + "/out.tga"));
}

// Every command: what is wrong in one line, then where the help is.
TEST(MessagesTest, UsageErrorsAreOneLineAndAHint) {
  // The command is stored apart from its arguments because the expected text names it twice, in
  // the prefix and in the hint.
  struct Case {
    std::vector<std::string> args;
    const char* command;
    const char* words;
  };
  const Case cases[] = {
      {{"info", "-q"}, "info", "unknown option '-q'"},
      {{"info"}, "info", "no FILE given"},
      {{"filters", "--import=1"}, "filters", "--import takes no value"},
      {{"register", "a.so", "b.so"}, "register", "unexpected argument 'b.so'"},
      {{"version", "now"}, "version", "unexpected argument 'now'"},
      {{"configure", "gif", "--script", "x"},
       "configure",
       "'gif' is not a format; name tga, bmp (dib), jpg (jpeg), png or all"},
      {{"configure", "--settings"}, "configure", "--settings needs FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.words);
    Outcome r = Zel(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // For {"info", "-q"} this gives "zelimg info: unknown option '-q'", then "Run 'zelimg info
    // --help'." on a second line.
    EXPECT_EQ(r.err, std::string("zelimg ") + c.command + ": " + c.words + "\nRun 'zelimg " +
                         c.command + " --help'.\n");
  }
  // Without a known command there is none to name, so the prefix is plain "zelimg:" and the hint
  // leads to the general help.
  Outcome r = Zel({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelimg: a command is missing\nRun 'zelimg help' for the commands.\n");
  r = Zel({"frobnicate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelimg: unknown command 'frobnicate'\nRun 'zelimg help' for the commands.\n");
}

}  // namespace
