// zelimg convert carrying what a picture holds besides its pixels, --strip,
// and zelimg info showing it; the files read by exiftool, pngcheck and
// Pillow where they are installed.
#include <zelimgio/metadata.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg_export.h"
#include "formats/jpeg/jpeg_import.h"
#include "formats/meta/meta_probe.h"
#include "formats/png/png_export.h"
#include "formats/png/png_import.h"
#include "support/test_support.h"
#include "tools/cli_support.h"

namespace {

using zel::meta::Bytes;
using zeltest::Outcome;
using zeltest::Shell;
using zeltest::Zel;

// Appends the high byte first, the order ICC profiles use: Put32(b, 156) adds 0, 0, 0, 156. The
// little-endian EXIF block below needs writers of its own.
void Put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// The Adobe-compatible profile of Debian's icc-profiles-free where it is
// installed, else one made here of `padding` private bytes beside a
// description.
Bytes Profile(std::size_t padding = 0) {
  // Any non-zero `padding` forces the made profile even where the Debian one is installed, since a
  // caller asking for padding needs a known size. Tests therefore compare against Profile()
  // itself, never against a fixed length or description.
  const std::string debian = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
  if (padding == 0 && std::filesystem::exists(debian)) return zeltest::ReadFile(debian);
  // The 128-byte ICC header starts as zeros and gets only its signatures: device class at 12,
  // colour space at 16, connection space at 20 and the file mark "acsp" at 36. The size field at 0
  // has to wait until everything is appended.
  Bytes p(128, 0);
  std::memcpy(&p[12], "mntr", 4);
  std::memcpy(&p[16], "RGB ", 4);
  std::memcpy(&p[20], "XYZ ", 4);
  std::memcpy(&p[36], "acsp", 4);
  // Two tags follow. The table takes 4 bytes for the count and 12 for each entry, so the first
  // tag's data begins at 128 + 4 + 2 * 12 = 156.
  Put32(p, 2);
  const std::string text = "Made RGB";
  p.insert(p.end(), {'d', 'e', 's', 'c'});
  Put32(p, 156);
  // The description's data is a 4-byte type, 4 reserved bytes, a 4-byte length, then the text with
  // its closing zero: 12 + 8 + 1 = 21 bytes. That puts the private tag at 156 + 21 = 177. A change
  // to the text moves both numbers, a further tag moves 156 too.
  Put32(p, std::uint32_t(12 + text.size() + 1));
  p.insert(p.end(), {'z', 'e', 'l', 'p'});
  Put32(p, std::uint32_t(156 + 12 + text.size() + 1));
  Put32(p, std::uint32_t(padding));
  p.insert(p.end(), {'d', 'e', 's', 'c', 0, 0, 0, 0});
  Put32(p, std::uint32_t(text.size() + 1));
  p.insert(p.end(), text.begin(), text.end());
  p.push_back(0);
  // The value changes only once in 4096 bytes, so even a profile of many megabytes deflates to
  // little when it is stored in a PNG.
  for (std::size_t i = 0; i < padding; ++i) p.push_back(std::uint8_t(i / 4096));
  const auto size = std::uint32_t(p.size());
  // Patches the total size into bytes 0 to 3, high byte first. With no padding the made profile is
  // 177 bytes, so they become 0, 0, 0, 177.
  for (int i = 0; i < 4; ++i) p[std::size_t(i)] = std::uint8_t(size >> (24 - 8 * i));
  return p;
}

// Little-endian EXIF: make, model, date, orientation; the pixel sizes.
Bytes Exif(int orientation, std::uint16_t width, std::uint16_t height) {
  // The TIFF header: "II" for little-endian, the mark 42, and the offset 8 of the first directory,
  // which starts right after these eight bytes.
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  const std::string make = "Zelcam", model = "Zel One", date = "2022:03:04 05:06:07";
  // Offsets count from the start of the block. The first directory is a 2-byte count, five 12-byte
  // entries and a 4-byte link, so the strings start at 8 + 2 + 60 + 4 = 74. Adding or removing an
  // entry means changing the 5 here and in the count below.
  const std::uint32_t strings = 8 + 2 + 5 * 12 + 4;
  // The 3 stands for the closing zeros of the three strings: 74 + 6 + 7 + 19 + 3 = 109, where the
  // second directory begins.
  const std::uint32_t sub = strings + std::uint32_t(make.size() + model.size() + date.size() + 3);
  u16(5);
  // A value of up to four bytes sits in the entry itself, a longer one is given by its offset.
  // Writing a 16-bit value through u32 works because little-endian order puts it in the first two
  // of the four bytes.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t v) {
    u16(tag);
    u16(type);
    u32(count);
    u32(v);
  };
  // Entries go in ascending tag order, as TIFF asks, and the counts of strings include the closing
  // zero. Make lands at 74, model at 81 and date at 89, which must match the order in which the
  // loop below appends them.
  entry(0x010F, 2, std::uint32_t(make.size() + 1), strings);
  entry(0x0110, 2, std::uint32_t(model.size() + 1), strings + std::uint32_t(make.size() + 1));
  entry(0x0112, 3, 1, std::uint32_t(orientation));
  entry(0x0132, 2, std::uint32_t(date.size() + 1),
        strings + std::uint32_t(make.size() + model.size() + 2));
  entry(0x8769, 4, 1, sub);
  // A link of zero ends the chain: no further directory follows this one.
  u32(0);
  for (const std::string* s : {&make, &model, &date}) {
    b.insert(b.end(), s->begin(), s->end());
    b.push_back(0);
  }
  // The directory that tag 0x8769 points to, holding the stored pixel width and height. They are
  // separate from the picture's real size, so the tests can tell whether a conversion updates
  // them.
  u16(2);
  entry(0xA002, 3, 1, width);
  entry(0xA003, 3, 1, height);
  u32(0);
  return b;
}

