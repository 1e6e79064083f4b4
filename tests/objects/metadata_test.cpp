// Metadata through the importers and exporters: the blocks' checks and the
// EXIF edits, each format's writing and reading back (checked with libjpeg
// and libpng directly too), carrying from one format to another, damaged
// metadata that never costs the picture, and the sink's rules.
#include <zelimgio/metadata.h>
#include <zelimgio/warnings.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formats/bitmap/bitmap_export.h"
#include "formats/bitmap/bitmap_import.h"
#include "formats/jpeg/jpeg_export.h"
#include "formats/jpeg/jpeg_import.h"
#include "formats/meta/meta_probe.h"
#include "formats/png/png_export.h"
#include "formats/png/png_import.h"
#include "support/test_support.h"

namespace zel {
namespace {

using meta::Bytes;

// Appends the high byte first, the order that ICC profiles, PNG chunks, JPEG lengths and an "MM"
// EXIF block use: 300 goes in as 00 00 01 2C. The bitmap builder further down needs the opposite
// order and has its own helper.
void Put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

// A version 2 profile of `space` with a description and `padding` bytes of
// a private tag, so that its size can be chosen.
Bytes Profile(const char* space, const std::string& description, std::size_t padding = 0) {
  // The description tag is built first because its padded size is needed for the tag table, which
  // comes before it in the profile. The count written next includes the closing NUL, hence the +
  // 1.
  Bytes desc = {'d', 'e', 's', 'c', 0, 0, 0, 0};
  Put32(desc, std::uint32_t(description.size() + 1));
  desc.insert(desc.end(), description.begin(), description.end());
  desc.push_back(0);
  desc.resize(desc.size() + 79, 0);  // the Unicode and ScriptCode fields, empty
  while (desc.size() % 4) desc.push_back(0);
  const std::uint32_t tags = padding ? 2 : 1;
  // The first tag's data starts after the 128-byte header, the 4-byte tag count and 12 bytes for
  // each table entry: 144 with one tag, 156 with two. A further tag must be counted in `tags`, or
  // the offsets point into the table.
  const std::uint32_t descAt = 132 + 12 * tags;
  Bytes p(128, 0);
  // The header fields are poked in at fixed offsets. The "acsp" signature at 36 is one that the
  // refusal test damages on purpose, and `space` must supply four characters, padded with a blank
  // as in "RGB ".
  std::memcpy(&p[4], "zelm", 4);
  p[8] = 2;
  p[9] = 0x10;
  std::memcpy(&p[12], "mntr", 4);
  std::memcpy(&p[16], space, 4);
  std::memcpy(&p[20], "XYZ ", 4);
  std::memcpy(&p[36], "acsp", 4);
  // The D50 illuminant, as every profile states it.
  const std::uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::memcpy(&p[68], d50, 12);
  Put32(p, tags);
  p.insert(p.end(), {'d', 'e', 's', 'c'});
  Put32(p, descAt);
  Put32(p, std::uint32_t(desc.size()));
  if (padding) {
    p.insert(p.end(), {'z', 'e', 'l', 'p'});
    // The private tag's data follows the description directly, so its offset is the description's
    // offset plus the description's size after padding to a multiple of 4.
    Put32(p, descAt + std::uint32_t(desc.size()));
    Put32(p, std::uint32_t(padding));
  }
  p.insert(p.end(), desc.begin(), desc.end());
  for (std::size_t i = 0; i < padding; ++i) p.push_back(std::uint8_t(i * 7));
  // The total size belongs in the first four bytes but is known only now, so it is filled in last,
  // high byte first. "Zel RGB" without padding gives 144 + 100 = 244 bytes, so only p[3] is
  // nonzero.
  const auto size = std::uint32_t(p.size());
  for (int i = 0; i < 4; ++i) p[std::size_t(i)] = std::uint8_t(size >> (24 - 8 * i));
  return p;
}

// A big-endian EXIF block: make, model, date, orientation, and in its EXIF
// directory the pixel sizes (x a SHORT, y a LONG).
Bytes Exif(int orientation, std::uint32_t width, std::uint32_t height) {
  const std::string make = "Zelcam", model = "Model One", date = "2021:02:03 04:05:06";
  // "MM" declares big-endian order and 42 is the TIFF magic number. The offset that follows says
  // the first directory starts at 8, right behind this header; offsets in the block count from its
  // first byte.
  Bytes b = {'M', 'M', 0, 42};
  Put32(b, 8);
  // IFD0: 5 entries, then the next-directory offset; strings after it.
  const std::uint32_t ifd0Size = 2 + 5 * 12 + 4;
  // The strings start behind the header and the directory: 8 + 66 = 74. Each length includes its
  // NUL, so make is at 74, model at 81, date at 91 and the EXIF directory at 111. These offsets
  // must follow the order in which the strings are appended below.
  std::uint32_t data = 8 + ifd0Size;
  const std::uint32_t makeAt = data, modelAt = makeAt + std::uint32_t(make.size() + 1),
                      dateAt = modelAt + std::uint32_t(model.size() + 1),
                      subAt = dateAt + std::uint32_t(date.size() + 1);
  Put16(b, 5);
  // Writes one 12-byte directory entry. A SHORT sits in the first two bytes of the four-byte value
  // field when the order is big-endian, so it is followed by two zero bytes; writing it as a
  // 32-bit number would make it read as 0.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t v,
                   bool shortValue = false) {
    Put16(b, tag);
    Put16(b, type);
    Put32(b, count);
    if (shortValue) {
      Put16(b, std::uint16_t(v));
      Put16(b, 0);
    } else {
      Put32(b, v);
    }
  };
  // The entries go in ascending tag order, as TIFF requires, and their number must match the 5
  // written above and the 5 in ifd0Size, or the string offsets shift.
  entry(0x010F, 2, std::uint32_t(make.size() + 1), makeAt);
  entry(0x0110, 2, std::uint32_t(model.size() + 1), modelAt);
  entry(0x0112, 3, 1, std::uint32_t(orientation), true);
  entry(0x0132, 2, std::uint32_t(date.size() + 1), dateAt);
  entry(0x8769, 4, 1, subAt);
  Put32(b, 0);
  for (const std::string* s : {&make, &model, &date}) {
    b.insert(b.end(), s->begin(), s->end());
    b.push_back(0);
  }
  // The EXIF directory lands at subAt, 111, because the three strings take 7 + 10 + 20 bytes from
  // 74 on.
  Put16(b, 2);
  // The width is cut to 16 bits here, so callers must pass at most 65535. The height is stored as
  // a LONG and has no such limit.
  entry(0xA002, 3, 1, width, true);
  entry(0xA003, 4, 1, height);
  Put32(b, 0);
  return b;
}

// Every fourth byte, the alpha, is 255; the others follow i * 13 modulo 256, so byte 20 is 260 -
// 256 = 4. The same size gives the same bytes each time, which the comparison of whole files
// relies on.
Bytes Pixels(int w, int h) {
  Bytes p(std::size_t(w) * std::size_t(h) * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::uint8_t(i % 4 == 3 ? 255 : i * 13);
  return p;
}

using Create = HRESULT (*)(IUnknown*, REFIID, void**);
using Fill = std::function<void(IZelImageMetadataSink*)>;

// Exports a small picture with the metadata `fill` sets (none when empty).
void Write(Create create, const std::string& path, const Fill& fill, int w = 8, int h = 6) {
  // The assertions end this function only, not the test that calls it: after a failure here the
  // caller goes on and reads whatever file is at `path`.
  ComPtr<IZelImageExport> e;
  ASSERT_EQ(create(nullptr, IidOf<IZelImageExport>(), e.put_void()), S_OK);
  // The sink is another interface of the exporter itself, so what `fill` sets takes effect in the
  // export below. It has to run before StartWriting, after which the sink refuses changes.
  if (fill) {
    auto sink = e.try_query<IZelImageMetadataSink>();
    ASSERT_TRUE(sink);
    fill(sink.get());
  }
  ASSERT_EQ(e->InitExport(path.c_str()), S_OK);
  Bytes pixels = Pixels(w, h);
  ASSERT_EQ(e->StartWriting(pixels.data(), w, h), S_OK);
  ULONG res = 1;
  std::int32_t state = 0;
  // Waiting without limit keeps `pixels` in scope until the writing has ended, and lets callers
  // read the file as soon as this function returns.
  ASSERT_EQ(e->WaitWriting(INFINITE, &res), S_OK);
  ASSERT_EQ(e->GetExportState(&state, nullptr, nullptr), S_OK);
  ASSERT_EQ(state, stateDone);
}

// An importer opened on `path` (its pixels read too, which must succeed).
ComPtr<IZelImageImport> Open(Create create, const std::string& path) {
  ComPtr<IZelImageImport> i;
  EXPECT_EQ(create(nullptr, IidOf<IZelImageImport>(), i.put_void()), S_OK);
  // Reading the pixels first matters for the metadata too: a PNG may hold chunks behind its image
  // data. The checks are EXPECT because ASSERT cannot be used in a function that returns a value,
  // so the importer comes back even after a failure.
  const zeltest::ImportResult r = zeltest::Import(i.get(), path);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.state, stateDone);
  return i;
}

// Returns an empty vector when GetBlock answers anything but S_OK, so an absent block and an empty
// one look the same to the caller. The buffer belongs to the caller: it is copied and then freed,
// and CoTaskMemFree accepts the null pointer left by a failed call.
Bytes Block(IZelImageMetadata* m, std::uint32_t block) {
  BYTE* data = nullptr;
  std::uint32_t size = 0;
  Bytes out;
  if (m->GetBlock(block, &data, &size) == S_OK) out.assign(data, data + size);
  CoTaskMemFree(data);
  return out;
}

// Copies each text out before freeing the importer's strings with ZelFreeMetaText. The value is
// taken by its length, not up to the first NUL, so a comment with a NUL inside it survives the
// copy.
std::vector<meta::Text> Texts(IZelImageMetadata* m) {
  std::uint32_t count = 0;
  EXPECT_EQ(m->GetTextCount(&count), S_OK);
  std::vector<meta::Text> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    ZelMetaText t{};
    EXPECT_EQ(m->GetText(i, &t), S_OK);
    out.push_back(
        {t.key, std::string(t.value, t.valueLength), t.language, t.translatedKey, t.kind});
    ZelFreeMetaText(&t);
  }
  return out;
}

