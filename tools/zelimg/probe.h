// What a file's first bytes say: its format by signature, and the facts of
// its header that `zelimg info` shows and `convert` acts on (the EXIF
// orientation). Bounds-checked over a byte span; nothing here opens a codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelimg {

enum class Kind { kUnknown, kTarga, kBitmap, kJpeg, kPng };

// The format that a file's signature names: PNG and JPEG by their magic
// bytes, bitmap by "BM" and a header that holds together. Targa has no
// signature: never kTarga.
Kind SignatureOf(const std::uint8_t* data, std::size_t size);

struct Facts {
  int bitDepth = 0;    // bits per sample (PNG, JPEG) or per pixel (bitmap, Targa); 0 unknown
  std::string colour;  // "grey", "grey+alpha", "palette", "RGB", "RGBA", "YCbCr", "CMYK", "YCCK"
  bool interlaced = false;    // PNG Adam7 or progressive JPEG
  bool runLength = false;     // run-length Targa or bitmap
  bool arithmetic = false;    // arithmetic-coded JPEG
  std::string subsampling;    // JPEG colour: "4:2:0", "4:4:4", ... or the factors "2x2,1x1,1x1"
  int quality = 0;            // JPEG: estimated IJG quality 1..100, 0 when there is no table
  bool qualityExact = false;  // the tables are exactly IJG's at that quality
  int orientation = 0;        // EXIF orientation 1..8; 0 when absent or not valid
  std::int64_t width = -1, height = -1;  // the size a PNG or JPEG header declares; -1 unknown
};

// The header facts of a file of format `kind` from its first bytes; fields
// the bytes do not give stay at their defaults.
Facts ReadFacts(Kind kind, const std::uint8_t* data, std::size_t size);

// The orientation in an EXIF block (the APP1 payload after "Exif\0\0", a TIFF
// header and its first directory): 1..8, or 0 when absent or malformed.
int ExifOrientation(const std::uint8_t* tiff, std::size_t size);

// The estimated IJG quality of a luminance and (optional, null) chrominance
// table of 64 values in zigzag order; sets `exact` when they match it exactly.
int EstimateQuality(const std::uint16_t* luma, const std::uint16_t* chroma, bool* exact);

// How much of a file's start ReadFacts needs at most: a JPEG's markers before
// its first scan fit in practice (APPn segments are at most 64 KiB each).
inline constexpr std::size_t kFactsPrefix = std::size_t(1) << 20;

}  // namespace zelimg
