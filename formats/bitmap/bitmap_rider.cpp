#include "formats/bitmap/bitmap_rider.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "framework/dither.h"
#include "framework/pixels.h"

namespace zel {

namespace bitmap {

bool MasksUsable(const BitFields& f, int bitCount) {
  const std::uint64_t pixel = (std::uint64_t(1) << bitCount) - 1;
  auto usable = [pixel](std::uint32_t mask) {
    if (mask == 0) return true;
    const std::uint32_t run = mask >> std::countr_zero(mask);
    return (mask & ~pixel) == 0 && (run & (run + 1)) == 0 && std::popcount(mask) <= 8;
  };
  if (f.red == 0 || f.green == 0 || f.blue == 0) return false;
  if (!usable(f.red) || !usable(f.green) || !usable(f.blue) || !usable(f.alpha)) return false;
  const std::uint32_t all[] = {f.red, f.green, f.blue, f.alpha};
  std::uint32_t seen = 0;
  for (std::uint32_t m : all) {
    if (seen & m) return false;
    seen |= m;
  }
  return true;
}

}  // namespace bitmap

namespace {

constexpr std::uint32_t kBlack = 0xFF000000u;  // opaque black: an index past the table

inline void Store(std::uint8_t* out, std::uint32_t pixel) { std::memcpy(out, &pixel, 4); }

}  // namespace

void TLBitmapRider::Reset() {
  header_ = {};
  bitCount_ = 0;
  rowBytes_ = 0;
  row_ = {};
  identity32_ = false;
}

void TLBitmapRider::Setup(const bitmap::InfoHeader& header, const std::uint8_t* colourTable,
                          const bitmap::BitFields* fields) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000;
  ditherPhase_ = static_cast<std::int32_t>(ms % 8);
  Reset();
  const std::int32_t bits = header.BitCount();
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    throw errBadParameter;
  header_ = header;
  bitCount_ = bits;
  if (header.Indexed()) {
    if (!colourTable) {
      Reset();
      throw errBadParameter;
    }
    const std::uint32_t limit = 1u << bits;
    const std::uint32_t entries = header.ClrUsed() < limit ? header.ClrUsed() : limit;
    for (std::uint32_t i = 0; i < 256; ++i) palette_[i] = kBlack;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint8_t* e = colourTable + 4 * i;
      palette_[i] =
          kBlack | std::uint32_t(e[0]) | std::uint32_t(e[1]) << 8 | std::uint32_t(e[2]) << 16;
    }
  } else if (bits == 16 || bits == 32) {
    bitmap::BitFields f = fields ? *fields
                          : bits == 16
                              ? bitmap::kStandard16
                              : bitmap::BitFields{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    if (!bitmap::MasksUsable(f, bits)) {
      Reset();
      throw errBadParameter;
    }
    SetupMasks(f);
  }
  // Negative widths get no row: every read and write refuses them.
  const std::int64_t rowBytes = header.Width() < 0 ? 0 : bitmap::RowBytes(bits, header.Width());
  if (rowBytes > INT32_MAX) {
    Reset();
    throw errBadParameter;
  }
  rowBytes_ = static_cast<std::int32_t>(rowBytes);
}

void TLBitmapRider::SetupMasks(const bitmap::BitFields& f) {
  identity32_ = bitCount_ == 32 && f.red == 0x00FF0000 && f.green == 0x0000FF00 &&
                f.blue == 0x000000FF && f.alpha == 0xFF000000;
  // Output byte order: blue, green, red, alpha.
  const std::uint32_t masks[4] = {f.blue, f.green, f.red, f.alpha};
  for (int c = 0; c < 4; ++c) {
    const std::uint32_t m = masks[c];
    Channel& ch = channels_[c];
    ch.shift = m ? std::countr_zero(m) : 0;
    ch.mask = m >> ch.shift;
    const int bits = std::popcount(m);
    for (std::uint32_t v = 0; v < 256; ++v) {
      std::uint32_t value;
      if (c == 3) {
        // Alpha spans the full range, so an opaque value stays opaque; no
        // alpha mask means opaque.
        value = bits == 0 ? 255 : (v & ch.mask) * 255 / ch.mask;
      } else {
        // Colours keep their stored steps: a 5-bit channel × 8, 6-bit × 4.
        value = bits == 0 ? 0 : ((v & ch.mask) << (8 - bits)) & 0xFF;
      }
      lut_[c][v] = value << (8 * c);
    }
  }
  if (bitCount_ != 16) return;
  // Colour channels only move bits, so a 16-bit word's colours are those of
  // its low byte and of its high byte together; alpha is scaled on its own.
  for (std::uint32_t v = 0; v < 256; ++v) {
    for (int half = 0; half < 2; ++half) {
      const std::uint32_t w = v << (8 * half);
      std::uint32_t colour = 0;
      for (int c = 0; c < 3; ++c) {
        const Channel& ch = channels_[c];
        const int bits = std::popcount(masks[c]);
        colour |= (((w >> ch.shift) & ch.mask) << (8 - bits)) << (8 * c);
      }
      halves_[half][v] = colour;
    }
  }
}