// Expects S_OK even for a text the format cannot store: a keyed text in a JPEG or a malformed PNG
// key is taken here and left out of the file. The tests see that only when they read the file
// back.
void AddText(IZelImageMetadataSink* s, const char* key, const std::string& value, int kind,
             const char* language = nullptr, const char* translated = nullptr) {
  ZelMetaText t{};
  // The structure has plain char pointers because it also carries texts out of an importer; the
  // casts only fit the types. The pointers refer to the arguments, which live until the call
  // returns.
  t.key = const_cast<char*>(key);
  t.value = const_cast<char*>(value.c_str());
  t.valueLength = std::uint32_t(value.size());
  t.language = const_cast<char*>(language);
  t.translatedKey = const_cast<char*>(translated);
  t.kind = kind;
  ASSERT_EQ(s->AddText(&t), S_OK);
}

// The packet names an extended part by a 32-digit identifier. In a JPEG the extended segments are
// tied to the main packet through that identifier, so the test that sets both blocks needs the
// attribute to be here.
const std::string kXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
    "xmpNote:HasExtendedXMP=\"0123456789ABCDEF0123456789ABCDEF\"/></rdf:RDF></x:xmpmeta>";

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Block checks and EXIF edits.

TEST(MetadataBlocks, ProfilesThatDoNotHoldTogetherAreRefused) {
  const Bytes good = Profile("RGB ", "Zel RGB");
  EXPECT_TRUE(meta::IccValid(good.data(), good.size()));
  EXPECT_EQ(meta::IccDescription(good.data(), good.size()), "Zel RGB");
  // Each case breaks one thing in a fresh copy of the good profile, so a refusal can be put down
  // to that one thing. Byte 140 is the high byte of the first tag's size, after its name at 132
  // and its offset at 136; byte 128 is the high byte of the tag count.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"size in the header larger", [](Bytes& b) { b[3] += 1; }},
      {"cut short", [](Bytes& b) { b.pop_back(); }},
      {"no acsp", [](Bytes& b) { b[36] = 'x'; }},
      {"tag past the end", [](Bytes& b) { b[132 + 8] = 0x7F; }},
      {"tag count past the end", [](Bytes& b) { b[128] = 0x10; }},
      {"too short for a header", [](Bytes& b) { b.resize(100); }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.damage(b);
    EXPECT_FALSE(meta::IccValid(b.data(), b.size())) << c.what;
    // The description reader has to do its own checking: given a damaged block it returns an empty
    // string and does not follow offsets that lead outside.
    EXPECT_EQ(meta::IccDescription(b.data(), b.size()), "") << c.what;
  }
}

