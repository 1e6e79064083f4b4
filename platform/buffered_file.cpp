#include "platform/buffered_file.h"

#include <zelimgio/errors.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/io.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {

namespace {

// Copies into the write buffer in 16-byte steps. memcpy moves rows of a few
// KiB with the string-copy instruction, which some processors run at a
// fraction of the speed when source and target sit at different offsets in a
// cache line, as rows behind an 18-byte file header do.
void CopyIn(unsigned char* out, const unsigned char* in, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
  }
#endif
  std::memcpy(out + i, in + i, n - i);
}

// What the last open of the thread failed with, for ZelLastOpenError.
thread_local int tLastOpenError = 0;

}  // namespace

std::unique_ptr<BufferedFile> BufferedFile::Open(const char* name, Access access, bool create) {
  if (!name) return nullptr;
  int flags = O_CLOEXEC;
  switch (access) {
    case kRead: flags |= O_RDONLY; break;
    case kWrite: flags |= O_WRONLY; break;
    case kReadWrite: flags |= O_RDWR; break;
  }
  if (create) flags |= O_CREAT | O_TRUNC;
  int fd = ::open(name, flags, 0666);
  tLastOpenError = fd < 0 ? errno : 0;
  if (fd < 0) return nullptr;
  try {
    return std::unique_ptr<BufferedFile>(new BufferedFile(fd, access));
  } catch (...) {
    ::close(fd);
    return nullptr;
  }
}

BufferedFile::BufferedFile(int fd, Access access)
    : fd_(fd), access_(access), buffer_(new unsigned char[kBufferSize]) {}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) Close();
}

bool BufferedFile::Flush() {
  if (!pending_) return true;
  bool ok = WriteAll(fd_, buffer_.get(), pending_);
  pending_ = 0;
  if (!ok) failed_ = true;
  return ok;
}

// The kernel's position stands past the read-ahead; move it back to ours.
void BufferedFile::DropReadAhead() {
  if (end_ > begin_) ::lseek(fd_, -static_cast<off_t>(end_ - begin_), SEEK_CUR);
  begin_ = end_ = 0;
}

std::int32_t BufferedFile::Read(void* buffer, std::int32_t count) {
  if (fd_ < 0 || count < 0 || access_ == kWrite) return -1;
  if (!Flush()) return -1;
  auto* out = static_cast<unsigned char*>(buffer);
  const std::size_t wanted = static_cast<std::size_t>(count);
  std::size_t done = 0;
  while (done < wanted) {
    if (begin_ < end_) {
      std::size_t n = std::min(end_ - begin_, wanted - done);
      std::memcpy(out + done, buffer_.get() + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    // Large requests go straight to the caller's memory; small ones refill
    // the buffer with whatever one read brings (a pipe need not fill it).
    if (wanted - done >= kDirect) {
      ssize_t n = ReadAll(fd_, out + done, wanted - done);
      if (n < 0) return -1;
      done += static_cast<std::size_t>(n);
      break;
    }
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.get(), kBufferSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (n == 0) break;  // end of file
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  return static_cast<std::int32_t>(done);
}

std::int32_t BufferedFile::Write(const void* buffer, std::int32_t count) {
  if (fd_ < 0 || count < 0 || access_ == kRead) return -1;
  if (count == 0) return 0;
  DropReadAhead();
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::size_t size = static_cast<std::size_t>(count);
  if (size < kDirect && pending_ + size <= kBufferSize) {
    CopyIn(buffer_.get() + pending_, in, size);
    pending_ += size;
    return count;
  }
  if (!Flush()) return -1;
  if (size >= kDirect) {
    if (!WriteAll(fd_, in, size)) {
      failed_ = true;
      return -1;
    }
    return count;
  }
  CopyIn(buffer_.get(), in, size);
  pending_ = size;
  return count;
}

std::int64_t BufferedFile::Seek(std::int64_t offset, Origin origin) {
  if (fd_ < 0) return -1;
  if (!Flush()) return -1;
  int whence = origin == kFromStart ? SEEK_SET : origin == kFromCurrent ? SEEK_CUR : SEEK_END;
  if (origin == kFromCurrent) offset -= static_cast<std::int64_t>(end_ - begin_);
  begin_ = end_ = 0;
  off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
  return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

int BufferedFile::Close() {
  if (fd_ < 0) return -1;
  bool ok = Flush() && !failed_;
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok ? 0 : -1;
}

}  // namespace zel

ZEL_API int ZelLastOpenError() { return zel::tLastOpenError; }
