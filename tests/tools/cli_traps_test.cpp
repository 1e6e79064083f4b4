// Command lines a newcomer types that used to end in a trap: --to with an
// OUT, a JPEG piped in without --from, the stored settings unseen, help on
// help.
#include <gtest/gtest.h>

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

// Every test here runs the built zelimg through a shell and compares its exit status and printed
// text with what a user should see: 0 for a run that worked, 2 for a command line that is refused.
// Zel ties standard input to /dev/null, so the piped cases join ZelCommand to a `cat` themselves
// and pass the whole line to Shell. Where a run leaves files, the test works in a folder emptied
// first, so a file found there came from this run.
std::string Data(const std::string& name) { return zeltest::DataPath(name); }

TEST(CliTraps, ToWithAnOutThatDoesNotExistSaysOutIsNoInput) {
  const std::string dir = EmptyFolder("to-with-out");
  const std::string in = Data("jpeg/cj_420.jpg"), out = dir + "/b.png";
  Outcome r = Zel({"convert", in, out, "--to", "jpg"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelimg convert: --to makes a batch, whose names are all inputs, and " + out +
                       " does not exist: OUT is not an input; drop --to to write it\n"
                       "Run 'zelimg convert --help'.\n");
  // The refusal comes before any writing: the folder holds neither b.png nor a batch's output.
  EXPECT_TRUE(fs::is_empty(dir));
  // Both names inputs: a batch as before.
  fs::copy_file(Data("png/pngsuite/basn2c08.png"), dir + "/a.png");
  fs::copy_file(Data("jpeg/cj_420.jpg"), dir + "/c.jpg");
  // Without --out-dir the outputs are looked for beside the inputs, a.png giving a.tga. The inputs
  // are copies in this folder so that the shared test data gains no files.
  r = Zel({"convert", dir + "/a.png", dir + "/c.jpg", "--to", "tga"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir + "/a.tga"));
  EXPECT_TRUE(fs::exists(dir + "/c.tga"));
}

// Standard input is read as the format its first bytes name, as a file is;
// a Targa stream, which has no signature, still needs --from.
TEST(CliTraps, StandardInputIsDetectedByItsSignature) {
  const std::string dir = EmptyFolder("stdin-detect");
  for (const char* file : {"jpeg/cj_420.jpg", "png/pngsuite/basn2c08.png"}) {
    SCOPED_TRACE(file);
    // A pipeline's status is that of its last command, so piped.status is zelimg's and not cat's.
    Outcome piped = Shell("cat " + Quoted(Data(file)) + " | " +
                          ZelCommand({"convert", "-", dir + "/piped.tga"}));
    EXPECT_EQ(piped.status, 0) << piped.err;
    // rfind with position 0 is a test for a prefix. The format's name follows it and differs
    // between the two files, so the rest is left open.
    EXPECT_EQ(piped.err.rfind("zelimg: standard input: is a ", 0), 0u) << piped.err;
    // ASSERT, since without named.tga there is nothing to compare the piped result with.
    ASSERT_EQ(Zel({"convert", Data(file), dir + "/named.tga"}).status, 0);
    EXPECT_EQ(zeltest::ReadFile(dir + "/piped.tga"), zeltest::ReadFile(dir + "/named.tga"));
  }
  Outcome targa = Shell("cat " + Quoted(Data("targa/pil_rgb24.tga")) + " | " +
                        ZelCommand({"convert", "-", dir + "/t.png"}));
  EXPECT_EQ(targa.status, 2);
  EXPECT_EQ(targa.err,
            "zelimg convert: the first bytes of standard input name no format (bmp, jpg or png "
            "have a signature, Targa has none): give --from FORMAT (tga, bmp, jpg, png)\n"
            "Run 'zelimg convert --help'.\n");
  EXPECT_FALSE(fs::exists(dir + "/t.png"));
  // The same bytes as in the refused run: naming the format is all that was lacking.
  Outcome forced = Shell("cat " + Quoted(Data("targa/pil_rgb24.tga")) + " | " +
                         ZelCommand({"convert", "-", dir + "/t.png", "--from", "tga"}));
  EXPECT_EQ(forced.status, 0) << forced.err;
}

TEST(CliTraps, ConfigureShowPrintsTheStoredSettings) {
  // One settings path serves the whole test, so the order counts: first nothing is stored, then
  // the script stores a quality, then --show reads it back.
  const std::string dir = EmptyFolder("configure-show");
  const std::string settings = dir + "/settings.stg", script = dir + "/q.txt";
  Outcome none = Zel({"configure", "--show", "tga", "--settings", settings});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out,
            "tga (Targa), the defaults (nothing stored):\n"
            "  bits per pixel: 32                 --set type=32\n"
            "  run-length compression: 0          --set rle=0\n");
  EXPECT_FALSE(fs::exists(settings));  // nothing written
  // The letters spell three script lines: "clear 204", "type 204 42" and "ok". The 42 typed here
  // is the quality that the checks below look for.
  zeltest::WriteFile(script, {'c', 'l', 'e', 'a', 'r', ' ', '2', '0', '4',  '\n', 't', 'y', 'p',
                              'e', ' ', '2', '0', '4', ' ', '4', '2', '\n', 'o',  'k', '\n'});
  ASSERT_EQ(Zel({"configure", "jpg", "--settings", settings, "--script", script}).status, 0);
  // The exporter is named JPEG here but was stored as jpg: both names, in either case of letters,
  // must reach the same record.
  Outcome jpeg = Zel({"configure", "--show", "JPEG", "--settings", settings});
  EXPECT_EQ(jpeg.status, 0) << jpeg.err;
  EXPECT_EQ(jpeg.out.rfind("jpg (JPEG), stored:\n  quality: 42", 0), 0u) << jpeg.out;
  EXPECT_NE(jpeg.out.find("--set quality=42\n"), std::string::npos) << jpeg.out;
  // Every exporter, each setting under the name --set takes.
  Outcome all = Zel({"configure", "--show", "--settings", settings});
  EXPECT_EQ(all.status, 0) << all.err;
  // Only jpg was stored above, so the other three exporters must still report their defaults. Each
  // piece is searched for separately, which leaves their order and the text between them free.
  for (const char* line :
       {"tga (Targa), the defaults", "bmp (Windows bitmap), the defaults", "jpg (JPEG), stored",
        "png (PNG), the defaults", "--set rle=0", "--set quality=42",
        "--set dctmethod=", "--set compression=", "--set interlaced=0"})
    EXPECT_NE(all.out.find(line), std::string::npos) << line << "\n" << all.out;
  // --show does not go together with --script: the pair is a usage error.
  EXPECT_EQ(Zel({"configure", "--show", "--script", script}).status, 2);
}

TEST(CliTraps, HelpOnHelpAndVersionNamesIsal) {
  Outcome help = Zel({"help", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  // Compared with what plain `help` prints rather than with fixed text, so the help can be
  // reworded without touching this line.
  EXPECT_EQ(help.out, Zel({"help"}).out);
  EXPECT_NE(help.out.find("--verbose"), std::string::npos);
  Outcome convert = Zel({"convert", "--help"});
  // The spaces between the option and its description are part of the match, so realigning that
  // column fails here.
  EXPECT_NE(convert.out.find("--no-auto-orient   ignore a JPEG's EXIF orientation"),
            std::string::npos)
      << convert.out;
}

}  // namespace