TEST(MetadataBlocks, ExifFactsAndTheEditsThatKeepItTrue) {
  Bytes exif = Exif(6, 640, 480);
  const meta::ExifFacts f = meta::ReadExif(exif.data(), exif.size());
  EXPECT_EQ(f.make, "Zelcam");
  EXPECT_EQ(f.model, "Model One");
  EXPECT_EQ(f.date, "2021:02:03 04:05:06");
  EXPECT_EQ(f.orientation, 6);
  EXPECT_EQ(f.pixelWidth, 640);
  EXPECT_EQ(f.pixelHeight, 480);

  // Turned: orientation 1, the output's sides (a SHORT too small for one
  // becomes a LONG); nothing else changes.
  Bytes edited = exif;
  // The new width of 70000 does not fit in the SHORT that held 640, while the height's LONG takes
  // 640 as it is, so both ways of storing a side are exercised.
  ASSERT_TRUE(meta::ExifNormalise(edited, 70000, 640));
  const meta::ExifFacts g = meta::ReadExif(edited.data(), edited.size());
  EXPECT_EQ(g.orientation, 1);
  EXPECT_EQ(g.pixelWidth, 70000);
  EXPECT_EQ(g.pixelHeight, 640);
  EXPECT_EQ(g.make, f.make);
  ASSERT_EQ(edited.size(), exif.size());
  // Counted by hand the edit alters eight bytes: one for orientation 6 to 1, one for the type
  // SHORT to LONG, four for the width (02 80 00 00 to 00 01 11 70) and two for the height (01 E0
  // to 02 80). The block keeps its length, so no offset has to move.
  std::size_t changed = 0;
  for (std::size_t i = 0; i < exif.size(); ++i) changed += exif[i] != edited[i];
  EXPECT_LE(changed, 9u);  // orientation, x's type and value, y's value

  // With upright false the orientation stays 6, and since the sides are already 640 and 480 the
  // block must come back byte for byte. The call above left the argument out and got orientation
  // 1.
  Bytes kept = exif;
  ASSERT_TRUE(meta::ExifNormalise(kept, 640, 480, /*upright=*/false));
  EXPECT_EQ(kept, exif);

  // The cuts give an empty block, one that ends inside the 8-byte header, and one whose header is
  // whole but whose first directory, 66 bytes from offset 8, is not. The edit has to refuse them
  // as well as the check.
  for (std::size_t cut : {std::size_t(0), std::size_t(7), std::size_t(20)}) {
    Bytes b(exif.begin(), exif.begin() + std::ptrdiff_t(cut));
    EXPECT_FALSE(meta::ExifValid(b.data(), b.size())) << cut;
    EXPECT_FALSE(meta::ExifNormalise(b, 1, 1));
  }
  Bytes wrongMagic = exif;
  wrongMagic[2] = 0;
  wrongMagic[3] = 43;
  EXPECT_FALSE(meta::ExifValid(wrongMagic.data(), wrongMagic.size()));
}

TEST(MetadataBlocks, JpegProfileChunksInAnyOrderButNoneMissing) {
  const Bytes profile = Profile("RGB ", "Chunks", 1000);
  // Builds the payload of one APP2 segment: signature, the chunk's number counted from 1, the
  // number of chunks, then its part of the profile.
  auto chunk = [&](int seq, int count, std::size_t from, std::size_t to) {
    Bytes b(meta::kIccSignature, meta::kIccSignature + sizeof meta::kIccSignature);
    b.push_back(std::uint8_t(seq));
    b.push_back(std::uint8_t(count));
    b.insert(b.end(), profile.begin() + std::ptrdiff_t(from), profile.begin() + std::ptrdiff_t(to));
    return b;
  };
  // The profile has 1256 bytes, so a third is 418 and the last chunk takes the remaining 420.
  // Ending that chunk at profile.size() keeps the two bytes the division loses.
  const std::size_t third = profile.size() / 3;
  const Bytes c1 = chunk(1, 3, 0, third), c2 = chunk(2, 3, third, 2 * third),
              c3 = chunk(3, 3, 2 * third, profile.size());
  meta::JpegSegments whole;
  // The chunks arrive as 3, 1, 2 and must be joined by their numbers; joining them as they came
  // would give the right size with the wrong contents.
  for (const Bytes* c : {&c3, &c1, &c2}) whole.Add(0xE2, c->data(), c->size());
  meta::Metadata m = whole.Finish();
  EXPECT_EQ(m.icc, profile);
  EXPECT_EQ(m.dropped, 0u);

  meta::JpegSegments missing;
  for (const Bytes* c : {&c1, &c3}) missing.Add(0xE2, c->data(), c->size());
  m = missing.Finish();
  EXPECT_TRUE(m.icc.empty());
  // A profile that cannot be completed is reported as dropped, so that a caller can tell it from a
  // file that never had one.
  EXPECT_EQ(m.dropped, std::uint32_t(metaIccProfile));

  // Three segments arrive and each says there are three, yet chunk 2 is absent. Counting segments
  // would not notice; the numbers themselves have to be checked.
  meta::JpegSegments twice;
  for (const Bytes* c : {&c1, &c1, &c3}) twice.Add(0xE2, c->data(), c->size());
  EXPECT_TRUE(twice.Finish().icc.empty());
}

