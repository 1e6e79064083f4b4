/*
 * Turns stored Targa pixels into rows of 4-byte pixels. TLTargaRider::Setup must come first: it
 * keeps the header, sizes the row buffer and converts the colour map. Each Read then fetches one
 * stored row from the channel, converts it by depth and kind, and mirrors it if the file runs
 * right to left. For coded files the channel is a TLTargaRLEChannel, which unpacks the packets and
 * carries an unfinished one over to the next read.
 */
#include "formats/targa/targa_rider.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "framework/pixels.h"

namespace zel {

namespace targa {

namespace {
constexpr int kKinds[] = {101, 102, 103, 104, 105, 106, 107, 108, 0};
}

int ClassifyKind(const Header& h) {
  // Headers with either of the descriptor's top two bits set are refused.
  if (h.Descriptor() & 0xC0) return 0;
  int base;
  switch (h.ImageType()) {
    case kColorMapped:
    case kTrueColor:
    case kGrey: base = 101; break;
    case kRleColorMapped:
    case kRleTrueColor:
    case kRleGrey: base = 105; break;
    default: return 0;
  }
  // The kind is the base plus a step for the depth: run-length true colour at 24 bits gives 105 +
  // 1 = 106.
  switch (h.PixelDepth()) {
    case 32: return base;
    case 24: return base + 1;
    case 16: return base + 2;
    case 8: return base + 3;
    default: return 0;
  }
}

bool IsReadableKind(int kind) {
  // The table itself ends in 0, so a refused header's 0 must be ruled out before the search.
  return kind != 0 && std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

}  // namespace targa

namespace {

constexpr std::uint32_t kOpaque = 0xFF000000u;
constexpr std::uint32_t kBlack = kOpaque;  // a pixel without a stored colour-map entry

// Blue is the lowest byte, so on a little-endian machine the pixel lies in memory as blue, green,
// red, alpha.
inline std::uint32_t Bgr(std::uint32_t b, std::uint32_t g, std::uint32_t r) {
  return b | g << 8 | r << 16;
}

// 5-5-5 word: each channel × 8; bit 15 set means transparent.
inline std::uint32_t From555(std::uint32_t w) {
  // The low three bits stay clear, so full intensity 31 becomes 248, not 255.
  return Bgr((w & 31) << 3, ((w >> 5) & 31) << 3, ((w >> 10) & 31) << 3);
}
inline std::uint32_t From16(std::uint32_t w) { return From555(w) | ((w & 0x8000) ? 0 : kOpaque); }

inline void Store(std::uint8_t* out, std::uint32_t pixel) { std::memcpy(out, &pixel, 4); }

// A row stored right to left, turned round in place.
void Mirror(std::uint8_t* row, std::int32_t width) {
  // A middle pixel stays where it is, and for width 0 the loop does not run.
  for (std::int32_t l = 0, r = width - 1; l < r; ++l, --r)
    std::swap_ranges(row + 4 * std::size_t(l), row + 4 * std::size_t(l) + 4,
                     row + 4 * std::size_t(r));
}

}  // namespace

void TLTargaRider::Setup(const targa::Header& header, const std::uint8_t* colorMap) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000;
  // A phase from 0 to 7 out of the clock's milliseconds; Write passes it to the dither for 16-bit
  // files.
  ditherPhase_ = static_cast<std::int32_t>(ms % 8);
  header_ = header;
  try {
    // Four bytes a pixel hold a stored row of any readable depth.
    row_.assign(std::size_t(header.Width()) * 4, 0);
  } catch (const std::bad_alloc&) {
    throw errOutOfMemory;
  }
  mapped_ = false;
  if (header.Mapped()) {
    if (!colorMap) throw errBadParameter;
    entryBytes_ = (header.EntrySize() + 7) / 8;
    const std::int32_t entries = header.MapLength();
    try {
      palette_.assign(std::size_t(entries), kBlack);
    } catch (const std::bad_alloc&) {
      row_ = {};
      throw errOutOfMemory;
    }
    // Stays true for a map with no entries, whatever its entry size; every index then reads as
    // black.
    mapUsable_ = true;
    const std::uint8_t* e = colorMap;
    for (std::int32_t i = 0; i < entries; ++i, e += entryBytes_) {
      switch (header.EntrySize()) {
        // A 15-bit entry is opaque whatever its top bit says; in a 16-bit entry that bit makes it
        // transparent.
        case 15: palette_[i] = From555(std::uint32_t(e[0] | e[1] << 8)) | kOpaque; break;
        case 16: palette_[i] = From16(std::uint32_t(e[0] | e[1] << 8)); break;
        case 24: palette_[i] = Bgr(e[0], e[1], e[2]) | kOpaque; break;
        case 32: palette_[i] = Bgr(e[0], e[1], e[2]) | std::uint32_t(e[3]) << 24; break;
        default: mapUsable_ = false; break;  // refused at the first pixel
      }
      if (!mapUsable_) break;
    }
    mapped_ = true;
  } else if (header.ColorMapType() > 1) {
    throw errBadFormat;
  }
  depth_ = header.PixelDepth();
}

void TLTargaRider::ConvertIndexed(const std::uint8_t* in, std::uint32_t* out,
                                  std::int32_t width) const {
  const std::uint32_t first = header_.FirstEntry();
  const std::uint32_t entries = static_cast<std::uint32_t>(palette_.size());
  const std::uint32_t* map = palette_.data();
  const int bytes = depth_ / 8;
  for (std::int32_t x = 0; x < width; ++x, in += bytes) {
    std::uint32_t index = in[0];
    if (bytes > 1) index |= std::uint32_t(in[1]) << 8;
    if (bytes > 2) index |= std::uint32_t(in[2]) << 16;
    if (bytes > 3) index |= std::uint32_t(in[3]) << 24;
    // Below the first entry the difference wraps to a large value: no entry.
    std::uint32_t k = index - first;
    // With first = 16, index 18 takes entry 2, while index 10 wraps to 0xFFFFFFFA and gives black.
    out[x] = k < entries ? map[k] : kBlack;
  }
}

std::int32_t TLTargaRider::Read(void* buffer, std::int32_t count) {
  if (!channel_) throw errRead;
  // The count must be exactly one row of the header's width; the row buffer and the mirroring rely
  // on it.
  if (!buffer || count < 0 || count % 4 != 0 || count / 4 != header_.Width()) throw errBadParameter;
  if (depth_ != 8 && depth_ != 16 && depth_ != 24 && depth_ != 32) throw errBadFormat;
  if (mapped_ && !mapUsable_) throw errBadFormat;
  const std::int32_t width = count / 4;
  const std::int32_t fileBytes = width * (depth_ / 8);
  auto* out = static_cast<std::uint8_t*>(buffer);

  // These pixels already have the output layout, so they are read straight into the caller's
  // buffer, with alpha as stored.
  if (depth_ == 32 && !mapped_) {
    if (channel_->Read(out, fileBytes) != fileBytes) throw errRead;
    if (header_.RightFirst()) Mirror(out, width);
    return count;
  }
  if (channel_->Read(row_.data(), fileBytes) != fileBytes) throw errRead;
  const std::uint8_t* in = row_.data();

  if (mapped_) {
    std::uint32_t converted[256];
    // Convert in blocks into aligned storage, then copy out.
    for (std::int32_t x = 0; x < width; x += 256) {
      // A row of 600 pixels goes in blocks of 256, 256 and 88.
      std::int32_t n = std::min(256, width - x);
      ConvertIndexed(in + std::size_t(x) * (depth_ / 8), converted, n);
      std::memcpy(out + std::size_t(x) * 4, converted, std::size_t(n) * 4);
    }
    if (header_.RightFirst()) Mirror(out, width);
    return count;
  }
  // The loops below move `out` along, so the row's start is kept for Mirror.
  std::uint8_t* const row = out;
  switch (depth_) {
    case 24: AddFourthBytes(in, out, width); break;
    case 16:
      if (header_.GreyWithAlpha()) {
        for (std::int32_t x = 0; x < width; ++x, in += 2, out += 4)
          Store(out, std::uint32_t(in[0]) * 0x010101u | std::uint32_t(in[1]) << 24);
      } else {
        for (std::int32_t x = 0; x < width; ++x, in += 2, out += 4)
          Store(out, From16(std::uint32_t(in[0] | in[1] << 8)));
      }
      break;
    case 8:
      for (std::int32_t x = 0; x < width; ++x, ++in, out += 4)
        Store(out, std::uint32_t(in[0]) * 0x010101u | kOpaque);
      break;
  }
  // Mirroring comes after the conversion, so it deals with 4-byte pixels whatever the stored
  // depth.
  if (header_.RightFirst()) Mirror(row, width);
  return count;
}

std::int32_t TLTargaRider::ReadLong(void*) { throw errRead; }
std::int32_t TLTargaRider::ReadByte(void*) { throw errRead; }
std::int32_t TLTargaRider::WriteLong(std::uint32_t) { throw errWrite; }
std::int32_t TLTargaRider::WriteByte(std::uint32_t) { throw errWrite; }

std::int32_t TLTargaRLEChannel::Read(void* buffer, std::int32_t count) {
  if (!buffer || !lower_) throw errBadParameter;
  if (count <= 0) return count;
  // The upper limit of 4 also keeps a run's pixel within runValue_.
  if (pixelSize_ < 1 || pixelSize_ > 4 || count % pixelSize_ != 0) throw errBadParameter;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::int32_t size = pixelSize_;
  std::int32_t wanted = count / size;
  while (wanted > 0) {
    // A packet may reach past the end of a row. With rows of 10 pixels, a run of 16 gives 10 now
    // and leaves 6 in left_, which the next call uses before it reads another packet header.
    if (left_ == 0) {
      std::uint8_t packet;
      if (lower_->Read(&packet, 1) != 1) throw errRead;
      run_ = (packet & 0x80) != 0;
      // The low seven bits hold the count less one: 0x83 is a run of 4 pixels, 0x03 is 4 raw
      // pixels.
      left_ = (packet & 0x7F) + 1;
      if (run_ && lower_->Read(runValue_, size) != size) throw errRead;
    }
    const std::int32_t n = std::min(left_, wanted);
    const std::size_t bytes = std::size_t(n) * std::size_t(size);
    if (run_) {
      // One pixel, then doubling copies of what is already filled.
      std::memcpy(out, runValue_, std::size_t(size));
      std::size_t filled = std::size_t(size);
      while (filled < bytes) {
        // Copying no more than is already filled keeps source and target apart, as memcpy needs.
        // Ten 3-byte pixels fill up as 3, 6, 12, 24 and 30 bytes.
        std::size_t chunk = std::min(filled, bytes - filled);
        std::memcpy(out + filled, out, chunk);
        filled += chunk;
      }
    } else if (lower_->Read(out, static_cast<std::int32_t>(bytes)) !=
               static_cast<std::int32_t>(bytes)) {
      // All the raw pixels that fit, in one read.
      throw errRead;
    }
    out += bytes;
    wanted -= n;
    left_ -= n;
  }
  return count;
}

}  // namespace zel