// Compared byte for byte after two conversions, so any rewriting of the packet on the way would
// show.
const std::string kXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt><rdf:li "
    "xml:lang=\"x-default\">Zel title</rdf:li></rdf:Alt></dc:title></rdf:Description></"
    "rdf:RDF></x:xmpmeta>";

using Fill = std::function<void(IZelImageMetadataSink*)>;

// A 12 x 8 JPEG (or PNG) with the metadata `fill` sets.
void Write(HRESULT (*create)(IUnknown*, REFIID, void**), const std::string& path,
           const Fill& fill) {
  // The gtest ASSERT macros return from the function they stand in, hence the void result. A
  // failure here marks the test as failed but lets its body run on.
  ComPtr<IZelImageExport> e;
  ASSERT_EQ(create(nullptr, IidOf<IZelImageExport>(), e.put_void()), S_OK);
  // Metadata is handed over before InitExport and the pixels. An empty `fill` gives a file with
  // nothing set, which the strip and damage tests start from.
  if (fill) fill(e.try_query<IZelImageMetadataSink>().get());
  ASSERT_EQ(e->InitExport(path.c_str()), S_OK);
  Bytes pixels(12 * 8 * 4);
  // Bytes step by 5 and wrap at 256, so neighbouring pixels differ and a turned or shifted picture
  // would not look like the original.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i * 5);
  ASSERT_EQ(e->StartWriting(pixels.data(), 12, 8), S_OK);
  ULONG res = 0;
  std::int32_t state = 0;
  // Writing goes on after StartWriting returns, so the wait has to come before `pixels` goes out
  // of scope. The state, not the wait, tells whether the file was finished.
  e->WaitWriting(INFINITE, &res);
  e->GetExportState(&state, nullptr, nullptr);
  ASSERT_EQ(state, stateDone);
}

// Sets one of each kind of metadata the tests follow. Orientation 6 asks for a quarter turn, so
// the stored 12 x 8 picture is 8 x 12 when upright, and a conversion that turns it has to correct
// three EXIF values.
void Photo(IZelImageMetadataSink* s) {
  const Bytes icc = Profile(), exif = Exif(6, 12, 8);
  ASSERT_EQ(s->SetBlock(metaIccProfile, icc.data(), std::uint32_t(icc.size())), S_OK);
  ASSERT_EQ(s->SetBlock(metaExif, exif.data(), std::uint32_t(exif.size())), S_OK);
  ASSERT_EQ(
      s->SetBlock(metaXmp, reinterpret_cast<const BYTE*>(kXmp.data()), std::uint32_t(kXmp.size())),
      S_OK);
  ASSERT_EQ(s->SetResolution(300, 300, resolutionPerInch), S_OK);
  std::string comment = "shot by zel";
  ZelMetaText t{const_cast<char*>("Comment"),
                comment.data(),
                std::uint32_t(comment.size()),
                nullptr,
                nullptr,
                textComment};
  ASSERT_EQ(s->AddText(&t), S_OK);
}