// Each format written and read back.

TEST(MetadataFormats, JpegCarriesEverythingItHolds) {
  const std::string path = zeltest::TempPath("meta_all.jpg");
  // Over one segment's worth: the profile takes several APP2 segments.
  const Bytes profile = Profile("RGB ", "Big RGB", 150000);
  const Bytes exif = Exif(1, 8, 6);
  // 100000 bytes exceed what one segment can hold, so the extended packet must be split and joined
  // as well. The repeating alphabet makes misplaced parts visible, since neighbouring bytes
  // differ.
  Bytes extended(100000);
  for (std::size_t i = 0; i < extended.size(); ++i) extended[i] = std::uint8_t('a' + i % 26);
  Write(CreateJpegExport, path, [&](IZelImageMetadataSink* s) {
    ASSERT_EQ(s->SetBlock(metaIccProfile, profile.data(), std::uint32_t(profile.size())), S_OK);
    ASSERT_EQ(s->SetBlock(metaExif, exif.data(), std::uint32_t(exif.size())), S_OK);
    ASSERT_EQ(s->SetBlock(metaXmp, reinterpret_cast<const BYTE*>(kXmp.data()),
                          std::uint32_t(kXmp.size())),
              S_OK);
    ASSERT_EQ(s->SetBlock(metaXmpExtended, extended.data(), std::uint32_t(extended.size())), S_OK);
    // The two axes differ so that swapping them somewhere between sink, file and importer would
    // show.
    ASSERT_EQ(s->SetResolution(300, 150, resolutionPerInch), S_OK);
    AddText(s, "Comment", "first comment", textComment);
    // The length is given because a string built from the literal alone would end at the NUL after
    // "with".
    AddText(s, "Comment", std::string("with\0nul", 8), textComment);
    AddText(s, "Title", "not a JPEG text", textPlain);  // JPEG has no keyed texts
  });

  auto importer = Open(CreateJpegImport, path);
  auto m = importer.try_query<IZelImageMetadata>();
  ASSERT_TRUE(m);
  EXPECT_EQ(Block(m.get(), metaIccProfile), profile);
  EXPECT_EQ(Block(m.get(), metaExif), exif);
  EXPECT_EQ(Block(m.get(), metaXmp), AsBytes(kXmp));
  EXPECT_EQ(Block(m.get(), metaXmpExtended), extended);
  double x = 0, y = 0;
  std::int32_t unit = -1;
  EXPECT_EQ(m->GetResolution(&x, &y, &unit), S_OK);
  EXPECT_EQ(x, 300);
  EXPECT_EQ(y, 150);
  EXPECT_EQ(unit, resolutionPerInch);
  const auto texts = Texts(m.get());
  // Two of the three texts come back: the keyed "Title" was accepted by the sink but has no place
  // in the file.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].value, "first comment");
  EXPECT_EQ(texts[1].value, std::string("with\0nul", 8));
  EXPECT_EQ(texts[1].kind, textComment);

  // libjpeg reads the same profile and density on its own.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  // This has to come before jpeg_read_header: libjpeg discards APP2 segments unless told to keep
  // them, and jpeg_read_icc_profile could then find nothing. 0xFFFF is the length limit, so whole
  // segments are kept.
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  JOCTET* icc = nullptr;
  unsigned iccSize = 0;
  ASSERT_TRUE(jpeg_read_icc_profile(&d, &icc, &iccSize));
  EXPECT_EQ(Bytes(icc, icc + iccSize), profile);
  EXPECT_EQ(d.density_unit, 1);
  EXPECT_EQ(d.X_density, 300);
  EXPECT_EQ(d.Y_density, 150);
  // libjpeg allocates the joined profile with malloc and leaves it to the caller;
  // jpeg_destroy_decompress does not free it.
  std::free(icc);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
}

