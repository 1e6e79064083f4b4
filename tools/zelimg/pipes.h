// "-" as IN or OUT: the importers and exporters take file names, so standard
// input is first copied into an unlinked temporary file, and an output for
// standard output is written to one and copied out when complete. The files
// have no name in any folder: they vanish with the process, however it ends.
#pragma once

#include <string>

namespace zelimg {

// Where spools are made: $TMPDIR, or /tmp.
std::string SpoolFolder();

class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Makes the temporary in $TMPDIR (or /tmp); 0 or an errno value.
  int Create();
  // Copies all of `fd` (standard input) into the temporary; 0 or an errno
  // value. A read that a signal interrupts ends with EINTR when `stopped`
  // then says so (a pipe with no writer would otherwise hold the run).
  int Fill(int fd, bool (*stopped)() = nullptr);
  // Copies the temporary, as written through Path(), to `fd`; 0 or an errno value.
  int CopyTo(int fd);
  // A name that opens the temporary: /proc/self/fd/N.
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace zelimg