// What the JPEG importer finds in `path`.
zel::meta::Metadata Read(HRESULT (*create)(IUnknown*, REFIID, void**), const std::string& path) {
  ComPtr<IZelImageImport> i;
  create(nullptr, IidOf<IZelImageImport>(), i.put_void());
  EXPECT_EQ(i->InitImport(path.c_str()), S_OK);
  auto m = i.try_query<IZelImageMetadata>();
  zel::meta::Metadata out;
  // Pairs each block kind with the member it fills. A block the importer does not return leaves
  // its member empty, which is how the oversized profile is later seen to be missing.
  for (auto [block, to] : {std::pair{metaIccProfile, &out.icc}, std::pair{metaExif, &out.exif},
                           std::pair{metaXmp, &out.xmp}}) {
    BYTE* data = nullptr;
    std::uint32_t size = 0;
    if (m->GetBlock(block, &data, &size) == S_OK) to->assign(data, data + size);
    // Runs whether or not GetBlock succeeded: `data` starts as null, and CoTaskMemFree does
    // nothing with a null pointer.
    CoTaskMemFree(data);
  }
  m->GetResolution(&out.resolution.x, &out.resolution.y, &out.resolution.unit);
  std::uint32_t count = 0;
  m->GetTextCount(&count);
  for (std::uint32_t k = 0; k < count; ++k) {
    ZelMetaText t{};
    m->GetText(k, &t);
    // The value is taken by its length rather than up to a zero byte, and has to be copied before
    // ZelFreeMetaText releases the text.
    out.texts.push_back({t.key, std::string(t.value, t.valueLength), t.language, "", t.kind});
    ZelFreeMetaText(&t);
  }
  return out;
}

// `command -v` exits with 0 only when the shell finds the tool. Checks that depend on a tool which
// is not installed are passed over, not failed.
bool Have(const std::string& tool) { return Shell("command -v " + tool).status == 0; }

TEST(MetadataCli, JpegToPngToJpegKeepsItAndTheTurnIsTold) {
  const std::string dir = zeltest::EmptyFolder("meta_cli");
  const std::string src = dir + "/src.jpg", png = dir + "/mid.png", back = dir + "/back.jpg";
  Write(zel::CreateJpegExport, src, Photo);
  // Neither conversion gets an option, so the turn asked for by orientation 6 is made by default
  // on the way to the PNG. The second step must then leave the upright picture alone.
  ASSERT_EQ(Zel({"convert", src, png}).status, 0);
  ASSERT_EQ(Zel({"convert", png, back}).status, 0);
  const Bytes icc = Profile();
  using Create = HRESULT (*)(IUnknown*, REFIID, void**);
  // Both results go through the same checks, so a loss in the first step shows at the PNG and one
  // in the second only at the JPEG.
  for (const auto& [create, file] : {std::pair<Create, std::string>{zel::CreatePngImport, png},
                                     std::pair<Create, std::string>{zel::CreateJpegImport, back}}) {
    const zel::meta::Metadata m = Read(create, file);
    EXPECT_EQ(m.icc, icc) << file;
    const zel::meta::ExifFacts f = zel::meta::ReadExif(m.exif.data(), m.exif.size());
    EXPECT_EQ(f.make, "Zelcam") << file;
    EXPECT_EQ(f.model, "Zel One") << file;
    EXPECT_EQ(f.date, "2022:03:04 05:06:07") << file;
    // Turned a quarter: upright now, and its sides are the output's.
    EXPECT_EQ(f.orientation, 1) << file;
    // Width and height have changed places from the 12 x 8 given to Exif().
    EXPECT_EQ(f.pixelWidth, 8) << file;
    EXPECT_EQ(f.pixelHeight, 12) << file;
    EXPECT_EQ(std::string(m.xmp.begin(), m.xmp.end()), kXmp) << file;
    // PNG counts pixels per metre in whole numbers: 300 / 0.0254 = 11811.02, stored as 11811.
    // Going back, 11811 * 0.0254 = 299.9994, which the tolerance accepts as 300.
    EXPECT_NEAR(m.resolution.x, file == png ? 11811 : 300, 0.5) << file;
    ASSERT_EQ(m.texts.size(), 1u) << file;
    EXPECT_EQ(m.texts[0].value, "shot by zel") << file;
  }

  // The source is untouched, so info still reports orientation 6 and dots per inch here, unlike
  // the converted PNG below.
  Outcome info = Zel({"info", src});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("EXIF: "), std::string::npos) << info.out;
  EXPECT_NE(
      info.out.find("make \"Zelcam\", model \"Zel One\", date 2022:03:04 05:06:07, orientation 6"),
      std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("resolution: 300 x 300 dots per inch"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("colour profile: "), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("XMP: "), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("text \"Comment\" (comment): shot by zel"), std::string::npos)
      << info.out;
  // Python parses the output, so invalid JSON or a missing key leaves `out` empty and the
  // traceback in `err`. The PNG gives orientation 1, metres and a tEXt chunk where the JPEG gave
  // 6, inches and a comment.
  Outcome json = Shell(zeltest::ZelCommand({"info", "--json", png}) +
                       " | /usr/bin/python3 -c 'import json,sys; o=json.load(sys.stdin); "
                       "print(o[\"exif\"][\"make\"], o[\"exif\"][\"orientation\"], "
                       "o[\"resolution\"][\"unit\"], o[\"xmp\"], o[\"texts\"][0][\"kind\"], "
                       "o[\"profile\"][\"size\"])'");
  EXPECT_EQ(json.out, "Zelcam 1 metre True tEXt " + std::to_string(icc.size()) + "\n") << json.err;
}

