// The image data as a bit stream, least significant bit first, as the
// stream check reads it: from the IDAT chain in libpng's pieces, or from
// memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/png/read/chunks.h"

namespace zel::png {

class Walker;

// The image data as one bit stream, least significant bit first.
class Bits {
 public:
  friend class Walker;
  // Counts its pieces against the walk's output `*out`.
  Bits(FileBytes& file, const std::int64_t* out) : chain_(file, false), out_(out) {}
  // From the first byte of the stream.
  bool Start(const IdatStart& start) { return chain_.Resume(start.offset, start.length); }
  // No more than the output so far when the last piece of data was taken in.
  std::int64_t OutAtLastPiece() const { return outAtPiece_; }
  std::uint64_t Pieces() const { return pieces_; }
  void SetOutAtLastPiece(std::int64_t out) { outAtPiece_ = out; }

  // Ensures at least 32 bits in the buffer unless the data ends; false when
  // fewer than `need` bits remain.
  [[gnu::always_inline]] bool Need(int need) { return count_ >= need || Load(need); }
  // At least 56 bits when 8 bytes of the piece remain (else false, nothing
  // changed); the bits above the count are the data's next ones.
  [[gnu::always_inline]] bool Top() {
    if (end_ - pos_ < 8) return false;
    std::uint64_t v;
    std::memcpy(&v, buffer_.data() + pos_, 8);
    buf_ |= v << count_;
    pos_ += std::size_t((63 - count_) >> 3);
    count_ |= 56;
    return true;
  }

  bool Load(int need) {
    while (count_ < need) {
      if (pos_ == end_ && !Refill()) return false;
      if (end_ - pos_ >= 8) {
        // Whole bytes up to 56 bits at once; the bits above count_ are the
        // data's next bits, loaded again later to the same value.
        std::uint64_t v;
        std::memcpy(&v, buffer_.data() + pos_, 8);
        buf_ |= v << count_;
        const int bytes = (63 - count_) >> 3;
        pos_ += std::size_t(bytes);
        count_ += bytes * 8;
      } else {
        buf_ |= std::uint64_t(buffer_[pos_++]) << count_;
        count_ += 8;
      }
    }
    return true;
  }
  std::uint32_t Peek(int n) const { return std::uint32_t(buf_ & ((std::uint64_t(1) << n) - 1)); }
  std::uint64_t Word() const { return buf_; }
  void Drop(int n) {
    buf_ >>= n;
    count_ -= n;
  }
  bool Take(int n, std::uint32_t* v) {
    if (!Need(n)) return false;
    *v = Peek(n);
    Drop(n);
    return true;
  }
  // With n bits buffered.
  std::uint32_t TakeFast(int n) {
    const std::uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  void AlignToByte() { Drop(count_ & 7); }
  // Whole bytes after alignment (stored blocks).
  bool SkipBytes(std::uint64_t n) {
    while (n > 0 && count_ >= 8) {
      Drop(8);
      --n;
    }
    if (n > 0) buf_ = 0;  // the bits loaded ahead are skipped too
    while (n > 0) {
      if (pos_ == end_ && !Refill()) return false;
      const std::size_t take = std::size_t(std::min<std::uint64_t>(n, end_ - pos_));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  int Count() const { return count_; }
  // The stream bit the next Take reads.
  std::int64_t BitPos() const { return (pieceStream_ + std::int64_t(pos_)) * 8 - count_; }
  // Moves to stream bit `bit`, which lies in `chunk`, cutting pieces as
  // Refill does. False when that piece cannot be read.
  bool JumpTo(const IdatChunk& chunk, std::int64_t bit) {
    const std::int64_t into = (bit >> 3) - chunk.stream;
    const std::int64_t piece = into / kPiece * kPiece;
    if (into < 0 || into >= chunk.length ||
        !chain_.Resume(chunk.file + piece, std::uint32_t(chunk.length - piece)))
      return false;
    streamNext_ = chunk.stream + piece;
    ended_ = false;
    buf_ = 0;
    count_ = 0;
    if (!Refill()) return false;
    pos_ = std::size_t(into - piece);
    const int skip = int(bit & 7);
    if (!Need(skip)) return false;
    Drop(skip);
    return true;
  }

 private:
  // The next piece of IDAT data, cut as libpng cuts it (at most 8 KiB of a
  // chunk), so that where the data ends is known as libpng knows it. Whole
  // chunks that follow are gathered into the same piece while they fit: the
  // walk then counts the piece as taken in at the first of them, earlier
  // than libpng, which only holds back what it calls sound. A piece the file
  // cuts short is not taken. Chunk checksums are the inflater's job.
  bool Refill() {
    if (ended_) return false;
    buffer_.resize(kPiece);
    std::size_t have = 0;
    for (;;) {
      if (chain_.Left() == 0 && !chain_.NextChunk()) {
        ended_ = true;  // and stays so: what follows is no image data
        break;
      }
      const std::uint32_t left = chain_.Left();
      if (have > 0 && left > kPiece - have) break;
      const std::size_t want = std::min<std::size_t>(left, kPiece - have);
      if (!chain_.Read(buffer_.data() + have, want)) {
        ended_ = true;
        break;
      }
      have += want;
      if (chain_.Left() > 0 || have == kPiece) break;
    }
    if (have == 0) return false;
    pieceStream_ = streamNext_;
    streamNext_ += std::int64_t(have);
    pos_ = 0;
    end_ = have;
    outAtPiece_ = *out_;
    ++pieces_;
    return true;
  }
  IdatCursor chain_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t buf_ = 0;
  int count_ = 0;
  const std::int64_t* out_;  // the walker's count, current outside its symbol loop
  std::int64_t outAtPiece_ = 0;
  std::uint64_t pieces_ = 0;
  std::int64_t pieceStream_ = 0, streamNext_ = 0;  // stream offsets of buffer_[0] and what follows
  bool ended_ = false;
};

// Bits from memory, for trying whether a block header starts at a bit.
class MemoryBits {
 public:
  MemoryBits(const std::uint8_t* data, std::size_t size, std::int64_t bit)
      : data_(data), size_(size), next_(std::size_t(bit >> 3)) {
    Need(int(bit & 7));
    Drop(int(bit & 7));
  }
  bool Need(int need) {
    while (count_ < need) {
      if (next_ == size_) return false;
      buf_ |= std::uint64_t(data_[next_++]) << count_;
      count_ += 8;
    }
    return true;
  }
  std::uint32_t Peek(int n) const { return std::uint32_t(buf_ & ((std::uint64_t(1) << n) - 1)); }
  void Drop(int n) {
    buf_ >>= n;
    count_ -= n;
  }
  bool Take(int n, std::uint32_t* v) {
    if (!Need(n)) return false;
    *v = Peek(n);
    Drop(n);
    return true;
  }
  int Count() const { return count_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_, next_;
  std::uint64_t buf_ = 0;
  int count_ = 0;
};

}  // namespace zel::png
