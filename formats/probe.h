// What a file's first bytes say without a codec: the header facts that
// zelimg info shows and convert acts on, and what the probes of the formats
// (formats/<fmt>/<fmt>_probe.h, named by each descriptor) share. Pure
// parsing over a byte span, bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zel {

struct Facts {
  int bitDepth = 0;    // bits per sample, or per pixel where the format counts so; 0 unknown
  std::string colour;  // "grey", "grey+alpha", "palette", "RGB", "RGBA", "YCbCr", "CMYK", "YCCK"
  bool interlaced = false;    // interlaced (Adam7) or progressive
  bool runLength = false;     // run-length compressed
  bool arithmetic = false;    // arithmetic-coded JPEG
  std::string subsampling;    // JPEG colour: "4:2:0", "4:4:4", ... or the factors "2x2,1x1,1x1"
  int quality = 0;            // JPEG: estimated IJG quality 1..100, 0 when there is no table
  bool qualityExact = false;  // the tables are exactly IJG's at that quality
  int orientation = 0;        // EXIF orientation 1..8; 0 when absent or not valid
  std::int64_t width = -1, height = -1;  // the size the header declares; -1 unknown
  // The alpha depth the format's reader gives for this header; -1 when only
  // the reader can tell, or the header is not whole enough to say.
  int alphaDepth = -1;
  // The fewest bytes a complete file declaring this picture takes; 0 unknown.
  std::int64_t leastFileBytes = 0;
  // What the reader holds beside the picture's rows while it decodes: every
  // coefficient of a JPEG read in several scans. 0: a few rows at most.
  std::int64_t readerMemory = 0;
  // What the header holds that the format's reader refuses, in words ("an
  // OS/2 bitmap array", "64 bits per pixel"); empty when nothing is refused.
  std::string refused;
};

// Whether the bytes begin with a format's signature.
using SignatureFunction = bool (*)(const std::uint8_t* data, std::size_t size);
// The header facts of a file of the format from its first bytes; fields the
// bytes do not give stay at their defaults.
using FactsFunction = Facts (*)(const std::uint8_t* data, std::size_t size);
// Whether the open file `fd` ends before the format's structure says it
// does (a chunk cut short, its end marker missing), read at offsets only.
using EndsEarlyFunction = bool (*)(int fd);

// Reads within [data, data + size) only; a read past the end answers false.
class ProbeBytes {
 public:
  ProbeBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Has(std::size_t at, std::size_t n) const { return at <= size_ && n <= size_ - at; }
  std::uint8_t U8(std::size_t at) const { return data_[at]; }
  std::uint16_t Le16(std::size_t at) const { return std::uint16_t(data_[at] | data_[at + 1] << 8); }
  std::uint32_t Le32(std::size_t at) const {
    return std::uint32_t(Le16(at)) | std::uint32_t(Le16(at + 2)) << 16;
  }
  std::uint16_t Be16(std::size_t at) const { return std::uint16_t(data_[at] << 8 | data_[at + 1]); }
  std::uint32_t Be32(std::size_t at) const { return std::uint32_t(Be16(at)) << 16 | Be16(at + 2); }
  bool Equals(std::size_t at, const void* text, std::size_t n) const {
    return Has(at, n) && std::memcmp(data_ + at, text, n) == 0;
  }
  const std::uint8_t* At(std::size_t at) const { return data_ + at; }
  std::size_t Size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// The orientation in an EXIF block (the payload after "Exif\0\0": a TIFF
// header and its first directory): 1..8, or 0 when absent or malformed.
int ExifOrientation(const std::uint8_t* tiff, std::size_t size);

}  // namespace zel
