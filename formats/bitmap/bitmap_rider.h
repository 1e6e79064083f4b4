// TLBitmapRider converts whole rows between bitmap pixels and the 4-byte pixel
// layout; TLBitmapRLEChannel decodes 8- and 4-bit run-length data one row per
// read.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/bitmap/bitmap_format.h"
#include "framework/stream.h"

namespace zel {

class TLBitmapRider : public TLRider {
 public:
  // Keeps the information header and converts the colour table (`colourTable`
  // holds ClrUsed() entries of 4 bytes; needed at 1, 2, 4 and 8 bits). `fields`
  // gives the channel masks of a 16- or 32-bit file; without them the fixed
  // layouts apply: 5-5-5 at 16 bits, blue, green, red, alpha bytes at 32.
  // Run-length rows come from a TLBitmapRLEChannel below.
  void Setup(const bitmap::InfoHeader& header, const std::uint8_t* colourTable,
             const bitmap::BitFields* fields = nullptr);

  // One row per read; one or more whole rows per write.
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int32_t ReadLong(void* target) override;
  std::int32_t WriteLong(std::uint32_t value) override;
  std::int32_t ReadByte(void* target) override;
  std::int32_t WriteByte(std::uint32_t value) override;

  std::int32_t RowBytes() const { return rowBytes_; }
  std::int32_t DitherPhase() const { return ditherPhase_; }

 private:
  void Reset();
  void SetupMasks(const bitmap::BitFields& fields);
  void Convert(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
               std::int32_t width) const;
  void ConvertInPlace(std::uint8_t* row, std::int32_t width) const;

  bitmap::InfoHeader header_;
  std::int32_t bitCount_ = 0;
  std::int32_t rowBytes_ = 0;
  // Run-length reading and 16- and 24-bit writing need a row of their own;
  // other rows read are converted in place in the caller's row. Pad bytes
  // written stay 0.
  std::vector<std::uint8_t> row_;
  std::uint32_t palette_[256] = {};  // entries beyond the table: opaque black
  // Masked pixels: per channel (blue, green, red, alpha) the shift and mask
  // of its value, scaled to 0..255 by table up to 8 bits, by arithmetic above.
  struct Channel {
    std::uint32_t shift = 0, mask = 0;
  };
  Channel channels_[4];
  std::uint32_t lut_[4][256] = {};
  bool wide_ = false;                 // a mask of more than 8 bits
  std::vector<std::uint32_t> lut16_;  // 16 bits: every word's pixel
  bool identity32_ = false;           // 32 bits stored as blue, green, red, alpha
  bool opaque32_ = false;             // 32 bits stored as blue, green, red and a byte unused
  std::int32_t ditherPhase_ = 0;
};

// Decodes run-length rows: each read fills one row of `count` pixels, one
// colour index a byte, and lists the pixels that the data leaves out (a
// delta, an early end of line or of bitmap), which hold 0. State runs on
// across rows.
class TLBitmapRLEChannel : public TLChannel {
 public:
  struct Span {
    std::int32_t from, to;
  };

  void SetBits(std::int32_t bits) { bits_ = bits; }
  // The pixels of the last row read that the data passed over.
  const std::vector<Span>& Skipped() const { return skipped_; }

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;

 private:
  bool NextCode(std::uint8_t code[2]);

  std::int32_t bits_ = 8;
  std::vector<Span> skipped_;
  bool ended_ = false;          // end of bitmap: every later pixel skipped
  std::uint32_t skipRows_ = 0;  // rows a delta passes over whole
  std::int32_t resumeX_ = 0;    // where the row after a delta goes on
  bool held_ = false;           // a code read after a full row, for the next row
  std::uint8_t heldCode_[2] = {};
};

}  // namespace zel
