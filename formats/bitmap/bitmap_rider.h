// TLBitmapRider converts whole rows between bitmap pixels and the 4-byte pixel
// layout; TLBitmapRLE8Channel decodes 8-bit run-length data one row per read.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/bitmap/bitmap_format.h"
#include "framework/stream.h"

namespace zel {

class TLBitmapRider : public TLRider {
 public:
  // Keeps the information header and converts the colour table (`colourTable`
  // holds ClrUsed() entries of 4 bytes; needed at 1, 4 and 8 bits). `fields`
  // gives the channel masks of a 16- or 32-bit file; without them the fixed
  // layouts apply: 5-5-5 at 16 bits, blue, green, red, alpha bytes at 32.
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
  void EnsureRowBuffer();
  void SetupMasks(const bitmap::BitFields& fields);
  void Convert(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
               std::int32_t width) const;
  void ConvertInPlace(std::uint8_t* row, std::int32_t width) const;

  bitmap::InfoHeader header_;
  std::int32_t bitCount_ = 0;
  std::int32_t rowBytes_ = 0;
  // Only run-length reading and 16- and 24-bit writing need a row of their
  // own; other rows are converted in place in the caller's row. Made zeroed
  // at first use and kept: bytes an early end of line leaves keep the
  // previous row's values, pad bytes written stay 0.
  std::vector<std::uint8_t> row_;
  std::uint32_t palette_[256] = {};  // entries beyond the table: opaque black
  // Masked pixels: per channel the shift and mask of its value, and what each
  // value contributes to the output pixel.
  struct Channel {
    std::uint32_t shift = 0, mask = 0;
  };
  Channel channels_[4];
  std::uint32_t lut_[4][256] = {};
  std::uint32_t halves_[2][256] = {};  // 16 bits: colours of the low and high byte
  bool identity32_ = false;            // 32 bits stored as blue, green, red, alpha
  std::int32_t ditherPhase_ = 0;
};

class TLBitmapRLE8Channel : public TLChannel {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
};

}  // namespace zel
