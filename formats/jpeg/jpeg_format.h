// The JPEG importer's header record, the exporter's settings record and the
// limits that bound what one file may cost.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::jpeg {

// What the importer keeps of a file: width and height, then four zero fields.
struct Header {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t reserved[4] = {};
};
static_assert(sizeof(Header) == 24);

// The exporter's settings; width and height are copied in when writing starts.
struct Settings {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t quality = 75;   // 0..100
  std::int32_t dctMethod = 0;  // 0 accurate integer, 1 fast integer, 2 float
  std::int32_t smoothing = 0;  // 0..100
  std::uint8_t baseline = 1;
  std::uint8_t grayscale = 0;
  std::uint8_t optimized = 0;
  std::uint8_t progressive = 0;
};

// The DCT methods, as the settings interface numbers them.
enum DctMethod : int { kDctIslow = 0, kDctIfast = 1, kDctFloat = 2 };

// The pixel count of an image must fit the importer's 32-bit filled count.
constexpr std::int64_t kMaxPixels = 0x7FFFFFFF;

// Whether a complete file of `fileBytes` bytes could carry `pixels` pixels.
// A complete file codes every block of its full-resolution component, at
// least pixels / 64 blocks, and its entropy-coded data is smaller than the
// file. The least data one block can take:
// - Huffman, sequential: a DC code and an end-of-block code, 1 bit or more
//   each: 2 bits.
// - Huffman, progressive: end-of-band runs let an AC scan pass up to 32767
//   blocks with one code, so AC scans may cost next to nothing; the first DC
//   scan still codes one DC difference per block: 1 bit.
// - Arithmetic: no least amount. A likely decision only shrinks the
//   interval, and the coder's register then shifts out zero bits; the
//   encoder drops the zero bytes at the end of a scan and the decoder reads
//   zeros past the data, so a flat picture of any size codes in a byte or
//   two a scan (cjpeg -arithmetic writes 16384 x 16384 grey, progressive,
//   in 206 bytes; tests/data/jpeg/flat_arith_16k.jpg).
// Hence pixels <= 64 * 8 * fileBytes with Huffman coding (1 bit per block,
// either kind), with 8 times that allowed, so no complete file comes near
// it. With arithmetic coding the file's size bounds nothing a complete file
// can declare: the bound below lets every file of 16 bytes or more through
// to the 32-bit pixel count, and hosts bound such a file by the size its
// header declares (zelimg checks it before any reader opens the file). A
// file under the bound may still be truncated and decodes as far as its
// data goes.
constexpr std::int64_t kHuffmanPixelsPerByte = std::int64_t(64) * 8 * 8;
constexpr std::int64_t kArithmeticPixelsPerByte = std::int64_t(64) * 32768 * 8 * 8;
constexpr bool FitsFileSize(std::int64_t pixels, std::int64_t fileBytes, bool arithmetic) {
  const std::int64_t perByte = arithmetic ? kArithmeticPixelsPerByte : kHuffmanPixelsPerByte;
  return (pixels + perByte - 1) / perByte <= fileBytes;  // pixels <= perByte * fileBytes
}

// The coefficients the library holds for a picture of `width` x `height`
// pixels whose components are sampled by `h` and `v` (`count` of them, 1 to
// 4 each): each component's blocks, rounded up to whole MCUs, 64
// coefficients of 2 bytes a block. A multi-scan decode holds them all, and
// so does an encode that is progressive or optimized.
constexpr std::int64_t CoefficientBytes(std::int64_t width, std::int64_t height, const int* h,
                                        const int* v, int count) {
  int hMax = 1, vMax = 1;
  for (int i = 0; i < count; ++i) {
    hMax = h[i] > hMax ? h[i] : hMax;
    vMax = v[i] > vMax ? v[i] : vMax;
  }
  std::int64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const std::int64_t across = (width * h[i] + 8 * hMax - 1) / (8 * hMax);
    const std::int64_t down = (height * v[i] + 8 * vMax - 1) / (8 * vMax);
    bytes += (across + h[i] - 1) / h[i] * h[i] * ((down + v[i] - 1) / v[i] * v[i]) * 128;
  }
  return bytes;
}

// The coefficients the exporter's encoder holds when it writes progressive
// or optimized: grey, or the library's default YCbCr 4:2:0.
constexpr std::int64_t EncoderCoefficientBytes(std::int64_t width, std::int64_t height, bool grey) {
  constexpr int kGrey[] = {1}, kH[] = {2, 1, 1}, kV[] = {2, 1, 1};
  return grey ? CoefficientBytes(width, height, kGrey, kGrey, 1)
              : CoefficientBytes(width, height, kH, kV, 3);
}

// Library memory for one file. Only multi-scan (progressive) files need much:
// they hold every coefficient, 2 bytes per sample, so 2 GiB takes a 700
// megapixel 4:2:0 photograph or a 350 megapixel 4:4:4 one. A small file that
// declares more fails at opening instead of exhausting memory.
constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t(2) << 30;

// Scans one file may hold. Real progressive files have a dozen or so; each
// scan walks the whole image, so a file of thousands of empty scans is
// refused rather than decoded for minutes (TurboJPEG's scan limit is the
// same).
constexpr int kMaxScans = 500;

// The largest profile a file holds: 255 APP2 segments of 65519 bytes each.
constexpr std::size_t kMaxProfile = std::size_t(255) * 65519;
// EXIF in one APP1 segment, after "Exif\0\0"; the standard XMP packet in
// one, after its 29-byte signature.
constexpr std::size_t kMaxExif = 65533 - 6;
constexpr std::size_t kMaxXmp = 65533 - 29;

// The memory bound applied to files opened from now on, process-wide.
// Hosts that must stay smaller (the fuzz target) lower it.
void SetMemoryLimit(std::uint64_t bytes);
std::uint64_t MemoryLimit();

}  // namespace zel::jpeg