void TLBitmapRider::EnsureRowBuffer() {
  if (!row_.empty() || rowBytes_ == 0) return;
  try {
    row_.assign(std::size_t(rowBytes_), 0);
  } catch (const std::bad_alloc&) {
    throw errOutOfMemory;
  }
}

// Converts `width` file pixels at `in` into 4-byte pixels at `out`; the two
// do not overlap. 1- and 4-bit input starts on a whole byte.
void TLBitmapRider::Convert(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                            std::int32_t width) const {
  switch (bitCount_) {
    case 1:
      for (std::int32_t x = 0; x < width; ++x)
        Store(out + 4 * std::size_t(x), palette_[(in[x >> 3] >> (7 - (x & 7))) & 1]);
      break;
    case 4:
      for (std::int32_t x = 0; x < width; ++x)
        Store(out + 4 * std::size_t(x), palette_[(in[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]);
      break;
    case 8:
      for (std::int32_t x = 0; x < width; ++x) Store(out + 4 * std::size_t(x), palette_[in[x]]);
      break;
    case 24: AddFourthBytes(in, out, width); break;
    case 16: {
      const Channel a = channels_[3];
      for (std::int32_t x = 0; x < width; ++x, in += 2)
        Store(out + 4 * std::size_t(x), halves_[0][in[0]] | halves_[1][in[1]] |
                                            lut_[3][(bitmap::Get16(in) >> a.shift) & a.mask]);
      break;
    }
    case 32: {
      if (identity32_) {
        std::memcpy(out, in, 4 * std::size_t(width));
        break;
      }
      const Channel b = channels_[0], g = channels_[1], r = channels_[2], a = channels_[3];
      for (std::int32_t x = 0; x < width; ++x, in += 4) {
        const std::uint32_t w = bitmap::Get32(in);
        Store(out + 4 * std::size_t(x),
              lut_[0][(w >> b.shift) & b.mask] | lut_[1][(w >> g.shift) & g.mask] |
                  lut_[2][(w >> r.shift) & r.mask] | lut_[3][(w >> a.shift) & a.mask]);
      }
      break;
    }
  }
}

// Converts a file row read into the start of the caller's row, in place:
// blocks go from the last to the first, each copied aside before its pixels
// are written. A block's pixels never reach back over the input of the blocks
// before it, since no file pixel is longer than 4 bytes.
void TLBitmapRider::ConvertInPlace(std::uint8_t* row, std::int32_t width) const {
  constexpr std::int32_t kBlock = 256;  // a multiple of 8: blocks start on whole bytes
  std::uint8_t block[kBlock * 4];
  if (width <= 0 || identity32_) return;
  for (std::int32_t x0 = (width - 1) / kBlock * kBlock; x0 >= 0; x0 -= kBlock) {
    const std::int32_t n = std::min(kBlock, width - x0);
    const std::size_t first = std::size_t(x0) * std::size_t(bitCount_) / 8;
    std::memcpy(block, row + first, (std::size_t(n) * std::size_t(bitCount_) + 7) / 8);
    Convert(block, row + 4 * std::size_t(x0), n);
  }
}

std::int32_t TLBitmapRider::Read(void* buffer, std::int32_t count) {
  if (!channel_) throw errRead;
  if (!buffer || count < 0 || count % 4 != 0 || count / 4 != header_.Width() || bitCount_ == 0)
    throw errBadParameter;
  if (rowBytes_ == 0) return count;  // an empty row: nothing in the file
  const std::int32_t width = count / 4;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (header_.RunLength8()) {
    EnsureRowBuffer();
    if (channel_->Read(row_.data(), rowBytes_) != rowBytes_) throw errRead;
    Convert(row_.data(), out, width);
    return count;
  }
  // The file row (pad included) is never longer than the caller's row.
  if (channel_->Read(out, rowBytes_) != rowBytes_) throw errRead;
  ConvertInPlace(out, width);
  return count;
}

// Takes one or more whole rows; converted rows go to the channel in one write.
std::int32_t TLBitmapRider::Write(const void* buffer, std::int32_t count) {
  if (!channel_) throw errWrite;
  const std::int32_t width = header_.Width();
  const std::int32_t rowIn = width * 4;
  if (!buffer || count < 0 || (rowIn == 0 ? count != 0 : count == 0 || count % rowIn != 0))
    throw errBadParameter;
  if (header_.Indexed()) throw errNotImplemented;
  if (bitCount_ != 16 && bitCount_ != 24 && bitCount_ != 32) throw errBadParameter;
  if (rowBytes_ == 0) return count;  // an empty row has no bytes, and no row buffer
  const std::int32_t rows = count / rowIn;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  const std::int32_t bytes = rowBytes_ * rows;  // never more than count
  if (bitCount_ == 32) {
    // Row by row: the file's buffer takes rows from the caller's (cold)
    // memory faster than the kernel does in one large write.
    for (std::int32_t r = 0; r < rows; ++r, in += rowIn)
      if (channel_->Write(in, rowIn) != rowIn) throw errWrite;
    return count;
  }
  if (row_.size() < std::size_t(bytes)) {
    try {
      row_.resize(std::size_t(bytes));  // pad bytes stay zero
    } catch (const std::bad_alloc&) {
      throw errOutOfMemory;
    }
  }
  std::uint8_t* row = row_.data();
  for (std::int32_t r = 0; r < rows; ++r, row += rowBytes_) {
    if (bitCount_ == 16)
      Dither555(in, row, width, ditherPhase_);
    else
      DropFourthBytes(in, row, width);
    in += rowIn;
  }
  if (channel_->Write(row_.data(), bytes) != bytes) throw errWrite;
  return count;
}

std::int32_t TLBitmapRider::ReadLong(void*) { throw errRead; }
std::int32_t TLBitmapRider::ReadByte(void*) { throw errRead; }
std::int32_t TLBitmapRider::WriteLong(std::uint32_t) { throw errWrite; }
std::int32_t TLBitmapRider::WriteByte(std::uint32_t) { throw errWrite; }

std::int32_t TLBitmapRLE8Channel::Read(void* buffer, std::int32_t count) {
  if (!buffer || !lower_ || count < 0) throw errBadParameter;
  if (count == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int32_t remaining = count;
  while (remaining > 0) {
    std::uint8_t code[2];
    if (lower_->Read(code, 2) != 2) throw errRead;
    if (code[0] > 0) {  // a run of code[0] copies of code[1]
      const std::int32_t n = code[0];
      const std::int32_t fit = n < remaining ? n : remaining;
      std::memset(out, code[1], std::size_t(fit));
      out += fit;
      remaining -= fit;
      if (n > fit) throw errBadParameter;
      continue;
    }
    switch (code[1]) {
      case 0:  // end of line
      case 1:  // end of bitmap: ends this row the same way
        // Up to 3 bytes may be left: the pad of a row encoded to its width.
        if (remaining > 3) throw errBadFormat;
        return count;
      case 2:  // delta: skipped pixels have no value here
        throw errBadFormat;
      default: {  // code[1] literal bytes, padded to an even count
        const std::int32_t n = code[1];
        if (n > remaining) throw errBadParameter;
        if (lower_->Read(out, n) != n) throw errRead;
        out += n;
        remaining -= n;
        std::uint8_t pad;
        if ((n & 1) && lower_->Read(&pad, 1) != 1) throw errRead;
        break;
      }
    }
  }
  // A row filled to its padded length is followed by its end of line.
  std::uint8_t escape[2];
  if (lower_->Read(escape, 2) != 2) throw errRead;
  return count;
}

std::int32_t TLBitmapRLE8Channel::Write(const void*, std::int32_t) { throw errNotImplemented; }

}  // namespace zel
