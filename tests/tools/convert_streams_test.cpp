// zelimg convert as people use a converter: usage errors in one line, files
// whose extension lies, pipes both ways, warnings of damaged JPEG data, EXIF
// orientation as Pillow's ImageOps.exif_transpose shows it, empty pictures
// and stored settings out of range said in words, bars that honour TERM=dumb.
#include <gtest/gtest.h>
#include <zelimgio/storage.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/png/png_export.h"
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

// A Targa as zelimg writes it by default (32-bit, uncompressed) as RGB rows
// from the top, with its sides.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  bool operator==(const Picture&) const = default;
};

Picture ReadTarga(const std::string& path) {
  auto b = zeltest::ReadFile(path);
  Picture p;
  if (b.size() < 18 || b[2] != 2 || b[16] != 32) return p;
  p.width = b[12] | b[13] << 8;
  p.height = b[14] | b[15] << 8;
  const bool top = b[17] & 0x20;
  const std::size_t start = 18 + b[0];
  if (b.size() < start + std::size_t(p.width) * p.height * 4) return {};
  for (int y = 0; y < p.height; ++y) {
    const int row = top ? y : p.height - 1 - y;
    for (int x = 0; x < p.width; ++x) {
      const std::uint8_t* px = &b[start + (std::size_t(row) * p.width + x) * 4];
      p.rgb.insert(p.rgb.end(), {px[2], px[1], px[0]});
    }
  }
  return p;
}

