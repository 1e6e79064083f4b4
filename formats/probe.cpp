/*
 * Recognises a file by its leading bytes and digs the orientation out of an EXIF block.
 * SignatureOfFile reads the head of the file and hands it to SignatureOf, which asks the
 * descriptors in kFormats. ExifOrientation stands apart and works through ProbeBytes on memory the
 * caller holds. Nothing is kept between calls.
 */
#include "formats/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "formats/formats.h"

namespace zel {

const FormatDescriptor* SignatureOf(const std::uint8_t* data, std::size_t size) {
  // The first match wins, so the order of kFormats decides between signatures that overlap. A
  // format without a signature function, such as Targa, is passed over.
  for (const FormatDescriptor* format : kFormats)
    if (format->probe.signature && format->probe.signature(data, size)) return format;
  return nullptr;
}

const FormatDescriptor* SignatureOfFile(const char* path) {
  // Every signature lies in the first few bytes.
  constexpr std::size_t kSignatureBytes = 64;
  if (!path) return nullptr;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; the S_ISREG test then
  // turns it away unread.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::uint8_t bytes[kSignatureBytes];
  std::size_t got = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < sizeof bytes) {
      // A read may give fewer bytes than asked, so the loop goes on to 64 bytes or the end of the
      // file. After an error, the bytes already read still count.
      const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
  }
  ::close(fd);
  return got ? SignatureOf(bytes, got) : nullptr;
}

int ExifOrientation(const std::uint8_t* tiff, std::size_t size) {
  const ProbeBytes b(tiff, size);
  if (!b.Has(0, 8)) return 0;
  const bool little = b.Equals(0, "II", 2);
  if (!little && !b.Equals(0, "MM", 2)) return 0;
  auto u16 = [&](std::size_t at) { return little ? b.Le16(at) : b.Be16(at); };
  auto u32 = [&](std::size_t at) { return little ? b.Le32(at) : b.Be32(at); };
  if (u16(2) != 42) return 0;
  const std::size_t ifd = u32(4);
  if (!b.Has(ifd, 2)) return 0;
  const std::size_t entries = u16(ifd);
  for (std::size_t i = 0; i < entries; ++i) {
    // Entries of 12 bytes follow the 2-byte count: with the directory at 8, entry 0 is at 10 and
    // entry 1 at 22.
    const std::size_t e = ifd + 2 + 12 * i;
    if (!b.Has(e, 12)) return 0;
    if (u16(e) != 0x0112) continue;
    const unsigned type = u16(e + 2);
    // One SHORT as the standard has it; a LONG is accepted as viewers do.
    if (u32(e + 4) != 1 || (type != 3 && type != 4)) return 0;
    // A SHORT fills the first two bytes of the 4-byte value field. Read as 32 bits in an "MM"
    // file, orientation 6 would come out as 0x00060000.
    const std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    return value >= 1 && value <= 8 ? int(value) : 0;
  }
  return 0;
}

}  // namespace zel