TEST(MetadataCli, StripWritesThePixelsAloneAsBefore) {
  const std::string dir = zeltest::EmptyFolder("meta_strip");
  // The same scan with and without metadata: the stripped outputs of the
  // one are the plain outputs of the other.
  Write(zel::CreateJpegExport, dir + "/plain.jpg", {});
  Write(zel::CreateJpegExport, dir + "/meta.jpg", [](IZelImageMetadataSink* s) {
    // Orientation 1 means no turn, so both scans yield the same pixels and the outputs can be
    // compared byte for byte.
    const Bytes icc = Profile(), exif = Exif(1, 12, 8);
    s->SetBlock(metaIccProfile, icc.data(), std::uint32_t(icc.size()));
    s->SetBlock(metaExif, exif.data(), std::uint32_t(exif.size()));
    s->SetResolution(72, 72, resolutionPerInch);
  });
  for (const char* ext : {".png", ".jpg", ".bmp", ".tga"}) {
    Outcome plain = Zel({"convert", dir + "/plain.jpg", dir + "/from_plain" + ext});
    ASSERT_EQ(plain.status, 0) << plain.err;
    Outcome strip = Zel({"convert", "--strip", dir + "/meta.jpg", dir + "/strip" + ext});
    ASSERT_EQ(strip.status, 0) << strip.err;
    EXPECT_EQ(zeltest::ReadFile(dir + "/from_plain" + ext), zeltest::ReadFile(dir + "/strip" + ext))
        << ext;
  }
  Outcome help = Zel({"convert", "--help"});
  EXPECT_NE(help.out.find("--strip"), std::string::npos);
}

TEST(MetadataCli, DamagedOrTooLargeIsOneLineAndThePictureConverts) {
  const std::string dir = zeltest::EmptyFolder("meta_damage");
  // A JPEG whose EXIF segment holds no TIFF structure.
  Write(zel::CreateJpegExport, dir + "/plain.jpg", {});
  Bytes file = zeltest::ReadFile(dir + "/plain.jpg");
  // An APP1 segment whose length 14 counts itself (2), "Exif" with two zeros (6) and six bytes of
  // data. A TIFF header needs eight, so the directory offset is cut short.
  Bytes segment = {0xFF, 0xE1, 0, 14, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 9, 9};
  // Two bytes in is right after the start-of-image marker, which has to stay first in the file.
  file.insert(file.begin() + 2, segment.begin(), segment.end());
  zeltest::WriteFile(dir + "/bad.jpg", file);
  Outcome bad = Zel({"convert", dir + "/bad.jpg", dir + "/bad.png"});
  EXPECT_EQ(bad.status, 0);
  // The whole of stderr is compared, so a second warning or a changed wording fails the test. The
  // exit status stays 0 because the picture itself is converted.
  EXPECT_EQ(bad.err, "zelimg: " + dir + "/bad.jpg: damaged metadata left out: the EXIF block\n");

  // A profile past what 255 APP2 segments hold: left out of the JPEG, said once.
  const Bytes huge = Profile(std::size_t(17) << 20);
  Write(zel::CreatePngExport, dir + "/huge.png", [&](IZelImageMetadataSink* s) {
    ASSERT_EQ(s->SetBlock(metaIccProfile, huge.data(), std::uint32_t(huge.size())), S_OK);
  });
  Outcome large = Zel({"convert", dir + "/huge.png", dir + "/huge.jpg"});
  EXPECT_EQ(large.status, 0);
  EXPECT_EQ(large.err, "zelimg: " + dir +
                           "/huge.png: the colour profile is too large for a JPEG file and left "
                           "out\n");
  // The warning alone would not prove it: the file is read back to see that no cut-off profile was
  // written.
  EXPECT_TRUE(Read(zel::CreateJpegImport, dir + "/huge.jpg").icc.empty());
}

