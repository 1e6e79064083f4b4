// Writing side of the Targa rider and run-length channel.
#include <cstring>

#include "formats/targa/targa_rider.h"
#include "framework/dither.h"

namespace zel {

std::int32_t TLTargaRider::Write(const void* buffer, std::int32_t count) {
  if (!channel_) throw errWrite;
  if (!buffer || count < 0 || count % 4 != 0 || count / 4 != header_.Width()) throw errBadParameter;
  const std::int32_t width = count / 4;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::int32_t fileBytes;
  const void* out = row_.data();
  switch (depth_) {
    case 32:
      fileBytes = count;
      out = in;  // the caller's row is already in the file's form
      break;
    case 24: {
      fileBytes = width * 3;
      std::uint8_t* o = row_.data();
      for (std::int32_t x = 0; x < width; ++x, in += 4, o += 3) {
        o[0] = in[0];
        o[1] = in[1];
        o[2] = in[2];
      }
      break;
    }
    case 16:
      fileBytes = width * 2;
      Dither555(in, row_.data(), width, ditherPhase_);
      break;
    default:
      throw errNotImplemented;
  }
  if (fileBytes == 0) return count;  // an empty row: the row buffer may be null
  if (channel_->Write(out, fileBytes) != fileBytes) throw errWrite;
  return count;
}

namespace {

// Pixel equality over Size bytes, as fixed-size loads the compiler folds.
template <int Size>
inline bool Same(const std::uint8_t* a, const std::uint8_t* b) {
  return std::memcmp(a, b, Size) == 0;
}

// Packets of one call gathered for the lower channel: short packets are the
// common case in dithered and noisy rows, and one lower write per packet would
// cost more than the coding. Bounded, on the stack, emptied before returning.
class PacketOut {
 public:
  explicit PacketOut(TLChannel* lower) : lower_(lower) {}
  void Put(const std::uint8_t* data, std::size_t bytes) {
    if (used_ + bytes > sizeof buffer_) Flush();
    std::memcpy(buffer_ + used_, data, bytes);
    used_ += bytes;
  }
  void Flush() {
    const auto bytes = static_cast<std::int32_t>(used_);
    used_ = 0;
    if (bytes && lower_->Write(buffer_, bytes) != bytes) throw errWrite;
  }

 private:
  TLChannel* lower_;
  std::size_t used_ = 0;
  std::uint8_t buffer_[8192];  // holds several packets of the largest kind (1 + 128 × 4)
};

// Codes one call's pixels completely into packets; nothing carries over.
template <int Size>
void Encode(TLChannel* lower, const std::uint8_t* p, std::int32_t pixels) {
  PacketOut out(lower);
  std::int32_t i = 0;
  while (i < pixels) {
    const std::uint8_t* at = p + std::size_t(i) * Size;
    const std::int32_t left = pixels - i;
    std::int32_t count = 1;
    if (left >= 2 && Same<Size>(at, at + Size)) {
      // Run: while the next pixel equals this one, up to 128.
      count = 2;
      while (count < 128 && count < left && Same<Size>(at, at + std::size_t(count) * Size)) ++count;
      std::uint8_t packet[1 + Size];
      packet[0] = static_cast<std::uint8_t>(0x80 | (count - 1));
      std::memcpy(packet + 1, at, Size);
      out.Put(packet, 1 + Size);
    } else {
      // Raw: ends before 128 pixels only where an equal pair starts; the first
      // pixel of that pair closes this packet.
      if (left >= 2) {
        count = 2;
        while (count < 128 && count < left &&
               !Same<Size>(at + std::size_t(count - 1) * Size, at + std::size_t(count) * Size))
          ++count;
      }
      const std::uint8_t header = static_cast<std::uint8_t>(count - 1);
      out.Put(&header, 1);
      out.Put(at, std::size_t(count) * Size);
    }
    i += count;
  }
  out.Flush();
}

}  // namespace

std::int32_t TLTargaRLEChannel::Write(const void* buffer, std::int32_t count) {
  if (!buffer || !lower_) throw errBadParameter;
  if (count <= 0) return count;
  if (pixelSize_ < 1 || pixelSize_ > 4 || count % pixelSize_ != 0) throw errBadParameter;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  const std::int32_t pixels = count / pixelSize_;
  switch (pixelSize_) {
    case 1: Encode<1>(lower_.get(), p, pixels); break;
    case 2: Encode<2>(lower_.get(), p, pixels); break;
    case 3: Encode<3>(lower_.get(), p, pixels); break;
    case 4: Encode<4>(lower_.get(), p, pixels); break;
  }
  return count;
}

}  // namespace zel
