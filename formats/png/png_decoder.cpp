#include "formats/png/png_decoder.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "formats/png/png_encoder.h"
#include "formats/png/png_unfilter.h"

namespace zel {

namespace {

using png::Be32;
using png::ChunkName;
using png::Crc32;

constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::uint32_t kIHDR = ChunkName("IHDR");
constexpr std::uint32_t kPLTE = ChunkName("PLTE");
constexpr std::uint32_t kTRNS = ChunkName("tRNS");
constexpr std::uint32_t kIEND = ChunkName("IEND");

// Adam7: first column and row, and their steps, of each pass.
constexpr int kXStart[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr int kYStart[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr int kXStep[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr int kYStep[7] = {8, 8, 8, 4, 4, 2, 2};

bool CrcMatches(png::FileBytes& file, std::uint32_t crc) {
  std::uint8_t stored[4];
  return file.Read(stored, 4) && Be32(stored) == crc;
}

// Passes over a chunk's data and checksum. A bad checksum fails a critical
// chunk; an ancillary one is dropped (`*dropped`).
bool SkipChunk(png::FileBytes& file, std::uint32_t name, std::uint64_t length, std::uint32_t crc,
               bool* dropped = nullptr) {
  if (!file.Skip(length, &crc)) return false;
  const bool ok = CrcMatches(file, crc);
  if (dropped) *dropped = !ok;
  return ok || (name & 0x20000000u) != 0;
}

bool ValidHeader(std::uint32_t width, std::uint32_t height, int depth, int type, int compression,
                 int filter, int interlace) {
  if (width == 0 || height == 0 || width > png::kMaxSide || height > png::kMaxSide) return false;
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return false;
  if (type != 0 && type != 2 && type != 3 && type != 4 && type != 6) return false;
  if ((type == 3 && depth > 8) || ((type == 2 || type == 4 || type == 6) && depth < 8))
    return false;
  return interlace < 2 && compression == 0 && filter == 0;
}

}  // namespace

TLPngReadChannel::TLPngReadChannel() = default;

TLPngReadChannel::~TLPngReadChannel() { StopInflating(); }

void TLPngReadChannel::OpenRead(const char* fileName, png::HeaderRecord* header) {
  if (!fileName || !header) throw errBadParameter;
  if (open_) throw errWrongMode;
  if (!source_.Open(fileName)) throw errOpen;
  if (!file_.Open(source_)) throw errOutOfMemory;
  open_ = true;

  // The chunks up to the first IDAT header, with libpng's checks: only IHDR,
  // PLTE and tRNS are read; every other chunk is passed over, a critical one
  // it does not know fails the file.
  std::uint8_t signature[8];
  if (!file_.Read(signature, 8) || std::memcmp(signature, kSignature, 8) != 0) {
    failed_ = true;
    throw errRead;
  }
  bool haveHeader = false, havePalette = false, haveTransparency = false;
  std::uint32_t width = 0, height = 0;
  int depth = 0, type = 0, interlace = 0, compression = 0, filter = 0;
  int paletteSize = 0, transCount = 0;
  std::uint8_t palette[256][3] = {};
  std::uint8_t transAlpha[256] = {};
  std::uint16_t key[3] = {};
  auto fail = [this]() -> void {
    failed_ = true;
    throw errRead;
  };
  for (;;) {
    std::uint32_t length = 0, name = 0, crc = 0;
    if (!png::ReadChunkHeader(file_, &length, &name, &crc)) fail();
    if (name == png::kIDAT) {
      if (!haveHeader || (type == 3 && !havePalette)) fail();
      idat_.offset = file_.Offset();
      idat_.length = length;
      break;
    }
    if (name == kIHDR) {
      if (haveHeader || length != 13) fail();
      haveHeader = true;
      std::uint8_t b[13];
      if (!file_.Read(b, 13) || !CrcMatches(file_, Crc32(crc, b, 13))) fail();
      width = Be32(b);
      height = Be32(b + 4);
      if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) fail();
      depth = b[8];
      type = b[9];
      compression = b[10];
      filter = b[11];
      interlace = b[12];
      if (!ValidHeader(width, height, depth, type, compression, filter, interlace)) fail();
    } else if (name == kIEND) {
      fail();  // before any image data
    } else if (name == kPLTE) {
      if (!haveHeader || havePalette) fail();
      havePalette = true;
      if ((type & 2) == 0 || length > 768 || length % 3 != 0) {
        // Ignored in a grey file; wrong-sized, it fails only a palette file.
        const bool wrongSize = (type & 2) != 0;
        if (!SkipChunk(file_, name, length, crc) || (wrongSize && type == 3)) fail();
        continue;
      }
      const int limit = type == 3 ? 1 << depth : 256;
      const int count = std::min(int(length / 3), limit);
      if (!file_.Read(palette, std::size_t(count) * 3)) fail();
      crc = Crc32(crc, &palette[0][0], std::size_t(count) * 3);
      if (!SkipChunk(file_, name, length - std::uint32_t(count) * 3, crc) || count == 0) fail();
      paletteSize = count;
      transCount = 0;  // a tRNS before the palette is cancelled
    } else if (name == kTRNS) {
      if (!haveHeader) fail();
      std::uint32_t want = 0;
      if (haveTransparency || type == 4 || type == 6) {
        want = 0;
      } else if (type == 0) {
        want = length == 2 ? 2 : 0;
      } else if (type == 2) {
        want = length == 6 ? 6 : 0;
      } else if (havePalette && length > 0 && length <= std::uint32_t(paletteSize)) {
        want = length;
      }
      if (want == 0) {
        if (!SkipChunk(file_, name, length, crc)) fail();
        continue;
      }
      std::uint8_t body[256];
      if (!file_.Read(body, want)) fail();
      bool dropped = false;
      if (!SkipChunk(file_, name, 0, Crc32(crc, body, want), &dropped)) fail();
      if (dropped) continue;
      haveTransparency = true;
      if (type == 3) {
        std::memcpy(transAlpha, body, want);
        transCount = int(want);
      } else {
        for (std::uint32_t i = 0; i < want / 2; ++i)
          key[i] = std::uint16_t(body[2 * i] << 8 | body[2 * i + 1]);
        transCount = 1;
      }
    } else {
      // Every other chunk; a critical one is one the reader does not handle.
      if (!SkipChunk(file_, name, length, crc) || (name & 0x20000000u) == 0) fail();
    }
  }
  if (std::uint64_t(width) * height > std::uint64_t(png::kMaxPixels)) fail();

  header_ = {std::int32_t(width), std::int32_t(height), type,   depth,
             interlace,           compression,          filter, interlace ? 7 : 1};
  *header = header_;
  alphaDepth_ = (type & 4) != 0 || haveTransparency ? 8 : 0;
  rowBytes_ = std::int32_t(width) * 4;
  totalCalls_ = std::int64_t(header_.passes) * height;

  format_.colorType = type;
  format_.bitDepth = depth;
  format_.transparent = (type == 0 || type == 2) && transCount > 0;
  std::memcpy(format_.key, key, sizeof key);
  if (type == 3) {
    for (int i = 0; i < 256; ++i) {
      const std::uint32_t a = i < transCount ? transAlpha[i] : 255;
      format_.palette[i] = i < paletteSize
                               ? std::uint32_t(palette[i][2]) | std::uint32_t(palette[i][1]) << 8 |
                                     std::uint32_t(palette[i][0]) << 16 | a << 24
                               : a << 24;
    }
  }
  converter_ = std::make_unique<png::PixelConverter>(format_);

  const int bits = png::PixelBits(type, depth);
  bpp_ = std::max(1, bits / 8);
  const int passes = header_.passes;
  plan_.passFirst.assign(std::size_t(passes), 0);
  plan_.passRows.assign(std::size_t(passes), 0);
  plan_.passBytes.assign(std::size_t(passes), 0);
  std::int64_t rows = 0;
  for (int p = 0; p < passes; ++p) {
    const std::uint32_t xs = interlace ? std::uint32_t(kXStart[p]) : 0,
                        dx = interlace ? kXStep[p] : 1;
    const std::uint32_t ys = interlace ? std::uint32_t(kYStart[p]) : 0,
                        dy = interlace ? kYStep[p] : 1;
    const std::uint32_t w = width > xs ? (width - xs + dx - 1) / dx : 0;
    const std::uint32_t h = height > ys ? (height - ys + dy - 1) / dy : 0;
    plan_.passFirst[std::size_t(p)] = rows;
    if (w == 0 || h == 0) continue;
    plan_.passRows[std::size_t(p)] = std::int32_t(h);
    plan_.passBytes[std::size_t(p)] = (std::size_t(w) * std::size_t(bits) + 7) / 8 + 1;
    rows += h;
  }
  plan_.rows = rows;
}

void TLPngReadChannel::Start() {
  started_ = true;
  std::size_t stride = 0, total = 0;
  for (std::size_t p = 0; p < plan_.passBytes.size(); ++p) {
    stride = std::max(stride, plan_.passBytes[p]);
    total += plan_.passBytes[p] * std::size_t(plan_.passRows[p]);
  }
  const bool inline_ = std::size_t(plan_.rows) * stride <= tuning_.inlineBytes;
  // Each slot has room for the filters' reading past the row's end, so they
  // never read a row the other thread is writing.
  const std::size_t slotBytes = stride + png::kUnfilterSlack;
  const std::int64_t slots =
      inline_ ? plan_.rows : std::max<std::int64_t>(4, std::int64_t(tuning_.ringBytes / slotBytes));
  try {
    ringBytes_.resize(std::size_t(slots) * slotBytes);
    prev_.assign(stride + png::kUnfilterSlack, 0);
    cur_.assign(stride + png::kUnfilterSlack, 0);
    if (header_.interlace) pixels_.resize(std::size_t(rowBytes_));
  } catch (const std::bad_alloc&) {
    throw errOutOfMemory;
  }
  ring_.data = ringBytes_.data();
  ring_.stride = slotBytes;
  ring_.slots = slots;
  const auto imageBytes = std::int64_t(total);
  // A stream is read once: by the exact inflater, without a check beside it.
  const bool fast = source_.Seekable();
  if (inline_) {
    if (fast) png::CheckStream(source_, idat_, imageBytes, check_);
    png::InflateRows(file_, idat_, plan_, ring_, check_, false, fast);
    return;
  }
  try {
    // Beside the consumer, the inflater and the checker, a few threads
    // check later stretches of a long stream ahead.
    const int helpers =
        tuning_.helpers >= 0 ? tuning_.helpers : std::clamp(png::EncodeThreads() - 3, 0, 6);
    if (fast)
      checker_ = std::thread([this, helpers, imageBytes] {
        png::CheckStream(source_, idat_, imageBytes, check_, helpers, tuning_);
      });
    inflater_ = std::thread(
        [this, fast] { png::InflateRows(file_, idat_, plan_, ring_, check_, true, fast); });
  } catch (const std::system_error&) {
    StopInflating();
    throw errOutOfMemory;
  }
}

void TLPngReadChannel::StopInflating() {
  if (!inflater_.joinable() && !checker_.joinable()) return;
  check_.stop.store(true, std::memory_order_relaxed);
  source_.stop.store(true, std::memory_order_relaxed);
  ring_.stop.store(true, std::memory_order_release);
  ring_.released.store(png::RowRing::kAllReleased, std::memory_order_release);
  ring_.released.notify_all();
  if (checker_.joinable()) checker_.join();
  // The checker has stored its last word and woken any waiter.
  if (inflater_.joinable()) inflater_.join();
}

bool TLPngReadChannel::WaitForRow(std::int64_t g) {
  for (bool told = false;;) {
    const std::int64_t v = ring_.produced.load(std::memory_order_acquire);
    if ((v & ~png::kFinished) > g) return true;
    if (v & png::kFinished) return false;
    if (!told) {
      ring_.released.notify_one();
      told = true;
      continue;
    }
    ring_.produced.wait(v, std::memory_order_acquire);
  }
}

void TLPngReadChannel::ReadPassRow(std::int32_t pass, std::int32_t y, std::uint8_t* out) {
  const bool interlaced = header_.interlace != 0;
  const std::size_t p = std::size_t(pass);
  if (plan_.passRows[p] == 0) return;
  const int ys = interlaced ? kYStart[pass] : 0, dy = interlaced ? kYStep[pass] : 1;
  if (y < ys || (y - ys) % dy != 0) return;
  const std::int64_t sub = (y - ys) / dy;
  const std::int64_t g = plan_.passFirst[p] + sub;
  if (!WaitForRow(g)) Fail();
  const std::size_t bytes = plan_.passBytes[p] - 1;
  const std::uint8_t* slot = ring_.Slot(g);
  if (sub == 0) std::fill(prev_.begin(), prev_.end(), 0);
  const bool ok = png::Unfilter(slot[0], slot + 1, cur_.data(), prev_.data(), bytes, bpp_);
  ring_.released.store(g + 1, std::memory_order_release);
  if ((g + 1) % png::RowRing::kWakeEvery == 0) ring_.released.notify_one();
  if (!ok) {
    failed_ = true;
    throw errRead;
  }
  std::swap(prev_, cur_);
  const std::uint32_t width = std::uint32_t(header_.width);
  if (!interlaced) {
    converter_->Convert(prev_.data(), out, width);
    return;
  }
  const std::uint32_t xs = std::uint32_t(kXStart[pass]), dx = std::uint32_t(kXStep[pass]);
  const std::uint32_t w = (width - xs + dx - 1) / dx;
  converter_->Convert(prev_.data(), pixels_.data(), w);
  for (std::uint32_t i = 0; i < w; ++i)
    std::memcpy(out + std::size_t(xs + i * dx) * 4, pixels_.data() + std::size_t(i) * 4, 4);
}

std::int32_t TLPngReadChannel::Read(void* buffer, std::int32_t length) {
  if (!open_) throw errWrongMode;
  if (!buffer || length != rowBytes_) throw errBadParameter;
  if (failed_ || calls_ >= totalCalls_) throw errRead;
  if (!started_) Start();
  const std::int32_t height = header_.height;
  const std::int32_t pass = std::int32_t(calls_ / height);
  const std::int32_t y = std::int32_t(calls_ % height);
  ReadPassRow(pass, y, static_cast<std::uint8_t*>(buffer));
  if (++calls_ == totalCalls_) {
    // The last row also ends the image data, as libpng ends it.
    WaitForRow(plan_.rows);
    if (ring_.result.load(std::memory_order_relaxed) != png::RowRing::kReadable) Fail();
  }
  return length;
}

void TLPngReadChannel::Fail() {
  failed_ = true;
  throw ring_.result.load(std::memory_order_relaxed) == png::RowRing::kOutOfMemory ? errOutOfMemory
                                                                                   : errRead;
}

std::int32_t TLPngReadChannel::Write(const void*, std::int32_t) { throw errWrongMode; }

std::int32_t TLPngReadChannel::Close() {
  StopInflating();
  file_.Close();
  source_.Close();
  open_ = false;
  return 0;
}

}  // namespace zel
