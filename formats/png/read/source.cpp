/*
 * Reads a file at given offsets and buffers what it gets. A regular file is read at any offset
 * with pread, anything else strictly in order behind a short poll. FileBytes holds a stretch of
 * the file beginning at base_, with pos_ and end_ counted from there; Fill tops it up, Read and
 * Skip work through it piece by piece, and SeekTo moves within it where it can.
 */
#include "formats/png/read/source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <isa-l/crc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zel::png {

bool Source::Open(const char* name) {
  Close();
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  fd_.Reset(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Close();
    return false;
  }
  seekable_ = S_ISREG(st.st_mode);
  size_ = seekable_ ? std::int64_t(st.st_size) : 0;
  streamAt_ = 0;
  return true;
}

std::int64_t Source::ReadAt(void* to, std::size_t n, std::int64_t offset) {
  if (!fd_ || offset < 0) return -1;
  if (seekable_) {
    for (;;) {
      const ::ssize_t got = ::pread(fd_.get(), to, n, offset);
      if (got >= 0) return got;
      if (errno != EINTR) return -1;
    }
  }
  if (offset != streamAt_) return -1;
  // A stream's writer may take its time: wait in short slices, so that a
  // stop or a cancel ends the wait.
  for (;;) {
    if (Stopped()) return -1;
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kStreamPollMs);
    if (ready < 0 && errno != EINTR) return -1;
    // A timeout and an interrupted poll both come back to the stop check.
    if (ready <= 0) continue;
    const ::ssize_t got = ::read(fd_.get(), to, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    streamAt_ += got;
    return got;
  }
}

bool FileBytes::Open(Source& source, std::int64_t at, std::size_t bufferBytes) {
  if (!source.IsOpen()) return false;
  try {
    buffer_.resize(bufferBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  source_ = &source;
  pos_ = end_ = 0;
  base_ = 0;
  if (SeekTo(at)) return true;
  source_ = nullptr;
  return false;
}

std::size_t FileBytes::Fill(std::size_t n) {
  if (Avail() >= n || !source_) return Avail();
  if (n > buffer_.size()) n = buffer_.size();
  // The unread bytes move to the front to make room. base_ grows by what pos_ and end_ lose, so
  // their file offsets stay the same.
  if (pos_ + n > buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, Avail());
    base_ += std::int64_t(pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < n) {
    const std::int64_t got =
        source_->ReadAt(buffer_.data() + end_, buffer_.size() - end_, base_ + std::int64_t(end_));
    // End of file and a read error look alike here: the caller gets fewer bytes than it asked for
    // and must check the count.
    if (got <= 0) break;
    end_ += std::size_t(got);
  }
  return Avail();
}

bool FileBytes::Read(void* out, std::size_t n) {
  auto* dst = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    // A request larger than the buffer is met in several rounds. If the file ends midway, `out`
    // has been partly written when this returns false.
    const std::size_t have = Fill(std::min(n, buffer_.size()));
    if (have == 0) return false;
    const std::size_t take = std::min(have, n);
    std::memcpy(dst, Data(), take);
    Consume(take);
    dst += take;
    n -= take;
  }
  return true;
}

bool FileBytes::Skip(std::uint64_t n, std::uint32_t* crc) {
  while (n > 0) {
    const std::size_t have = Fill(std::size_t(std::min<std::uint64_t>(n, buffer_.size())));
    if (have == 0) return false;
    const std::size_t take = std::size_t(std::min<std::uint64_t>(have, n));
    if (crc) *crc = Crc32(*crc, Data(), take);
    Consume(take);
    n -= take;
  }
  return true;
}

bool FileBytes::SeekTo(std::int64_t offset) {
  if (!source_ || offset < 0) return false;
  // The end of the buffered bytes counts as inside: with base_ 1000 and end_ 4096, offset 5096
  // only empties the buffer, and the next Fill reads on from there.
  if (offset >= base_ && offset <= base_ + std::int64_t(end_)) {
    pos_ = std::size_t(offset - base_);
    return true;
  }
  if (source_->Seekable()) {
    base_ = offset;
    pos_ = end_ = 0;
    return true;
  }
  // A stream goes forward only: what lies between is read and dropped.
  if (offset < base_) return false;
  // The target lies past everything buffered, so that is dropped first and Skip reads just the
  // remaining gap.
  pos_ = end_;
  return Skip(std::uint64_t(offset - Offset()), nullptr);
}

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
  // Takes the previous result as its seed, beginning with 0 as in zlib's crc32, so a CRC can be
  // built up over several pieces.
  return n ? crc32_gzip_refl(crc, data, std::uint64_t(n)) : crc;
}

}  // namespace zel::png
