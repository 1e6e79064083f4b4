// zelimg info beyond the size: header facts in words and in JSON, files
// whose extension lies, output that cannot be written; help and version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "formats/formats.h"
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

TEST(InfoTest, HeaderFactsInWords) {
  struct Case {
    const char* file;
    const char* line;
  };
  const Case cases[] = {
      {"exif/orient_6.jpg",
       "JPEG, 7 x 4, alpha depth 0, 8-bit YCbCr 4:4:4, quality 95, orientation 6 (shown rotated 90 "
       "clockwise)\n  EXIF: 26 bytes, orientation 6"},
      {"jpeg/cj_grey.jpg", "JPEG, 61 x 27, alpha depth 0, 8-bit grey, quality 85"},
      {"jpeg/cj_arith.jpg",
       "JPEG, 61 x 27, alpha depth 0, 8-bit YCbCr 4:2:0, arithmetic-coded, quality 85"},
      {"png/pngsuite/basi0g16.png", "PNG, 32 x 32, alpha depth 0, 16-bit grey, interlaced"},
      {"png/pngsuite/basn3p08.png", "PNG, 32 x 32, alpha depth 0, 8-bit palette"},
      {"targa/pil_la16_rle.tga", "Targa, 7 x 5, alpha depth 8, 16-bit grey+alpha, run-length"},
      {"targa/pil_rgb24.tga", "Targa, 7 x 5, alpha depth 0, 24-bit RGB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Outcome r = Zel({"info", Data(c.file)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Data(c.file) + ": " + c.line + "\n");
  }
}

// A PNG named .jpg is read as PNG, with one line saying so; a bitmap named
// .png and a JPEG without an extension the same. A Targa has no signature:
// named .png it is refused by the PNG reader.
TEST(InfoTest, SignatureOverridesTheExtension) {
  const std::string dir = EmptyFolder("lying");
  struct Case {
    const char* from;
    const char* as;
    const char* format;
  };
  const Case cases[] = {{"png/pngsuite/basn2c08.png", "photo.jpg", "PNG"},
                        {"bitmap/im_rgb24.bmp", "scan.png", "Windows bitmap"},
                        {"jpeg/cj_420.jpg", "camera", "JPEG"},
                        {"jpeg/cj_444.jpg", "picture.GIF", "JPEG"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as);
    const std::string path = dir + "/" + c.as;
    fs::copy_file(Data(c.from), path, fs::copy_options::overwrite_existing);
    Outcome r = Zel({"info", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "zelimg: " + path + ": is a " + c.format + " file; read as " + c.format + "\n");
    EXPECT_EQ(r.out.rfind(path + ": " + c.format + ", ", 0), 0u) << r.out;
  }
  // Named as what it is: nothing on stderr.
  Outcome plain = Zel({"info", Data("png/pngsuite/basn2c08.png")});
  EXPECT_EQ(plain.err, "");
  const std::string targa = dir + "/targa.png";
  fs::copy_file(Data("targa/pil_rgb24.tga"), targa);
  Outcome r = Zel({"info", targa});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("is a"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot read as PNG"), std::string::npos) << r.err;
}

// Every line is JSON that a strict parser takes, with every field; a name
// that is not UTF-8 comes back byte for byte through surrogateescape.
TEST(InfoTest, JsonIsValidUtf8WithEveryField) {
  const std::string dir = EmptyFolder("json-names");
  const std::string odd = dir + "/bad\xff\xfe name.jpg";
  const std::string accented = dir + "/caf\xc3\xa9.png";
  fs::copy_file(Data("exif/orient_6.jpg"), odd);
  fs::copy_file(Data("png/pngsuite/basi3p08.png"), accented);
  const std::string json = dir + "/info.json";
  Outcome r = Shell(ZelCommand({"info", "--json", odd, accented, Data("targa/pil_rgb24_rle.tga")}) +
                    " >" + Quoted(json));
  ASSERT_EQ(r.status, 0) << r.err;
  const char* script =
      "import json, sys\n"
      "for raw in open(sys.argv[1], 'rb'):\n"
      "    o = json.loads(raw.decode('utf-8', 'strict'))\n"
      "    name = o['file'].encode('utf-8', 'surrogateescape')\n"
      "    print(name.hex(), o['format'], o['bit_depth'], o['colour'], o['interlaced'],\n"
      "          o['progressive'], o['run_length'], o['subsampling'], o['quality'],\n"
      "          o['quality_exact'], o['orientation'], o['alpha_depth'])\n";
  Outcome parsed = Shell("/usr/bin/python3 -c " + Quoted(script) + " " + Quoted(json));
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  auto hex = [](const std::string& s) {
    std::string h;
    for (unsigned char c : s) {
      const char* digits = "0123456789abcdef";
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    return h;
  };
  EXPECT_EQ(parsed.out, hex(odd) + " JPEG 8 YCbCr False False False 4:4:4 95 True 6 0\n" +
                            hex(accented) +
                            " PNG 8 palette True False False None None False None 0\n" +
                            hex(Data("targa/pil_rgb24_rle.tga")) +
                            " Targa 24 RGB False False True None None False None 0\n");
  // The accented name passes as UTF-8, not escaped.
  EXPECT_NE(zeltest::Text(json).find("caf\xc3\xa9.png"), std::string::npos);
}

// Output that cannot be written is a failure with a message, for every command.
TEST(InfoTest, FullOutputFails) {
  for (const std::string& args : {ZelCommand({"info", Data("jpeg/cj_420.jpg")}),
                                  ZelCommand({"info", "--json", Data("jpeg/cj_420.jpg")}),
                                  ZelCommand({"filters"}), ZelCommand({"--help"})}) {
    SCOPED_TRACE(args);
    Outcome r = Shell(args + " >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelimg: cannot write to standard output: No space left on device\n");
  }
}

// --raw alone prints both filter strings, as filters alone lists both sides.
TEST(InfoTest, FiltersRawAloneShowsBothStrings) {
  Outcome import = Zel({"filters", "--import", "--raw"}),
          exportList = Zel({"filters", "--raw", "--export"});
  ASSERT_EQ(import.status, 0) << import.err;
  ASSERT_EQ(exportList.status, 0) << exportList.err;
  for (const Outcome* one : {&import, &exportList}) {
    EXPECT_EQ(std::count(one->out.begin(), one->out.end(), '\n'), 1) << one->out;
    EXPECT_NE(one->out.find("|*.png"), std::string::npos) << one->out;
  }
  EXPECT_NE(import.out, exportList.out);
  Outcome both = Zel({"filters", "--raw"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.err, "");
  EXPECT_EQ(both.out, import.out + exportList.out);

  Outcome listed = Zel({"filters"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("import:\n", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("\nexport:\n"), std::string::npos) << listed.out;
}

TEST(InfoTest, HelpAndVersion) {
  Outcome help = Zel({"help", "convert"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, Zel({"convert", "--help"}).out);
  EXPECT_EQ(Zel({"help", "nonsense"}).status, 2);

  Outcome v = Zel({"--version"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, Zel({"version"}).out);
  EXPECT_EQ(v.out.rfind("zelimg 1.", 0), 0u) << v.out;
  // The module that runs, by its path and version, and the codec libraries it runs with.
  EXPECT_NE(
      v.out.find("\nmodule " + std::string(ZEL_BINARY_DIR) + "/libzelimgio.so, version 1.0.0.1\n"),
      std::string::npos)
      << v.out;
  for (const char* library : {"\nlibjpeg-turbo 2.", "\nlibpng 1.6.", "\nzlib 1.", "\nISA-L 2."})
    EXPECT_NE(v.out.find(library), std::string::npos) << library << "\n" << v.out;
  EXPECT_EQ(Zel({"version", "extra"}).status, 2);
}

// The help texts list the formats from their descriptors: every short name,
// each page's tab title and control ids, in lines that fit a terminal (the
// convert options' lines are laid out by hand).
TEST(InfoTest, HelpTextsNameEveryFormat) {
  const std::string main = Zel({"--help"}).out, convert = Zel({"convert", "--help"}).out;
  const std::string configure = Zel({"configure", "--help"}).out;
  for (const zel::FormatDescriptor* f : zel::kFormats) {
    const std::string name = f->extensions[0] + 1;
    SCOPED_TRACE(name);
    std::string title = f->page.title;
    title.erase(std::remove(title.begin(), title.end(), '&'), title.end());
    const std::size_t line = main.find("  configure [FORMAT]");
    ASSERT_NE(line, std::string::npos) << main;
    EXPECT_LT(main.find(name, line), main.find('\n', line)) << main;
    EXPECT_NE(convert.find(name), std::string::npos) << convert;
    EXPECT_NE(configure.find(name + "|"), std::string::npos) << configure;
    EXPECT_NE(configure.find(title), std::string::npos) << configure;
    const std::string ids = std::string(f->page.controls).substr(0, 20);
    EXPECT_NE(configure.find("\n  " + name + ": " + ids), std::string::npos) << configure;
  }
  for (const std::string* text : {&main, &configure}) {
    std::size_t start = 0;
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
      EXPECT_LE(end - start, 80u) << text->substr(start, end - start);
  }
}

}  // namespace

namespace {

// Every option a command's help names is in the man page too.
TEST(InfoTest, ManPageCoversEveryOption) {
  const std::string page = zeltest::Text(zeltest::DataPath("../../docs/zelimg.1"));
  // The man page escapes its hyphens: "\-\-no\-clobber".
  std::string plain;
  for (std::size_t i = 0; i < page.size(); ++i)
    if (!(page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-')) plain += page[i];
  for (const char* command : {"info", "convert", "filters", "configure", "register", "version"}) {
    const std::string help = Zel({command, "--help"}).out;
    for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
      std::size_t end = at + 2;
      while (end < help.size() &&
             (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
        ++end;
      const std::string option = help.substr(at, end - at);
      if (option.size() <= 2) continue;
      EXPECT_NE(plain.find(option), std::string::npos) << command << " " << option;
    }
  }
}

}  // namespace
