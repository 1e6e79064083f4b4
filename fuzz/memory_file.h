// The file a fuzz input is handed to the importers as: a memory file, so that
// nothing is left behind however the run ends. The importers open it by name
// through /proc/self/fd, which reopens the same file as a regular one.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zelfuzz {

class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("zelimg-fuzz", MFD_CLOEXEC)) {
    if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Replaces the content with `size` bytes; false when it cannot.
  bool Write(const std::uint8_t* data, std::size_t size) {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, off_t(done));
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  const char* path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace zelfuzz