TEST(MetadataFormats, PngCarriesEverythingItHolds) {
  const std::string path = zeltest::TempPath("meta_all.png");
  const Bytes profile = Profile("RGB ", "PNG RGB", 5000);
  const Bytes exif = Exif(3, 8, 6);
  ZelPngColour colour{};
  colour.present = pngColourGamma | pngColourChromaticities | pngColourSrgb | pngColourCicp;
  // PNG stores gamma and chromaticities multiplied by 100000, so 45455 stands for 0.45455, about
  // 1/2.2, and the 31270 below for 0.3127.
  colour.gamma = 45455;
  const std::uint32_t srgb[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
  std::memcpy(colour.chromaticities, srgb, sizeof srgb);
  colour.srgbIntent = 1;
  const std::uint8_t cicp[4] = {1, 13, 0, 1};
  std::memcpy(colour.cicp, cicp, 4);
  Write(CreatePngExport, path, [&](IZelImageMetadataSink* s) {
    ASSERT_EQ(s->SetBlock(metaIccProfile, profile.data(), std::uint32_t(profile.size())), S_OK);
    ASSERT_EQ(s->SetProfileName("Zel profile"), S_OK);
    ASSERT_EQ(s->SetBlock(metaExif, exif.data(), std::uint32_t(exif.size())), S_OK);
    ASSERT_EQ(s->SetBlock(metaXmp, reinterpret_cast<const BYTE*>(kXmp.data()),
                          std::uint32_t(kXmp.size())),
              S_OK);
    const Bytes extended = {'x'};
    // S_FALSE is the sink's answer for something valid that the format has no place for. It is not
    // an error, and the export goes on without the block.
    EXPECT_EQ(s->SetBlock(metaXmpExtended, extended.data(), 1), S_FALSE);  // no place in PNG
    ASSERT_EQ(s->SetResolution(2835, 3780, resolutionPerMetre), S_OK);
    ASSERT_EQ(s->SetPngColour(&colour), S_OK);
    AddText(s, "Title", "plain", textPlain);
    AddText(s, "Description", std::string(3000, 'z'), textCompressed);
    AddText(s, "Author", "J\xC3\xBCrgen", textInternational, "de", "Autor");
    AddText(s, "Comment", "caf\xC3\xA9", textComment);  // UTF-8: an iTXt
    // A PNG keyword may not contain two spaces in a row. The sink still takes the text, and the
    // count of four below shows that it was left out of the file.
    AddText(s, "bad  key", "dropped", textPlain);
  });

  auto importer = Open(CreatePngImport, path);
  auto m = importer.try_query<IZelImageMetadata>();
  ASSERT_TRUE(m);
  EXPECT_EQ(Block(m.get(), metaIccProfile), profile);
  char* name = nullptr;
  EXPECT_EQ(m->GetProfileName(&name), S_OK);
  EXPECT_STREQ(name, "Zel profile");
  CoTaskMemFree(name);
  EXPECT_EQ(Block(m.get(), metaExif), exif);
  EXPECT_EQ(Block(m.get(), metaXmp), AsBytes(kXmp));
  double x = 0, y = 0;
  std::int32_t unit = -1;
  EXPECT_EQ(m->GetResolution(&x, &y, &unit), S_OK);
  EXPECT_EQ(x, 2835);
  EXPECT_EQ(y, 3780);
  EXPECT_EQ(unit, resolutionPerMetre);
  ZelPngColour back{};
  EXPECT_EQ(m->GetPngColour(&back), S_OK);
  // The whole structure is compared, flags and values together, so a field that the importer left
  // at zero or scaled differently fails here.
  EXPECT_EQ(std::memcmp(&back, &colour, sizeof colour), 0);
  const auto texts = Texts(m.get());
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].key, "Title");
  EXPECT_EQ(texts[0].kind, textPlain);
  EXPECT_EQ(texts[1].value, std::string(3000, 'z'));
  EXPECT_EQ(texts[1].kind, textCompressed);
  EXPECT_EQ(texts[2].language, "de");
  EXPECT_EQ(texts[2].translatedKey, "Autor");
  EXPECT_EQ(texts[2].kind, textInternational);
  // The comment went in as textComment but comes back as international text, because its kind is
  // judged from the chunk it was stored in.
  EXPECT_EQ(texts[3].kind, textInternational);

  // libpng reads them too, and finds the colour chunks before the image data.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports a fatal error by jumping back to this point, where setjmp then returns nonzero
  // and the assertion ends the test. It must be in place before the first read, since without it
  // libpng would abort the process.
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, f);
  // Reads as far as the first image data chunk and stops there. So whatever is found below, the
  // EXIF block and the texts included, was written ahead of the pixels.
  png_read_info(png, info);
  png_charp iccName = nullptr;
  int method = 0;
  png_bytep iccData = nullptr;
  png_uint_32 iccSize = 0;
  ASSERT_EQ(png_get_iCCP(png, info, &iccName, &method, &iccData, &iccSize), PNG_INFO_iCCP);
  EXPECT_EQ(Bytes(iccData, iccData + iccSize), profile);
  png_uint_32 px = 0, py = 0;
  int pu = 0;
  EXPECT_EQ(png_get_pHYs(png, info, &px, &py, &pu), PNG_INFO_pHYs);
  EXPECT_EQ(px, 2835u);
  png_fixed_point gamma = 0;
  EXPECT_EQ(png_get_gAMA_fixed(png, info, &gamma), PNG_INFO_gAMA);
  EXPECT_EQ(gamma, 45455);
  png_bytep exifData = nullptr;
  png_uint_32 exifSize = 0;
  EXPECT_EQ(png_get_eXIf_1(png, info, &exifSize, &exifData), PNG_INFO_eXIf);
  EXPECT_EQ(Bytes(exifData, exifData + exifSize), exif);
  png_textp text = nullptr;
  int count = 0;
  png_get_text(png, info, &text, &count);
  EXPECT_EQ(count, 5);  // the four and XMP
  // The profile, EXIF and text pointers obtained above belong to libpng's info structure and go
  // with it, so the comparisons have to come first.
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
}

TEST(MetadataFormats, JpegToPngToJpegKeepsWhatBothHold) {
  const std::string first = zeltest::TempPath("carry1.jpg"), png = zeltest::TempPath("carry.png"),
                    last = zeltest::TempPath("carry2.jpg");
  // The padding alone is more than one JPEG segment can hold, while PNG keeps the profile in a
  // single chunk: it is split, joined, compressed and split again on the way.
  const Bytes profile = Profile("RGB ", "Carried", 70000);
  const Bytes exif = Exif(1, 8, 6);
  Write(CreateJpegExport, first, [&](IZelImageMetadataSink* s) {
    s->SetBlock(metaIccProfile, profile.data(), std::uint32_t(profile.size()));
    s->SetBlock(metaExif, exif.data(), std::uint32_t(exif.size()));
    s->SetBlock(metaXmp, reinterpret_cast<const BYTE*>(kXmp.data()), std::uint32_t(kXmp.size()));
    s->SetResolution(72, 72, resolutionPerInch);
    AddText(s, "Comment", "kept", textComment);
  });
  // Reads one file and copies its metadata into the export of another. The importer has to outlive
  // Write, because CopyFrom reads from it while `fill` runs.
  auto carry = [](Create reader, const std::string& from, Create writer, const std::string& to) {
    auto importer = Open(reader, from);
    auto source = importer.try_query<IZelImageMetadata>();
    ASSERT_TRUE(source);
    Write(writer, to, [&](IZelImageMetadataSink* s) {
      // Starts at 1 so that the 0 expected below proves CopyFrom wrote the value. It tells which
      // blocks were too large for the target format.
      std::uint32_t tooLarge = 1;
      EXPECT_EQ(s->CopyFrom(source.get(), &tooLarge), S_OK);
      EXPECT_EQ(tooLarge, 0u);
    });
  };
  carry(CreateJpegImport, first, CreatePngExport, png);
  carry(CreatePngImport, png, CreateJpegExport, last);
  auto importer = Open(CreateJpegImport, last);
  auto m = importer.try_query<IZelImageMetadata>();
  EXPECT_EQ(Block(m.get(), metaIccProfile), profile);
  EXPECT_EQ(Block(m.get(), metaExif), exif);
  EXPECT_EQ(Block(m.get(), metaXmp), AsBytes(kXmp));
  double x = 0, y = 0;
  std::int32_t unit = 0;
  EXPECT_EQ(m->GetResolution(&x, &y, &unit), S_OK);
  // 72 per inch is 2834.6 per metre, stored in the PNG as 2835; turned back that is 72.009, which
  // must be rounded to 72 and not passed on as it is.
  EXPECT_EQ(x, 72);  // by way of 2835 pixels per metre
  EXPECT_EQ(unit, resolutionPerInch);
  const auto texts = Texts(m.get());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].value, "kept");
}

