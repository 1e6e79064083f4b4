// The one open file of a PNG read, and buffered readers over it.
//
// The file is opened once, by the header reader; every thread of the read
// reads that descriptor, so a file replaced by name while it is read is
// never mixed with the one that was opened. A regular file is read at
// offsets (pread), by any number of threads at once. Anything else (a pipe,
// a FIFO, a device) is a stream: one reader, in order, as stdio reads it;
// its waits for data end within kStreamPoll of a stop or a cancel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/unique_fd.h"

namespace zel::png {

class Source {
 public:
  // How long a stream's reader sleeps before it looks at the stop flags again.
  static constexpr int kStreamPollMs = 20;

  // Opens `name` for reading (a FIFO waits for its writer, as fopen does).
  bool Open(const char* name);
  void Close() { fd_.Reset(); }
  bool IsOpen() const { return bool(fd_); }
  int Descriptor() const { return fd_.get(); }
  // A regular file: readable at any offset by any thread.
  bool Seekable() const { return seekable_; }
  // The size of a regular file when it was opened; 0 for a stream.
  std::int64_t Size() const { return size_; }

  // Up to `n` bytes from file offset `offset` into `to`: the count, 0 at
  // the end of the file, -1 after an error or a stop. A stream is read only
  // at its current position, by one thread.
  std::int64_t ReadAt(void* to, std::size_t n, std::int64_t offset);

  // Reads end early once `stop` is set or `*cancel` is above 0 (the
  // importer's cancel count); set before any thread reads.
  void StopWith(const std::atomic<std::int32_t>* cancel) { cancel_ = cancel; }
  std::atomic<bool> stop{false};

 private:
  bool Stopped() const {
    return stop.load(std::memory_order_relaxed) ||
           (cancel_ && cancel_->load(std::memory_order_relaxed) > 0);
  }

  UniqueFd fd_;
  bool seekable_ = false;
  std::int64_t size_ = 0;
  std::int64_t streamAt_ = 0;  // a stream's position
  const std::atomic<std::int32_t>* cancel_ = nullptr;
};

// The file read through a buffer of its own, from any offset of a regular
// file, or forward only from a stream.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  static constexpr std::size_t kBufferBytes = std::size_t(256) << 10;
  // Reads `source` from offset `at` through a buffer of `bufferBytes`; false
  // when a stream is elsewhere or the buffer cannot be had.
  bool Open(Source& source, std::int64_t at = 0, std::size_t bufferBytes = kBufferBytes);
  void Close() { source_ = nullptr; }
  bool IsOpen() const { return source_ != nullptr; }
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
  // Any offset of a regular file; a stream only forward, or back within
  // what is buffered.
  bool SeekTo(std::int64_t offset);

 private:
  Source* source_ = nullptr;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::int64_t base_ = 0;  // file offset of buffer_[0]
};

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t n);

}  // namespace zel::png