// What other tools read in zelimg's files: the same as in the source.
TEST(MetadataCli, OtherToolsReadTheSameMetadata) {
  const std::string dir = zeltest::EmptyFolder("meta_tools");
  Write(zel::CreateJpegExport, dir + "/src.jpg", Photo);
  // Without the turn the PNG keeps orientation 6, so the values can be compared with the source's
  // directly. The next conversion has no such option, yet the checks below expect 6 in its JPEG
  // too.
  ASSERT_EQ(Zel({"convert", "--no-auto-orient", dir + "/src.jpg", dir + "/out.png"}).status, 0);
  ASSERT_EQ(Zel({"convert", dir + "/out.png", dir + "/out.jpg"}).status, 0);
  if (Have("exiftool")) {
    // -s3 prints bare values, one to a line, and the # asks for the orientation as a number. The
    // profile's description is compared between files only, as it depends on which profile
    // Profile() found.
    const std::string tags = " -s3 -Make -Model -Orientation# -Title -ProfileDescription ";
    Outcome source = Shell("exiftool" + tags + zeltest::Quoted(dir + "/src.jpg"));
    for (const char* out : {"/out.png", "/out.jpg"}) {
      Outcome o = Shell("exiftool" + tags + zeltest::Quoted(dir + out));
      EXPECT_EQ(o.out, source.out) << out;
    }
    EXPECT_NE(source.out.find("Zelcam\nZel One\n6\nZel title\n"), std::string::npos) << source.out;
  }
  if (Have("pngcheck")) {
    Outcome check = Shell("pngcheck -v " + zeltest::Quoted(dir + "/out.png"));
    EXPECT_EQ(check.status, 0) << check.out;
    // One chunk for each kind of metadata Photo() sets: the profile, the resolution, the EXIF
    // block, the XMP packet as iTXt and the comment as tEXt.
    for (const char* chunk : {"iCCP", "pHYs", "eXIf", "iTXt", "tEXt"})
      EXPECT_NE(check.out.find(std::string("chunk ") + chunk), std::string::npos) << check.out;
  }
  if (Shell("/usr/bin/python3 -c 'import PIL'").status == 0) {
    // Prints one line for each file. The resolution is rounded because the PNG's whole pixels per
    // metre come back as slightly less than 300.
    const std::string script =
        "import sys\nfrom PIL import Image\n"
        "for f in sys.argv[1:]:\n"
        "    im = Image.open(f)\n"
        "    e = im.getexif()\n"
        "    print(len(im.info.get('icc_profile', b'')), [round(v) for v in im.info['dpi']], "
        "e.get(0x010F), e.get(0x0112))\n";
    zeltest::WriteFile(dir + "/read.py", Bytes(script.begin(), script.end()));
    Outcome o = Shell("/usr/bin/python3 " + zeltest::Quoted(dir + "/read.py") + " " +
                      zeltest::Quoted(dir + "/src.jpg") + " " + zeltest::Quoted(dir + "/out.png") +
                      " " + zeltest::Quoted(dir + "/out.jpg"));
    const std::string line = std::to_string(Profile().size()) + " [300, 300] Zelcam 6\n";
    EXPECT_EQ(o.out, line + line + line) << o.err;
  }
}

}  // namespace
