// The completion scripts, asked as the shells ask them: what they offer for a
// few prefixes. bash through COMP_LINE and COMP_POINT; zsh with compadd and
// _files standing in for its completion system, printing what they are given.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/cli_support.h"

namespace {

using zeltest::Outcome;
using zeltest::Quoted;

// Asks the completion scripts that zelimg itself prints: the fixture stores both in a folder, then
// each question starts a fresh shell that sources one, sets the variables completion would set and
// prints the offers one to a line. Lines splits that output, so the tests can compare words and
// their order. Empty output gives an empty vector, and the final newline adds no empty entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zeltest::EmptyFolder("completion");
    for (const char* shell : {"bash", "zsh"}) {
      // This inner redirection wins over the one Shell adds, so the script lands in the folder and
      // r.out stays empty, while errors still reach r.err.
      Outcome r = zeltest::Shell(zeltest::ZelCommand({"completion", shell}) + " > " +
                                 Quoted(dir_ + "/" + shell));
      // A fatal failure in SetUp keeps the test body from running without its scripts.
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // Only the name matters: it is the file that the `--settings sett` case completes to.
    zeltest::WriteFile(dir_ + "/settings.stg", {'x'});
  }

  // What bash offers with the cursor at the end of `line`.
  std::vector<std::string> Bash(const std::string& line) {
    // The cd makes file names complete from the test's folder. The count check before printf is
    // needed because printf without words still prints a newline, which Lines would return as one
    // empty offer instead of none.
    const std::string script = "source " + Quoted(dir_ + "/bash") + "; cd " + Quoted(dir_) +
                               "; COMP_LINE=" + Quoted(line) +
                               "; COMP_POINT=${#COMP_LINE}; _zelimg; "
                               "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"";
    Outcome r = zeltest::Shell("bash --norc -c " + Quoted(script));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return Lines(r.out);
  }

  // What zsh offers for `words` with the cursor in the last of them.
  std::vector<std::string> Zsh(const std::vector<std::string>& words) {
    std::string list;
    for (const std::string& w : words) list += " " + Quoted(w);
    // The compadd here drops its options and prints the rest; -S and -P take a value, so they
    // shift twice. `compadd -S '' -- quality=` thus prints `quality=`. It does no matching against
    // the typed prefix. CURRENT is the count of words because zsh arrays start at 1, which puts
    // the cursor in the last word, even an empty one.
    const std::string script =
        "compadd() { while [[ $1 == -* && $1 != -- ]]; do [[ $1 == -[SP] ]] && shift; shift; "
        "done; [[ $1 == -- ]] && shift; print -rl -- \"$@\"; }; "
        "compset() { :; }; _files() { print -r -- '(files)'; }; "
        "words=(" +
        list + "); CURRENT=${#words}; source " + Quoted(dir_ + "/zsh");
    // -f keeps the user's own zsh startup files out of the answer.
    Outcome r = zeltest::Shell("zsh -f -c " + Quoted(script));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return Lines(r.out);
  }

  std::string dir_;
};

using Words = std::vector<std::string>;

TEST_F(Completion, BashOffersCommandsOptionsFormatsAndSettings) {
  EXPECT_EQ(Bash("zelimg con"), (Words{"convert", "configure"}));
  EXPECT_EQ(Bash("zelimg convert a.png --no"), (Words{"--no-clobber", "--no-auto-orient"}));
  EXPECT_EQ(Bash("zelimg convert --to j"), (Words{"jpg", "jpeg"}));
  EXPECT_EQ(Bash("zelimg convert x.png --set q"), (Words{"quality="}));
  EXPECT_EQ(Bash("zelimg convert x.png --set rl"), (Words{"rle=0", "rle=1"}));
  // After the word break at '=', bash replaces only what follows it.
  EXPECT_EQ(Bash("zelimg convert x.png --set type=3"), (Words{"32"}));
  EXPECT_EQ(Bash("zelimg info --from=p"), (Words{"png"}));
  // The trailing space begins a new, empty word, so every name is offered.
  EXPECT_EQ(Bash("zelimg configure "), (Words{"tga", "bmp", "jpg", "png", "dib", "jpeg", "all"}));
  EXPECT_EQ(Bash("zelimg convert --settings sett"), (Words{"settings.stg"}));
  EXPECT_EQ(Bash("zelimg convert -j "), Words{});
  EXPECT_EQ(Bash("zelimg help v"), (Words{"version"}));
}

TEST_F(Completion, ZshOffersTheSameWords) {
  if (zeltest::Shell("command -v zsh").status != 0) GTEST_SKIP() << "no zsh";
  EXPECT_EQ(Zsh({"zelimg", "con"}),
            (Words{"info", "convert", "filters", "configure", "register", "unregister", "version",
                   "help", "completion", "--help", "--version"}));
  EXPECT_EQ(Zsh({"zelimg", "convert", "--to", ""}),
            (Words{"tga", "bmp", "jpg", "png", "dib", "jpeg"}));
  const Words sets = Zsh({"zelimg", "convert", "x.png", "--set", ""});
  // Looked up one by one, so a new setting does not fail the test.
  EXPECT_NE(std::find(sets.begin(), sets.end(), "quality="), sets.end());
  EXPECT_NE(std::find(sets.begin(), sets.end(), "compression="), sets.end());
  EXPECT_NE(std::find(sets.begin(), sets.end(), "rle=1"), sets.end());
  EXPECT_EQ(Zsh({"zelimg", "info", "--j"}), (Words{"--json", "--from", "--help", "--verbose"}));
  EXPECT_EQ(Zsh({"zelimg", "info", "pic"}), (Words{"(files)"}));
}

// A plain TEST, as the refusal needs none of the fixture's scripts.
TEST(CompletionCommand, NamesTheShell) {
  Outcome r = zeltest::Zel({"completion", "fish"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "zelimg completion: 'fish' is not bash or zsh\nRun 'zelimg completion --help'.\n");
}

}  // namespace