TEST(ConvertStreams, UsageErrorsAreOneLineAndAHint) {
  const std::string dir = EmptyFolder("usage-line");
  const std::string in = Data("jpeg/cj_420.jpg");
  struct Case {
    std::vector<std::string> args;
    const char* words;
  };
  const Case cases[] = {
      {{in, dir + "/b.png", "-q", "90"}, "unknown option '-q'"},
      {{}, "no IN given: name IN and OUT, or IN... with --to"},
      {{in}, "OUT is missing: name IN and OUT, or give --to FORMAT"},
      {{in, dir + "/b.png", dir + "/c.png"},
       "3 names without --to: name IN and OUT, or give --to FORMAT for many inputs"},
      {{in, dir + "/b.png", "--jobs"}, "--jobs needs N"},
      {{in, dir + "/b.png", "-j0"}, "--jobs needs a number of workers from 1 to 1024"},
      {{in, dir + "/b.png", "--no-auto-orient=1"}, "--no-auto-orient takes no value"},
      {{in, dir + "/b.xyz"}, "" /* set below */},
      {{"-", dir + "/b.png"},
       "the first bytes of standard input name no format (bmp, jpg or png have a signature, Targa "
       "has none): give --from FORMAT (tga, bmp, jpg, png)"},
      {{in, "-"}, "writing standard output needs --to FORMAT (tga, bmp, jpg, png)"},
      {{"-", "-", "--from", "gif", "--to", "png"},
       "--from gif: not a format zelimg reads (tga, bmp, jpg, png)"},
      {{in, "-", dir + "/c.png", "--to", "png"},
       "'-' stands for standard input only as the one IN of 'zelimg convert - OUT'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string words = *c.words ? c.words
                                 : dir +
                                       "/b.xyz: cannot write this format; formats written: "
                                       ".tga, .bmp, .dib, .jpg, .png";
    SCOPED_TRACE(words);
    Outcome r = Zel(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zelimg convert: " + words + "\nRun 'zelimg convert --help'.\n");
  }
  EXPECT_TRUE(fs::is_empty(dir));
}

// A PNG named .jpg is read as PNG (one line says so) and converts.
TEST(ConvertStreams, SignatureChoosesTheReader) {
  const std::string dir = EmptyFolder("convert-lying");
  const std::string photo = dir + "/photo.jpg";
  fs::copy_file(Data("png/pngsuite/basn2c08.png"), photo);
  Outcome r = Zel({"convert", photo, dir + "/out.tga"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "zelimg: " + photo + ": is a PNG file; read as PNG\n");
  ASSERT_EQ(Zel({"convert", Data("png/pngsuite/basn2c08.png"), dir + "/direct.tga"}).status, 0);
  EXPECT_EQ(ReadTarga(dir + "/out.tga"), ReadTarga(dir + "/direct.tga"));
  EXPECT_GT(ReadTarga(dir + "/out.tga").width, 0);
}

// "-" reads standard input and writes standard output, silently, with the
// same pixels as named files give.
TEST(ConvertStreams, PipesBothWays) {
  const std::string dir = EmptyFolder("pipes");
  const std::string png = Data("png/pngsuite/basn2c08.png");
  ASSERT_EQ(Zel({"convert", png, dir + "/named.tga"}).status, 0);
  const Picture expected = ReadTarga(dir + "/named.tga");
  ASSERT_GT(expected.width, 0);

  Outcome in = Shell("cat " + Quoted(png) + " | " +
                     ZelCommand({"convert", "-", dir + "/from-pipe.tga", "--from", "png"}));
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.err, "");
  EXPECT_EQ(ReadTarga(dir + "/from-pipe.tga"), expected);

  Outcome out = Shell(ZelCommand({"convert", png, "-", "--to", "tga"}) + " | cat >" +
                      Quoted(dir + "/to-pipe.tga"));
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(ReadTarga(dir + "/to-pipe.tga"), expected);

  Outcome both = Shell("cat " + Quoted(png) + " | " +
                       ZelCommand({"convert", "-", "-", "--from=png", "--to=tga"}) + " | cat >" +
                       Quoted(dir + "/through.tga"));
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(ReadTarga(dir + "/through.tga"), expected);
  // Nothing was left in the folder or beside the pipes but what was asked for.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"from-pipe.tga", "named.tga", "through.tga", "to-pipe.tga"}));

  // info reads a pipe too; a Targa file has no signature, so --from names it.
  Outcome infoPipe = Shell("cat " + Quoted(dir + "/named.tga") + " | " +
                           ZelCommand({"info", "--from", "tga", "-"}));
  EXPECT_EQ(infoPipe.status, 0) << infoPipe.err;
  EXPECT_EQ(infoPipe.out.rfind("standard input: Targa, ", 0), 0u) << infoPipe.out;

  // Where the spool cannot be made, the folder is named.
  Outcome noTemp = Shell("cat " + Quoted(png) + " | TMPDIR=" + Quoted(dir + "/missing") + " " +
                         ZelCommand({"convert", "-", dir + "/x.tga", "--from", "png"}));
  EXPECT_EQ(noTemp.status, 1);
  EXPECT_EQ(noTemp.err, "zelimg: standard input: cannot make a temporary file to hold it in " +
                            dir + "/missing: No such file or directory\n");
  // A failure names the stream.
  Outcome bad =
      Shell("echo nonsense | " + ZelCommand({"convert", "-", dir + "/x.tga", "--from", "png"}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("zelimg: standard input: cannot read as PNG: ", 0), 0u) << bad.err;
}

// Damaged JPEG data decodes as the library does it, with one warning line.
TEST(ConvertStreams, JpegWarningsAreOneLine) {
  const std::string dir = EmptyFolder("jpeg-warnings");
  struct Case {
    const char* file;
    const char* words;
  };
  const Case cases[] = {
      {"jpeg/truncated.jpg", "the data ends early; the rest of the picture is grey"},
      {"jpeg/truncated_prog.jpg", "the data ends early; the rest of the picture is grey"},
      {"jpeg/corrupt_restart.jpg", "the data is corrupt; parts of the picture may be wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Outcome r = Zel({"convert", Data(c.file), dir + "/out.tga"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "zelimg: " + Data(c.file) + ": " + c.words + "\n");
    EXPECT_GT(ReadTarga(dir + "/out.tga").width, 0);
  }
  Outcome whole = Zel({"convert", Data("jpeg/cj_420.jpg"), dir + "/out.tga"});
  EXPECT_EQ(whole.err, "");
}

// Every orientation as Pillow's ImageOps.exif_transpose shows it (the
// fixtures' .rgb files, see tests/data/exif/make_fixtures.py);
// --no-auto-orient keeps the stored raster.
TEST(ConvertStreams, ExifOrientationAsPillowShowsIt) {
  const std::string dir = EmptyFolder("orientation");
  std::ifstream list(Data("exif/expected.txt"));
  std::string name;
  int width = 0, height = 0, count = 0;
  const auto stored = zeltest::ReadFile(Data("exif/orient_1.rgb"));
  while (list >> name >> width >> height) {
    SCOPED_TRACE(name);
    ++count;
    Picture expected{width, height,
                     zeltest::ReadFile(Data("exif/" + name.substr(0, name.size() - 4) + ".rgb"))};
    Outcome r = Zel({"convert", Data("exif/" + name), dir + "/out.tga"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadTarga(dir + "/out.tga"), expected);
    r = Zel({"convert", Data("exif/" + name), dir + "/kept.tga", "--no-auto-orient"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadTarga(dir + "/kept.tga"), (Picture{7, 4, stored}));
  }
  EXPECT_EQ(count, 10);
  // Through a batch of several jobs too.
  std::vector<std::string> args{"convert", "--to", "tga", "--out-dir", dir + "/batch", "-j", "4"};
  for (int o = 1; o <= 8; ++o) args.push_back(Data("exif/orient_" + std::to_string(o) + ".jpg"));
  ASSERT_EQ(Zel(args).status, 0);
  for (int o = 1; o <= 8; ++o) {
    const std::string base = "orient_" + std::to_string(o);
    const bool turned = o >= 5;
    EXPECT_EQ(
        ReadTarga(dir + "/batch/" + base + ".tga"),
        (Picture{turned ? 4 : 7, turned ? 7 : 4, zeltest::ReadFile(Data("exif/" + base + ".rgb"))}))
        << base;
  }
}

// A 0 x 0 picture cannot become a JPEG or PNG file: said so, nothing written.
TEST(ConvertStreams, EmptyPictureInWords) {
  const std::string dir = EmptyFolder("empty-picture");
  const std::string empty = dir + "/empty.tga";
  std::vector<std::uint8_t> header(18, 0);
  header[2] = 2;
  header[16] = 32;
  header[17] = 8;
  zeltest::WriteFile(empty, header);
  for (const char* ext : {"jpg", "png"}) {
    SCOPED_TRACE(ext);
    Outcome r = Zel({"convert", empty, dir + "/out." + ext});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelimg: " + empty + ": the picture is 0 x 0 pixels, and a " +
                         (ext[0] == 'j' ? "JPEG" : "PNG") + " file cannot hold an empty picture\n");
    EXPECT_FALSE(fs::exists(dir + "/out." + ext));
  }
}

// A stored PNG level out of range (the setters hold values to their range,
// a record written elsewhere need not) is named before anything is written.
TEST(ConvertStreams, StoredPngLevelOutOfRange) {
  const std::string dir = EmptyFolder("png-level");
  // The record as the exporter saves it, with its level field patched.
  auto record = [](LONG level) {
    ComPtr<IUnknown> exporter;
    EXPECT_EQ(zel::CreatePngExport(nullptr, IidOf<IUnknown>(), exporter.put_void()), S_OK);
    ComPtr<IPngExportCtrl> ctrl;
    ComPtr<IPersistStream> persist;
    exporter.query(ctrl);
    exporter.query(persist);
    ctrl->put_Compression(level);
    ComPtr<IStream> stream;
    ZelCreateMemoryStream(nullptr, 0, stream.put());
    persist->Save(stream.get(), 1);
    std::vector<std::uint8_t> bytes(256);
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    stream->Read(bytes.data(), ULONG(bytes.size()), &got);
    bytes.resize(got);
    return bytes;
  };
  auto three = record(3), seven = record(7);
  ASSERT_EQ(three.size(), seven.size());
  std::size_t at = 0;
  while (at < three.size() && three[at] == seven[at]) ++at;
  ASSERT_LT(at, three.size());
  three[at] = 12;
  const std::string settings = dir + "/settings.stg";
  {
    ComPtr<IStorage> storage;
    ASSERT_EQ(ZelCreateFileStorage(settings.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                   storage.put()),
              S_OK);
    char text[39];
    ZelGuidToText(CLSID_PngExport, text);
    OLECHAR name[31];
    for (int i = 0; i < 30; ++i) name[i] = OLECHAR(text[i + 1]);
    name[30] = 0;
    ComPtr<IStream> stream;
    ASSERT_EQ(storage->CreateStream(name, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                    stream.put()),
              S_OK);
    ULONG written = 0;
    stream->Write(three.data(), ULONG(three.size()), &written);
    ASSERT_EQ(storage->Commit(0), S_OK);
  }
  Outcome r =
      Zel({"convert", Data("targa/pil_rgb24.tga"), dir + "/out.png", "--settings", settings});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelimg: " + settings +
                       ": the stored PNG compression level 12 is outside 0 to 9; set another "
                       "with 'zelimg configure png' or --set compression=N\n");
  EXPECT_FALSE(fs::exists(dir + "/out.png"));
  // --set puts a level in range on top: it converts.
  r = Zel({"convert", Data("targa/pil_rgb24.tga"), dir + "/out.png", "--settings", settings,
           "--set", "compression=9"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Bars on a terminal use cursor codes; TERM=dumb, and a terminal the
// terminfo database does not know, get none.
TEST(ConvertStreams, ProgressHonoursDumbTerminals) {
  const std::string dir = EmptyFolder("dumb-terminal");
  // The batch under a pseudo-terminal; prints how many escape bytes it wrote.
  const std::string script =
      "import os, pty, sys\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.environ['TERM'] = sys.argv[1]\n"
      "    os.execv(sys.argv[2], sys.argv[2:])\n"
      "out = b''\n"
      "while True:\n"
      "    try:\n"
      "        chunk = os.read(fd, 4096)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not chunk:\n"
      "        break\n"
      "    out += chunk\n"
      "_, status = os.waitpid(pid, 0)\n"
      "print(os.waitstatus_to_exitcode(status), out.count(b'\\x1b'))\n";
  std::vector<std::string> args{"convert", "--to", "tga", "--out-dir", dir, "-j", "2"};
  for (const char* f : {"jpeg/cj_420.jpg", "jpeg/cj_444.jpg", "png/pngsuite/basn2c08.png"})
    args.push_back(Data(f));
  std::string command = "/usr/bin/python3 -c " + Quoted(script);
  auto run = [&](const std::string& term) {
    std::string line =
        command + " " + Quoted(term) + " " + Quoted(std::string(ZEL_BINARY_DIR) + "/zelimg");
    for (const auto& a : args) line += " " + Quoted(a);
    return Shell(line);
  };
  // dumb cannot move the cursor; the other is in no terminfo database.
  for (const char* term : {"dumb", "no-such-terminal", ""}) {
    SCOPED_TRACE(term);
    Outcome plain = run(term);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "0 0\n");
  }
  Outcome xterm = run("xterm");
  ASSERT_EQ(xterm.status, 0) << xterm.err;
  EXPECT_NE(xterm.out, "0 0\n");  // the bars were drawn there
  EXPECT_EQ(xterm.out.rfind("0 ", 0), 0u) << xterm.out;
}

}  // namespace
