// TLTargaRider converts whole rows between Targa pixels and the 4-byte pixel
// layout; TLTargaRLEChannel decodes and encodes Targa run-length packets.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/targa/targa_format.h"
#include "framework/stream.h"

namespace zel {

class TLTargaRider : public TLRider {
 public:
  // Keeps the header, allocates the row buffer and converts the colour map
  // (`colorMap` holds MapBytes() bytes; needed with colour-map type 1).
  void Setup(const targa::Header& header, const std::uint8_t* colorMap);

  // One row per read; one or more whole rows per write.
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int32_t ReadLong(void* target) override;
  std::int32_t WriteLong(std::uint32_t value) override;
  std::int32_t ReadByte(void* target) override;
  std::int32_t WriteByte(std::uint32_t value) override;

  std::int32_t DitherPhase() const { return ditherPhase_; }

 private:
  void ConvertIndexed(const std::uint8_t* in, std::uint32_t* out, std::int32_t width) const;

  targa::Header header_;
  std::int32_t entryBytes_ = 0;
  std::int32_t depth_ = 0;
  std::vector<std::uint8_t> row_;
  bool mapped_ = false;
  bool mapUsable_ = false;              // the entry size is one the rider converts
  std::vector<std::uint32_t> palette_;  // stored entries, converted
  std::int32_t ditherPhase_ = 0;
};

class TLTargaRLEChannel : public TLChannel {
 public:
  void SetPixelSize(std::int32_t bytes) { pixelSize_ = bytes; }

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;

 private:
  template <int Size>
  void Encode(const std::uint8_t* pixels, std::int32_t count);

  std::int32_t pixelSize_ = 0;
  // Writing scratch, kept across calls: neighbour equality bits and packets.
  std::vector<std::uint64_t> equal_;
  std::vector<std::uint8_t> packets_;
  // The unfinished packet between two reads: pixels left and its kind.
  std::int32_t left_ = 0;
  bool run_ = false;
  std::uint8_t runValue_[4] = {};
};

}  // namespace zel
