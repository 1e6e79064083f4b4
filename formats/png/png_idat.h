// The image data of a PNG file: the file read in large blocks, the chain of
// IDAT chunks, and the inflation of their zlib stream into filtered rows.
//
// Two inflaters share one contract. The fast one runs ISA-L over whole
// chunks. Whatever it cannot vouch for (a damaged stream, a bad checksum, a
// stream that does not end right after the image) it hands to the exact one,
// which reads the chunks again as libpng does (8 KiB pieces, one zlib call
// per row, its checks at the same places) and so fails or succeeds where
// libpng would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace zel::png {

// The file, read through a buffer of its own.
class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  bool Open(const char* name);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  // Makes up to `n` bytes available at Data(); fewer only at the end of the
  // file or after a read error. Returns Avail().
  std::size_t Fill(std::size_t n);
  const std::uint8_t* Data() const { return buffer_.data() + pos_; }
  std::size_t Avail() const { return end_ - pos_; }
  void Consume(std::size_t n) { pos_ += n; }
  // Exactly `n` bytes, or false.
  bool Read(void* out, std::size_t n);
  // Passes over `n` bytes, feeding them to `crc`; false at the end of the file.
  bool Skip(std::uint64_t n, std::uint32_t* crc);
  std::int64_t Offset() const { return base_ + std::int64_t(pos_); }
  bool SeekTo(std::int64_t offset);

 private:
  std::FILE* file_ = nullptr;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::int64_t base_ = 0;  // file offset of buffer_[0]
};

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t n);
std::uint32_t Be32(const std::uint8_t* p);

inline constexpr std::uint32_t ChunkName(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}
inline constexpr std::uint32_t kIDAT = ChunkName("IDAT");

// Reads a chunk's length and name: false for a short file, a length beyond
// 2^31 - 1 or a name of other than ASCII letters. `crc` starts over the name.
bool ReadChunkHeader(FileBytes& file, std::uint32_t* length, std::uint32_t* name,
                     std::uint32_t* crc);

// Where the filtered rows go: a ring of `slots` rows of `stride` bytes each,
// row g in slot g % slots. The consumer releases rows in order.
struct RowRing {
  // Each side wakes the other every kWakeEvery rows, and always before it
  // waits itself.
  static constexpr std::int64_t kWakeEvery = 8;
  std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::int64_t slots = 0;
  std::atomic<std::int64_t> produced{0};  // rows complete
  std::atomic<std::int64_t> released{0};  // rows the consumer is done with
  std::atomic<bool> stop{false};          // the consumer is gone
  // Set before `produced` gets kFinished: -1 the image reads successfully,
  // -2 stopped, otherwise the row at which the file fails as libpng fails
  // it (the consumer fails when it needs that row, or at the last row).
  std::atomic<std::int64_t> result{-2};
  std::uint8_t* Slot(std::int64_t row) const { return data + std::size_t(row % slots) * stride; }
};

// The sequence of filtered rows the image data holds: for each pass that has
// pixels, its rows in order, each a filter byte and `bytes` bytes.
struct RowPlan {
  std::vector<std::int64_t> passFirst;  // first global row of each of the 7 (or 1) passes
  std::vector<std::int32_t> passRows;   // rows of each pass (0 for an empty pass)
  std::vector<std::size_t> passBytes;   // bytes of one row of each pass, filter byte included
  std::int64_t rows = 0;
  std::size_t RowSize(std::int64_t g) const;
};

// Where the first IDAT chunk's data begins, as the header reader left it.
struct IdatStart {
  std::int64_t offset = 0;   // file offset of the first data byte
  std::uint32_t length = 0;  // the first chunk's length
};

inline constexpr std::int64_t kFinished = std::int64_t(1) << 62;  // in RowRing::produced

struct StreamCheck;

// Inflates the image data into `ring` on the calling thread, sets
// ring.result, then marks `produced` finished. Stops early once ring.stop is
// set. Without `waitForSpace` the ring must hold every row. `check`
// (png_scan.h) walks the same stream; the fast inflater publishes a row only
// once the stream is known sound past its end.
void InflateRows(FileBytes& file, const IdatStart& start, const RowPlan& plan, RowRing& ring,
                 StreamCheck& check, bool waitForSpace);

}  // namespace zel::png
