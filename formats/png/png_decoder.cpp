/*
 * Delivers a PNG as 4-byte pixels, one image row per Read. OpenRead parses the header and fixes
 * the row layout and the pixel converter; the first Read calls Start, which inflates the whole
 * image at once or starts threads that fill ring_ while later Reads empty it. Each row is waited
 * for, unfiltered against the row before it and converted, and its slot is given back through
 * ring_.released. Rows therefore come strictly in file order, and a failure sticks: failed_ makes
 * later Reads throw.
 */
#include "formats/png/png_decoder.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "formats/png/png_encoder.h"
#include "formats/png/png_unfilter.h"
#include "formats/png/read/check.h"
#include "formats/png/read/header_reader.h"
#include "formats/png/read/inflate.h"

namespace zel {

TLPngReadChannel::TLPngReadChannel() = default;

TLPngReadChannel::~TLPngReadChannel() { StopInflating(); }

// open_ is set before the header is parsed, so after a bad header another OpenRead throws
// errWrongMode unless Close comes first.
void TLPngReadChannel::OpenRead(const char* fileName, png::HeaderRecord* header) {
  if (!fileName || !header) throw errBadParameter;
  if (open_) throw errWrongMode;
  if (!source_.Open(fileName)) throw errOpen;
  if (!file_.Open(source_)) throw errOutOfMemory;
  open_ = true;

  png::FileHeader h;
  if (!png::ReadFileHeader(file_, &h)) {
    failed_ = true;
    throw errRead;
  }
  idat_ = h.idat;
  metadata_ = std::move(h.metadata);
  const std::uint32_t width = h.width, height = h.height;
  const int type = h.type, depth = h.depth, interlace = h.interlace;
  header_ = {std::int32_t(width), std::int32_t(height), type,     depth,
             interlace,           h.compression,        h.filter, interlace ? 7 : 1};
  *header = header_;
  alphaDepth_ = (type & 4) != 0 || h.transparency ? 8 : 0;
  rowBytes_ = std::int32_t(width) * 4;
  totalCalls_ = std::int64_t(header_.passes) * height;

  format_.colorType = type;
  format_.bitDepth = depth;
  format_.transparent = (type == 0 || type == 2) && h.transCount > 0;
  std::memcpy(format_.key, h.key, sizeof h.key);
  if (type == 3) {
    // All 256 entries are filled, so an index past the file's palette still reads a defined
    // colour, black. Opaque red 255, green 128, blue 0 becomes 0xFFFF8000.
    for (int i = 0; i < 256; ++i) {
      const std::uint32_t a = i < h.transCount ? h.transAlpha[i] : 255;
      format_.palette[i] = i < h.paletteSize ? std::uint32_t(h.palette[i][2]) |
                                                   std::uint32_t(h.palette[i][1]) << 8 |
                                                   std::uint32_t(h.palette[i][0]) << 16 | a << 24
                                             : a << 24;
    }
  }
  converter_ = std::make_unique<png::PixelConverter>(format_);

  const int bits = png::PixelBits(type, depth);
  bpp_ = std::max(1, bits / 8);
  plan_ = png::RowPlan::For(width, height, bits, interlace != 0);
}

// The caller owns the result and must close it. As a duplicate it shares its file offset with
// source_'s descriptor. A failing fcntl also gives -1.
int TLPngReadChannel::DuplicateFile() const {
  if (!source_.IsOpen() || !source_.Seekable()) return -1;
  return ::fcntl(source_.Descriptor(), F_DUPFD_CLOEXEC, 0);
}

void TLPngReadChannel::Start() {
  started_ = true;
  std::size_t stride = 0;
  for (const std::size_t bytes : plan_.passBytes) stride = std::max(stride, bytes);
  const bool inline_ = std::size_t(plan_.rows) * stride <= tuning_.inlineBytes;
  // Each slot has room for the filters' reading past the row's end, so they
  // never read a row the other thread is writing.
  const std::size_t slotBytes = stride + png::kUnfilterSlack;
  // An inline image gets a slot per row, since nothing empties the ring while it is filled.
  // Otherwise at least 4: 600000-byte slots in a 2097152-byte ring would give 3.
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
  const std::int64_t imageBytes = plan_.Bytes();
  const int cpus = png::EncodeThreads();
  // A stream is read once: by the exact inflater, without a check beside it.
  // So is a file on one processor, where the check's second reading of the
  // data would only add to the time.
  const bool fast = source_.Seekable() && (cpus > 1 || tuning_.helpers >= 0);
  if (inline_) {
    if (fast) png::CheckStream(source_, idat_, imageBytes, check_);
    png::InflateRows(file_, idat_, plan_, ring_, check_, false, fast);
    return;
  }
  try {
    // Beside the consumer, the inflater and the checker, a few threads
    // check later stretches of a long stream ahead.
    // One helper alone walks less than its searching costs the others: two at least.
    const int spare = std::min(cpus - 3, 6);
    // A tuned count of 0 or more wins. Otherwise 8 processors give min(5, 6) = 5 helpers, 4 give 1
    // and so none, and 9 or more give 6.
    const int helpers = tuning_.helpers >= 0 ? tuning_.helpers : spare >= 2 ? spare : 0;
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
  // An inflater asleep on a full ring waits for released to change, so the stop flag alone would
  // not wake it and the join below would hang.
  ring_.released.store(png::RowRing::kAllReleased, std::memory_order_release);
  ring_.released.notify_all();
  if (checker_.joinable()) checker_.join();
  // The checker has stored its last word and woken any waiter.
  if (inflater_.joinable()) inflater_.join();
}

// The count is tested before the finished bit, so rows produced ahead of an error are still
// delivered: finished with 5 rows, g = 4 gives true and g = 5 false.
bool TLPngReadChannel::WaitForRow(std::int64_t g) {
  for (bool told = false;;) {
    const std::int64_t v = ring_.produced.load(std::memory_order_acquire);
    if ((v & ~png::RowRing::kFinished) > g) return true;
    if (v & png::RowRing::kFinished) return false;
    if (!told) {
      // ReadPassRow wakes the inflater only once in kWakeEvery rows, so it may be asleep beside
      // freed slots. Waking it here keeps the two threads from waiting for each other.
      ring_.released.notify_one();
      told = true;
      continue;
    }
    ring_.produced.wait(v, std::memory_order_acquire);
  }
}

// Calls for rows outside the pass leave out untouched. The third Adam7 pass has rows 4, 12, 20 and
// so on, so y = 12 gives sub = 1, its second row.
void TLPngReadChannel::ReadPassRow(std::int32_t pass, std::int32_t y, std::uint8_t* out) {
  const bool interlaced = header_.interlace != 0;
  const std::size_t p = std::size_t(pass);
  if (plan_.passRows[p] == 0) return;
  const png::Adam7Pass step = interlaced ? png::kAdam7[pass] : png::kWholeImage;
  const int ys = int(step.y0), dy = int(step.dy);
  if (y < ys || (y - ys) % dy != 0) return;
  const std::int64_t sub = (y - ys) / dy;
  const std::int64_t g = plan_.passFirst[p] + sub;
  if (!WaitForRow(g)) Fail();
  const std::size_t bytes = plan_.passBytes[p] - 1;
  const std::uint8_t* slot = ring_.Slot(g);
  // PNG filters the first row of a pass against zeros, not against the last row of the pass
  // before.
  if (sub == 0) std::fill(prev_.begin(), prev_.end(), 0);
  const bool ok = png::Unfilter(slot[0], slot + 1, cur_.data(), prev_.data(), bytes, bpp_);
  // Rows below g + 1 may be overwritten from here on, so this follows Unfilter and nothing later
  // reads slot.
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
    if (samples_) PutSamples(prev_.data(), std::uint32_t(y), 0, 1, width);
    return;
  }
  const std::uint32_t xs = step.x0, dx = step.dx, w = step.Columns(width);
  if (samples_) PutSamples(prev_.data(), std::uint32_t(y), xs, dx, w);
  converter_->Convert(prev_.data(), pixels_.data(), w);
  // In the first pass dx is 8, so pixel 2 lands in column 16, at byte 64. Other columns keep what
  // the caller's buffer held.
  for (std::uint32_t i = 0; i < w; ++i)
    std::memcpy(out + std::size_t(xs + i * dx) * 4, pixels_.data() + std::size_t(i) * 4, 4);
}

int TLPngReadChannel::SampleChannels() const {
  if (format_.bitDepth != 16) return 0;
  return png::PixelBits(format_.colorType, 16) / 16 + (format_.transparent ? 1 : 0);
}

void TLPngReadChannel::PutSamples(const std::uint8_t* in, std::uint32_t y, std::uint32_t x0,
                                  std::uint32_t dx, std::uint32_t w) {
  const int file = png::PixelBits(format_.colorType, 16) / 16;
  const int channels = SampleChannels();
  if (channels == 0) return;
  std::uint16_t* row =
      samples_ + std::size_t(y) * std::size_t(header_.width) * std::size_t(channels);
  for (std::uint32_t i = 0; i < w; ++i, in += 2 * file) {
    std::uint16_t* s = row + std::size_t(x0 + i * dx) * std::size_t(channels);
    bool key = format_.transparent;
    for (int c = 0; c < file; ++c) {
      // File samples are big-endian: bytes 0x12, 0x34 become 0x1234. The key stands only if every
      // channel matches it.
      s[c] = std::uint16_t(in[2 * c] << 8 | in[2 * c + 1]);
      key = key && s[c] == format_.key[c];
    }
    if (channels > file) s[file] = key ? 0 : 65535;
  }
}

std::int32_t TLPngReadChannel::Read(void* buffer, std::int32_t length) {
  if (!open_) throw errWrongMode;
  if (!buffer || length != rowBytes_) throw errBadParameter;
  if (failed_ || calls_ >= totalCalls_) throw errRead;
  if (!started_) Start();
  const std::int32_t height = header_.height;
  // At height 100, call 250 is row 50 of pass 2, both counted from 0.
  const std::int32_t pass = std::int32_t(calls_ / height);
  const std::int32_t y = std::int32_t(calls_ % height);
  ReadPassRow(pass, y, static_cast<std::uint8_t*>(buffer));
  // Row plan_.rows does not exist, so waiting for it lasts until the inflater finishes. A bad end
  // makes this Read throw although its row is already in buffer.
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

// The threads read through source_, so they are joined before it is closed.
std::int32_t TLPngReadChannel::Close() {
  StopInflating();
  file_.Close();
  source_.Close();
  open_ = false;
  return 0;
}

}  // namespace zel
