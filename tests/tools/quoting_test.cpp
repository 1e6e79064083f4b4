// File names in messages, quoted as coreutils' ls --quoting-style=shell-escape
// does: plain names as they are, none able to send a control sequence.
#include <gtest/gtest.h>

#include <string>

#include "tools/cli_support.h"
#include "tools/zelimg/messages.h"

namespace {

TEST(QuotingTest, NamesAsLsShowsThem) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"photo_01.tga", "photo_01.tga"},
      {"/tmp/a-b/c+d,e%f@g:h.png", "/tmp/a-b/c+d,e%f@g:h.png"},
      {"x#y~z{w}", "x#y~z{w}"},
      {"caf\u00e9 \u4e2d.jpg", "'caf\u00e9 \u4e2d.jpg'"},
      {"caf\u00e9\U0001F600\u00a0.jpg", "caf\u00e9\U0001F600\u00a0.jpg"},
      {"", "''"},
      {"with space.tga", "'with space.tga'"},
      {"#first", "'#first'"},
      {"~first", "'~first'"},
      {"{", "'{'"},
      {"a$b*c?[d]|e;f&g<h>i=j^k`l!m(n)\\o\"p", "'a$b*c?[d]|e;f&g<h>i=j^k`l!m(n)\\o\"p'"},
      {"it's a file", "\"it's a file\""},
      {"it's$", "'it'\\''s$'"},
      {"a\033[31mb", "'a'$'\\033''[31mb'"},
      {"\001\002", "''$'\\001\\002'"},
      {"tab\there\n", "'tab'$'\\t''here'$'\\n'"},
      {"bell\a\b\v\f\r", "'bell'$'\\a\\b\\v\\f\\r'"},
      {"del\177x", "'del'$'\\177''x'"},
      {"it's\033x", "'it'\\''s'$'\\033''x'"},
      {"\033'", "''$'\\033'\\'''"},
      // Invalid UTF-8: a stray byte, an overlong form, a surrogate, a cut-off character.
      {"bad\377x", "'bad'$'\\377''x'"},
      {"ov\300\200", "'ov'$'\\300\\200'"},
      {"sur\355\240\200", "'sur'$'\\355\\240\\200'"},
      {"cut\342\202", "'cut'$'\\342\\202'"},
      // Valid characters that a terminal acts on: a C1 control (CSI), the line separator.
      {"c1\302\233x", "'c1'$'\\302\\233''x'"},
      {"ls\342\200\250x", "'ls'$'\\342\\200\\250''x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelimg::QuoteName(c.name), c.shown) << c.shown;
}

// What bash makes of a quoted name is the name again.
TEST(QuotingTest, ShellReadsQuotedNamesBack) {
  for (const std::string name : {"a\033[31mb", "it's\033x", "\033'", "x'\001 y", "bad\377\300\200",
                                 "tab\tnl\n", "it's a", "{", "~x"}) {
    zeltest::Outcome r =
        zeltest::Shell("bash -c " + zeltest::Quoted("printf %s " + zelimg::QuoteName(name)));
    EXPECT_EQ(r.out, name) << zelimg::QuoteName(name);
  }
}

// A name holding ESC reaches the terminal escaped, in each of convert's and
// info's messages; a plain name's message is as it always was.
TEST(QuotingTest, ConvertAndInfoPrintNoRawEscape) {
  const std::string dir = zeltest::EmptyFolder("quoting");
  const std::string bad = dir + "/a\033[31mb.tga", plain = dir + "/plain.tga";
  zeltest::WriteFile(bad, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  zeltest::WriteFile(plain, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  // The output is named as the folder it is not in, a file.
  const std::string shown = "'" + dir + "/a'$'\\033''[31mb.tga";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", bad, dir + "/out.png"},
        std::vector<std::string>{"convert", zeltest::DataPath("targa/pil_rgb24.tga"),
                                 bad + "/out.png"},
        std::vector<std::string>{"info", bad}}) {
    zeltest::Outcome r = zeltest::Zel(args);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  }
  zeltest::Outcome r = zeltest::Zel({"convert", plain, dir + "/out.png"});
  EXPECT_EQ(r.err.rfind("zelimg: " + plain + ": ", 0), 0u) << r.err;
}

}  // namespace