// Setting metadata and clearing it must leave no trace: both files are compared byte for byte. The
// results of the two setters are not checked, because a format without a place for a block may
// answer S_FALSE.
TEST(MetadataFormats, WithoutMetadataTheFilesAreAsBefore) {
  for (Create create : {CreateJpegExport, CreatePngExport, CreateBitmapExport}) {
    const std::string plain = zeltest::TempPath("plain.out"), cleared = zeltest::TempPath("c.out");
    Write(create, plain, {});
    Write(create, cleared, [](IZelImageMetadataSink* s) {
      const Bytes exif = Exif(1, 8, 6);
      s->SetBlock(metaExif, exif.data(), std::uint32_t(exif.size()));
      s->SetResolution(10, 10, resolutionPerInch);
      EXPECT_EQ(s->Clear(), S_OK);
    });
    EXPECT_EQ(zeltest::ReadFile(plain), zeltest::ReadFile(cleared));
  }
}

// A 2 x 2 24-bit bitmap with a version 5 header, 3780 x 2835 pixels per
// metre and `profile` embedded after the pixels.
Bytes BitmapV5(const Bytes& profile) {
  // Bitmaps store numbers low byte first, so Put32 cannot be used here.
  auto le32 = [](Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  // A row of two 24-bit pixels takes 6 bytes and is padded to 8, so the pixels take 16. They start
  // behind the 14-byte file header and the 124-byte info header, at 138.
  const std::uint32_t pixels = 2 * 8, infoSize = 124, pixelAt = 14 + infoSize;
  Bytes info;
  le32(info, infoSize);
  le32(info, 2);
  le32(info, 2);
  info.insert(info.end(), {1, 0, 24, 0});
  le32(info, 0);  // BI_RGB
  le32(info, pixels);
  le32(info, 3780);
  le32(info, 2835);
  le32(info, 0);
  le32(info, 0);
  // Ten 32-bit fields' worth of bytes, 40, are written so far. Filling up to 56 steps over the
  // four masks, so that the colour space field falls at its fixed place; the next fill, to 108,
  // does the same for the rendering intent.
  info.resize(56, 0);      // no masks, no colour space end points, no gamma
  le32(info, 0x4D424544);  // 'MBED': the profile is embedded
  info.resize(108, 0);
  le32(info, 4);                  // intent
  // The offset counts from the info header and not from the start of the file: 124 + 16 = 140,
  // which is byte 154 of the file, right behind the pixels.
  le32(info, infoSize + pixels);  // the profile's offset from the info header
  le32(info, std::uint32_t(profile.size()));
  le32(info, 0);
  Bytes file = {'B', 'M'};
  le32(file, std::uint32_t(pixelAt + pixels + profile.size()));
  le32(file, 0);
  le32(file, pixelAt);
  file.insert(file.end(), info.begin(), info.end());
  for (std::uint32_t i = 0; i < pixels; ++i) file.push_back(std::uint8_t(i * 11));
  file.insert(file.end(), profile.begin(), profile.end());
  return file;
}

TEST(MetadataFormats, BitmapGivesItsResolutionAndEmbeddedProfile) {
  const Bytes profile = Profile("RGB ", "In a bitmap", 300);
  const std::string path = zeltest::TempPath("v5.bmp");
  zeltest::WriteFile(path, BitmapV5(profile));
  auto importer = Open(CreateBitmapImport, path);
  auto m = importer.try_query<IZelImageMetadata>();
  ASSERT_TRUE(m);
  EXPECT_EQ(Block(m.get(), metaIccProfile), profile);
  double x = 0, y = 0;
  std::int32_t unit = 0;
  EXPECT_EQ(m->GetResolution(&x, &y, &unit), S_OK);
  EXPECT_EQ(x, 3780);
  EXPECT_EQ(y, 2835);
  EXPECT_EQ(unit, resolutionPerMetre);

  // A profile whose header lies is dropped; the picture still reads.
  Bytes lying = profile;
  // Changes the declared size from 560 to 564 bytes while the profile keeps its length. The
  // bitmap's own header still gives the true size, so the check that fails is the profile's.
  lying[3] ^= 4;
  zeltest::WriteFile(path, BitmapV5(lying));
  auto second = Open(CreateBitmapImport, path);
  std::uint32_t present = 0, dropped = 0;
  EXPECT_EQ(second.try_query<IZelImageMetadata>()->GetPresent(&present, &dropped), S_OK);
  EXPECT_EQ(present, std::uint32_t(metaResolution));
  EXPECT_EQ(dropped, std::uint32_t(metaIccProfile));

  // The exporter writes the resolution (300 dpi is 11811 pixels per metre)
  // and no profile: its files keep their 40-byte header.
  const std::string out = zeltest::TempPath("res.bmp");
  Write(CreateBitmapExport, out, [&](IZelImageMetadataSink* s) {
    EXPECT_EQ(s->SetResolution(300, 300, resolutionPerInch), S_OK);
    EXPECT_EQ(s->SetBlock(metaIccProfile, profile.data(), std::uint32_t(profile.size())), S_FALSE);
  });
  auto third = Open(CreateBitmapImport, out);
  EXPECT_EQ(third.try_query<IZelImageMetadata>()->GetResolution(&x, &y, &unit), S_OK);
  EXPECT_EQ(x, 11811);
  // Byte 14 is the first after the file header and the low byte of the info header's size, 40 for
  // the plain header and 124 for version 5.
  EXPECT_EQ(zeltest::ReadFile(out)[14], 40);
}

// Damage and limits.

// A JPEG written without metadata, with `segments` put after its SOI.
Bytes JpegWith(const std::vector<std::pair<int, Bytes>>& segments) {
  const std::string path = zeltest::TempPath("plain_for_segments.jpg");
  Write(CreateJpegExport, path, {});
  Bytes file = zeltest::ReadFile(path);
  // The first two bytes are the SOI marker. The new segments go directly behind it, ahead of those
  // the exporter wrote.
  Bytes head(file.begin(), file.begin() + 2);
  for (const auto& [marker, data] : segments) {
    head.push_back(0xFF);
    head.push_back(std::uint8_t(marker));
    // A segment's length counts its own two bytes but not the marker, hence the + 2. `data` may
    // hold at most 65533 bytes, as the length is 16 bits wide.
    Put16(head, std::uint16_t(data.size() + 2));
    head.insert(head.end(), data.begin(), data.end());
  }
  head.insert(head.end(), file.begin() + 2, file.end());
  return head;
}

TEST(MetadataDamage, JpegBlocksThatDoNotHoldTogetherAreDroppedAndThePictureReads) {
  Bytes exif(meta::kExifSignature, meta::kExifSignature + 6);
  exif.insert(exif.end(), {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0});  // first directory far outside
  Bytes lying = Profile("RGB ", "Lies");
  lying[2] += 1;  // declares 256 bytes more than it holds
  Bytes icc(meta::kIccSignature, meta::kIccSignature + 12);
  // The chunk says it is number 1 of 1, so the joining succeeds and the refusal has to come from
  // the profile's wrong size.
  icc.push_back(1);
  icc.push_back(1);
  icc.insert(icc.end(), lying.begin(), lying.end());
  Bytes shortIcc(meta::kIccSignature, meta::kIccSignature + 12);  // no sequence numbers
  // Each file carries a single bad block. Open has already checked that the picture reads, so what
  // remains is that nothing is reported present, something is reported dropped, and the metadata
  // warning is the only one raised.
  for (const auto& segments : std::vector<std::vector<std::pair<int, Bytes>>>{
           {{0xE1, exif}}, {{0xE2, icc}}, {{0xE2, shortIcc}}}) {
    const std::string path = zeltest::TempPath("damaged_meta.jpg");
    zeltest::WriteFile(path, JpegWith(segments));
    auto importer = Open(CreateJpegImport, path);
    auto m = importer.try_query<IZelImageMetadata>();
    std::uint32_t present = 0, dropped = 0;
    EXPECT_EQ(m->GetPresent(&present, &dropped), S_OK);
    EXPECT_EQ(present, 0u);
    EXPECT_NE(dropped, 0u);
    std::uint32_t warnings = 0;
    EXPECT_EQ(importer.try_query<IZelImageWarnings>()->GetWarnings(&warnings), S_OK);
    EXPECT_EQ(warnings, std::uint32_t(warnMetadataDropped));
  }
}

// The checksum covers the chunk's name and data but not its length. zlib carries on from the value
// passed in, so the two calls give the checksum of both parts joined.
std::uint32_t Crc(const char* name, const Bytes& data) {
  uLong c = crc32(0, reinterpret_cast<const Bytef*>(name), 4);
  return std::uint32_t(crc32(c, data.data(), uInt(data.size())));
}

Bytes Chunk(const char* name, const Bytes& data, bool goodCrc = true) {
  Bytes b;
  Put32(b, std::uint32_t(data.size()));
  b.insert(b.end(), name, name + 4);
  b.insert(b.end(), data.begin(), data.end());
  // A bad checksum differs from the right one in its lowest bit; the length, name and data stay
  // correct, so nothing else can be the cause of a refusal.
  Put32(b, Crc(name, data) ^ (goodCrc ? 0u : 1u));
  return b;
}

// A PNG without metadata, with `before` inserted after IHDR and `after`
// before IEND.
Bytes PngWith(const Bytes& before, const Bytes& after) {
  const std::string path = zeltest::TempPath("plain_for_chunks.png");
  Write(CreatePngExport, path, {});
  Bytes file = zeltest::ReadFile(path);
  // The signature takes 8 bytes and IHDR 25: length 4, name 4, data 13, checksum 4. IEND has no
  // data and takes the last 12 bytes. So `before` goes in at byte 33.
  const std::size_t ihdrEnd = 8 + 25, iendAt = file.size() - 12;
  Bytes out(file.begin(), file.begin() + std::ptrdiff_t(ihdrEnd));
  out.insert(out.end(), before.begin(), before.end());
  out.insert(out.end(), file.begin() + std::ptrdiff_t(ihdrEnd),
             file.begin() + std::ptrdiff_t(iendAt));
  out.insert(out.end(), after.begin(), after.end());
  out.insert(out.end(), file.begin() + std::ptrdiff_t(iendAt), file.end());
  return out;
}

TEST(MetadataDamage, PngChunksThatAreDamagedAreDroppedAndThePictureReads) {
  const Bytes exif = Exif(1, 8, 6);
  Bytes text = {'K', 'e', 'y', 0, 'v'};
  // `dropped` is compared exactly, so a damaged chunk must be charged to its own kind and to no
  // other. pHYs needs 9 bytes and gAMA 4, so those two are one byte short; the iCCP and zTXt cases
  // have a proper name and method but no valid compressed data.
  struct Case {
    const char* what;
    Bytes before, after;
    std::uint32_t dropped;
  } cases[] = {
      {"pHYs of 8 bytes", Chunk("pHYs", Bytes(8, 1)), {}, metaResolution},
      {"gAMA of 3 bytes", Chunk("gAMA", Bytes(3, 1)), {}, metaPngColour},
      {"eXIf with a bad checksum", Chunk("eXIf", exif, false), {}, metaExif},
      {"eXIf that is no TIFF", Chunk("eXIf", Bytes(20, 7)), {}, metaExif},
      {"iCCP that does not inflate", Chunk("iCCP", {'p', 0, 0, 1, 2, 3}), {}, metaIccProfile},
      {"zTXt that does not inflate", Chunk("zTXt", {'k', 0, 0, 9, 9}), {}, metaTexts},
      {"tEXt after the image, bad checksum", {}, Chunk("tEXt", text, false), metaTexts},
  };
  for (const Case& c : cases) {
    const std::string path = zeltest::TempPath("damaged_meta.png");
    zeltest::WriteFile(path, PngWith(c.before, c.after));
    auto importer = Open(CreatePngImport, path);
    auto m = importer.try_query<IZelImageMetadata>();
    std::uint32_t present = 0, dropped = 0;
    EXPECT_EQ(m->GetPresent(&present, &dropped), S_OK) << c.what;
    EXPECT_EQ(present, 0u) << c.what;
    EXPECT_EQ(dropped, c.dropped) << c.what;
  }
}

TEST(MetadataFormats, PngChunksAfterTheImageDataAreRead) {
  const Bytes exif = Exif(8, 8, 6);
  // A tEXt chunk is the key, a NUL and then the value, which has no NUL of its own: its end
  // follows from the chunk's length.
  Bytes after = Chunk("tEXt", {'A', 'f', 't', 'e', 'r', 0, 'y', 'e', 's'});
  const Bytes e = Chunk("eXIf", exif);
  after.insert(after.end(), e.begin(), e.end());
  const std::string path = zeltest::TempPath("trailer.png");
  zeltest::WriteFile(path, PngWith({}, after));
  auto importer = Open(CreatePngImport, path);
  auto m = importer.try_query<IZelImageMetadata>();
  // The block comes back with orientation 8 as it was stored; the importer does not edit it.
  EXPECT_EQ(Block(m.get(), metaExif), exif);
  const auto texts = Texts(m.get());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].key, "After");
  EXPECT_EQ(texts[0].value, "yes");
}

