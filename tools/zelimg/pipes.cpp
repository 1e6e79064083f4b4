/*
 * Keeps one descriptor per Spool for the temporary's whole life: Create opens it, Fill appends to
 * it and CopyTo rewinds and drains it. Create has to succeed before the others are called. The
 * name from Path() works only while the Spool lives, because the destructor closes the descriptor
 * behind it.
 */
#include "tools/zelimg/pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zelimg {

namespace {

// Copies `from` to `to` from their current offsets; 0 or an errno value.
int CopyAll(int from, int to, bool (*stopped)() = nullptr) {
  std::vector<char> buffer(std::size_t(1) << 16);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR && !(stopped && stopped())) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // A write to a pipe may take less than it was given: if 4096 of 65536 bytes go out, the next
    // pass sends the remaining 61440 from offset 4096.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

}  // namespace

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SpoolFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

int Spool::Create() {
  const std::string dir = SpoolFolder();
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string pattern = dir + "/zelimg-XXXXXX";
    // mkostemp replaces the Xs in `pattern` itself, so the unlink below removes the file really
    // made.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return errno;
    ::unlink(pattern.c_str());
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  return 0;
}

int Spool::Fill(int fd, bool (*stopped)()) { return CopyAll(fd, fd_, stopped); }

int Spool::CopyTo(int fd) {
  // After Fill the offset stands at the end, where the first read would report end of file and
  // nothing would be copied.
  if (::lseek(fd_, 0, SEEK_SET) != 0) return errno;
  return CopyAll(fd_, fd);
}

}  // namespace zelimg
