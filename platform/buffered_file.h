// Buffered file access for the file channel: small reads and writes (the
// one-byte run-length headers) are served from a buffer, not each a system call.
// Results follow the platform's buffered file functions: -1 on failure.
#pragma once

#include <zelimgio/com.h>

#include <cstdint>
#include <memory>

namespace zel {

class ZEL_EXPORT BufferedFile {
 public:
  enum Access { kRead, kWrite, kReadWrite };
  enum Origin { kFromStart, kFromCurrent, kFromEnd };

  // Null on failure. `create` creates the file or cuts an existing one to 0.
  static std::unique_ptr<BufferedFile> Open(const char* name, Access access, bool create);
  ~BufferedFile();  // closes, ignoring a failure

  std::int32_t Read(void* buffer, std::int32_t count);
  std::int32_t Write(const void* buffer, std::int32_t count);
  std::int64_t Seek(std::int64_t offset, Origin origin);
  // 0 on success; the handle is closed either way.
  int Close();

  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

 private:
  explicit BufferedFile(int fd, Access access);
  bool Flush();
  void DropReadAhead();

  // Large enough that writing rows costs few system calls; requests of at
  // least kDirect bytes bypass it.
  static constexpr std::size_t kBufferSize = 1024 * 1024;
  static constexpr std::size_t kDirect = 64 * 1024;
  int fd_;
  Access access_;
  std::unique_ptr<unsigned char[]> buffer_;  // not zeroed: only filled bytes are read
  std::size_t begin_ = 0;                    // read buffer: next byte to hand out
  std::size_t end_ = 0;                      // read buffer: end of valid bytes
  std::size_t pending_ = 0;                  // write buffer: bytes not yet written
  bool failed_ = false;                      // a write failed: the close reports it
};

}  // namespace zel
