/*
 * Recognises a PNG and reads its header facts from a memory buffer, and separately walks an open
 * file's chunk headers. That walk reads at explicit offsets, so the descriptor's position stays
 * put.
 */
#include "formats/png/png_probe.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zel::png {

namespace {

constexpr std::uint8_t kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

const char* ColourOf(int colourType) {
  switch (colourType) {
    case 0: return "grey";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grey+alpha";
    case 6: return "RGBA";
    default: return "";
  }
}

}  // namespace

bool EndsEarly(int fd) {
  struct stat st {};
  // Only a regular file has a size to hold the chunks against.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::int64_t size = st.st_size;
  // Chunk headers only: length, type; each chunk takes 12 bytes beside its data.
  for (std::int64_t at = sizeof kMagic; at < size;) {
    std::uint8_t head[8];
    if (::pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) return true;
    const ProbeBytes b(head, sizeof head);
    if (b.Equals(4, "IEND", 4)) return false;
    // Summed in 64 bits, so a huge length cannot wrap; IHDR's 13 data bytes move 8 to 33.
    at += 12 + std::int64_t(b.Be32(0));
    if (at > size) return true;
  }
  // The chunks ended exactly at the file's size, with no IEND among them.
  return true;
}

bool SignatureMatches(const std::uint8_t* data, std::size_t size) {
  return ProbeBytes(data, size).Equals(0, kMagic, sizeof kMagic);
}

Facts HeaderFacts(const std::uint8_t* data, std::size_t size) {
  const ProbeBytes b(data, size);
  Facts f;
  // IHDR comes first: length 13, type, width, height, depth, colour type,
  // compression, filter, interlace.
  if (!b.Has(8, 25) || !b.Equals(12, "IHDR", 4)) return f;
  // 8 signature bytes, 4 of length and 4 of type come before the width.
  f.width = b.Be32(16);
  f.height = b.Be32(20);
  f.bitDepth = b.U8(24);
  f.colour = ColourOf(b.U8(25));
  f.interlaced = b.U8(28) == 1;
  return f;
}

}  // namespace zel::png
