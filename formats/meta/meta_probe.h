// What a picture carries besides its pixels, as the formats and zelimg hold
// it, and the parsing that needs no codec: the checks that keep damaged
// blocks out, a profile's description, the EXIF facts zelimg shows and the
// EXIF edits that keep it true after a turn, and the JPEG segments. Pure
// parsing over byte spans, bounds-checked; fuzzed by fuzz/metadata_fuzz.cpp.
#pragma once

#include <zelimgio/metadata.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::meta {

using Bytes = std::vector<std::uint8_t>;

struct Text {
  std::string key, value, language, translatedKey;
  std::int32_t kind = textPlain;
};

struct Resolution {
  double x = 0, y = 0;  // 0, 0: none
  std::int32_t unit = resolutionAspect;
  bool Present() const { return x > 0 && y > 0; }
};

struct Metadata {
  Bytes icc;
  std::string iccName;
  Bytes exif;  // a TIFF structure
  Bytes xmp;
  Bytes xmpExtended;
  Resolution resolution;
  std::vector<Text> texts;
  ZelPngColour colour{};
  std::uint32_t dropped = 0;  // meta* bits of damaged blocks left out

  std::uint32_t Present() const;
};

// The most a profile may take here: 255 JPEG segments' worth is 16 MiB;
// larger ones are no real profile.
inline constexpr std::size_t kMaxProfile = std::size_t(64) << 20;
// All blocks of one file together, read from a JPEG's segments.
inline constexpr std::size_t kMaxMetadata = std::size_t(96) << 20;

// Whether `data` is a whole ICC profile: its header's size is its size, its
// signature is "acsp" and its tag table lies within it.
bool IccValid(const std::uint8_t* data, std::size_t size);
// The profile's description ('desc', text of version 2 or version 4's
// localised strings, the first of them); empty when it has none.
std::string IccDescription(const std::uint8_t* data, std::size_t size);

// The profile's colour space signature ("RGB ", "GRAY", "CMYK"...); empty
// for a profile that is not valid.
std::string IccColourSpace(const std::uint8_t* data, std::size_t size);
// Whether a profile of that colour space describes pixels of `components`
// colour components (1 grey, 3 colour).
bool IccFits(const Bytes& icc, int components);

// Whether `data` is a TIFF structure whose first directory lies within it.
bool ExifValid(const std::uint8_t* data, std::size_t size);

struct ExifFacts {
  std::string make, model, date;                   // date: DateTimeOriginal, else DateTime
  int orientation = 0;                             // 1..8, 0 when absent or not valid
  std::int64_t pixelWidth = -1, pixelHeight = -1;  // PixelX/YDimension; -1 absent
};
ExifFacts ReadExif(const std::uint8_t* data, std::size_t size);

// Makes `exif` say, where it gives pixel dimensions, `width` x `height`,
// and with `upright` orientation 1 (where it says any), in place; the rest
// is kept byte for byte. False when it is not a valid block (then it is
// left as it is).
bool ExifNormalise(Bytes& exif, std::uint32_t width, std::uint32_t height, bool upright = true);

// A JPEG's metadata segments, given in file order (APP1, APP2, COM and the
// density of an APP0 JFIF segment), assembled: the profile from its numbered
// APP2 chunks, EXIF, the standard and the extended XMP packets, comments.
class JpegSegments {
 public:
  // `marker` 0xE0..0xEF or 0xFE, `data` the segment's bytes after its length.
  void Add(int marker, const std::uint8_t* data, std::size_t size);
  // The density of a JFIF segment (unit 0 with 1:1 states none).
  void SetDensity(int unit, int x, int y);
  // Everything seen; blocks that are damaged or incomplete are dropped and
  // named in `dropped`.
  Metadata Finish();

 private:
  struct Chunk {
    int seq, count;
    Bytes data;
  };
  std::vector<Chunk> icc_;
  Metadata m_;
  std::size_t held_ = 0;
  bool exifSeen_ = false, xmpSeen_ = false;
  std::string extendedGuid_;
  std::uint32_t extendedLength_ = 0;
  std::vector<std::pair<std::uint32_t, Bytes>> extended_;  // offset, bytes
};

// The metadata of the markers before a JPEG's first scan, read from its
// first bytes; nothing that lies past `size` is read.
Metadata JpegMetadata(const std::uint8_t* data, std::size_t size);

// The JPEG segment signatures.
inline constexpr char kExifSignature[] = "Exif\0";  // and a second NUL: 6 bytes
inline constexpr std::size_t kExifSignatureSize = 6;
inline constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // 29 bytes with its NUL
inline constexpr char kXmpExtendedSignature[] = "http://ns.adobe.com/xmp/extension/";  // 35
inline constexpr char kIccSignature[] = "ICC_PROFILE";  // 12 with its NUL
// The most a JPEG segment carries after its length.
inline constexpr std::size_t kSegmentBytes = 65533;

// The JPEG segments (marker, bytes after the length) that carry `m`'s
// profile, EXIF, XMP, extended XMP and comments, in the order they are
// written; what does not fit a segment (EXIF, standard XMP) is left out and
// named in `tooLarge`.
std::vector<std::pair<int, Bytes>> JpegSegmentsOf(const Metadata& m, std::uint32_t* tooLarge);

}  // namespace zel::meta