TEST(MetadataSink, LimitsStatesAndRefusals) {
  ComPtr<IZelImageExport> e;
  ASSERT_EQ(CreateJpegExport(nullptr, IidOf<IZelImageExport>(), e.put_void()), S_OK);
  auto s = e.try_query<IZelImageMetadataSink>();
  const Bytes big = Exif(1, 1, 1);
  Bytes exif = big;
  // The zeros go behind the last directory, so the block itself still holds together and its size
  // is the reason for the refusal. The limit is 65535 less 2 bytes of length and 6 of signature.
  exif.resize(70000, 0);  // one APP1 segment holds 65527 bytes of it
  EXPECT_EQ(s->SetBlock(metaExif, exif.data(), std::uint32_t(exif.size())),
            ZEL_E_METADATA_TOO_LARGE);
  // A segment holds 65535 - 2 - 12 - 2 = 65519 bytes of profile, and the one-byte chunk count
  // allows 255 segments. The padding alone fills them, so the header and the description tag are
  // what goes over.
  const Bytes huge = Profile("RGB ", "Huge", std::size_t(255) * 65519);
  EXPECT_EQ(s->SetBlock(metaIccProfile, huge.data(), std::uint32_t(huge.size())),
            ZEL_E_METADATA_TOO_LARGE);
  Bytes notProfile(200, 1);
  // A block that does not hold together gets E_INVALIDARG, distinct from the answer for a good
  // block that is too large. An unknown block number, a negative resolution and an unknown unit
  // get it too.
  EXPECT_EQ(s->SetBlock(metaIccProfile, notProfile.data(), 200), E_INVALIDARG);
  EXPECT_EQ(s->SetBlock(metaExif, notProfile.data(), 200), E_INVALIDARG);
  EXPECT_EQ(s->SetBlock(0x100, notProfile.data(), 200), E_INVALIDARG);
  EXPECT_EQ(s->SetResolution(-1, 1, resolutionPerInch), E_INVALIDARG);
  EXPECT_EQ(s->SetResolution(1, 1, 9), E_INVALIDARG);
  ZelPngColour colour{};
  EXPECT_EQ(s->SetPngColour(&colour), S_FALSE);  // JPEG has no such chunks

  const std::string path = zeltest::TempPath("states.jpg");
  ASSERT_EQ(e->InitExport(path.c_str()), S_OK);
  EXPECT_EQ(s->SetResolution(1, 1, resolutionPerInch), S_OK);  // still before writing
  Bytes pixels = Pixels(4, 4);
  ASSERT_EQ(e->StartWriting(pixels.data(), 4, 4), S_OK);
  // From StartWriting on the sink is closed. This holds however fast the worker is: a picture this
  // small may already be written when the call is made, and the answer must still be E_FAIL.
  EXPECT_EQ(s->SetResolution(2, 2, resolutionPerInch), E_FAIL);
  EXPECT_EQ(s->Clear(), E_FAIL);
  ULONG res = 0;
  // `pixels` was declared after the exporter and is destroyed before it, so the writing has to end
  // here.
  e->WaitWriting(INFINITE, &res);

  // An importer answers nothing before InitImport.
  ComPtr<IZelImageImport> i;
  ASSERT_EQ(CreatePngImport(nullptr, IidOf<IZelImageImport>(), i.put_void()), S_OK);
  std::uint32_t present = 0;
  EXPECT_EQ(i.try_query<IZelImageMetadata>()->GetPresent(&present, nullptr), E_FAIL);
}

}  // namespace
}  // namespace zel
