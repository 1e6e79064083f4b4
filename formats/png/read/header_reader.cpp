/*
 * Reads a PNG from its signature up to the first IDAT chunk, filling the FileHeader chunk by
 * chunk, and leaves the file at the first byte of image data. Each chunk's CRC starts over its
 * name in ReadChunkHeader and is carried through the data to CrcMatches. Order matters: PLTE and
 * tRNS are read according to the type that IHDR set, and a palette file needs its PLTE before tRNS
 * and IDAT. On false, the output may be partly filled.
 */
#include "formats/png/read/header_reader.h"

#include <algorithm>
#include <cstring>

#include "formats/png/png_format.h"
#include "formats/png/png_meta.h"

namespace zel::png {

namespace {

constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::uint32_t kIHDR = ChunkName("IHDR");
constexpr std::uint32_t kPLTE = ChunkName("PLTE");
constexpr std::uint32_t kTRNS = ChunkName("tRNS");
constexpr std::uint32_t kIEND = ChunkName("IEND");
// Bit 5 of a chunk name's first letter: ancillary, not critical.
constexpr std::uint32_t kAncillary = 0x20000000u;

// Passes over a chunk's data and checksum. A bad checksum fails a critical
// chunk; an ancillary one is dropped (`*dropped`).
bool SkipChunk(FileBytes& file, std::uint32_t name, std::uint64_t length, std::uint32_t crc,
               bool* dropped = nullptr) {
  // `crc` comes in covering what the caller has already read, and `length` is only what remains of
  // the data.
  if (!file.Skip(length, &crc)) return false;
  const bool ok = CrcMatches(file, crc);
  if (dropped) *dropped = !ok;
  return ok || (name & kAncillary) != 0;
}

bool ValidHeader(std::uint32_t width, std::uint32_t height, int depth, int type, int compression,
                 int filter, int interlace) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return false;
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return false;
  if (type != 0 && type != 2 && type != 3 && type != 4 && type != 6) return false;
  // Palette indexes have at most 8 bits and types 2, 4 and 6 need 8 or 16, so only type 0 takes
  // all five depths.
  if ((type == 3 && depth > 8) || ((type == 2 || type == 4 || type == 6) && depth < 8))
    return false;
  return interlace < 2 && compression == 0 && filter == 0;
}

}  // namespace

bool ReadFileHeader(FileBytes& file, FileHeader* out) {
  FileHeader& h = *out;
  std::uint8_t signature[8];
  if (!file.Read(signature, 8) || std::memcmp(signature, kSignature, 8) != 0) return false;
  bool haveHeader = false, havePalette = false;
  for (;;) {
    std::uint32_t length = 0, name = 0, crc = 0;
    if (!ReadChunkHeader(file, &length, &name, &crc)) return false;
    if (name == kIDAT) {
      if (!haveHeader || (h.type == 3 && !havePalette)) return false;
      // The chunk header is consumed by now, so the offset is that of the data itself.
      h.idat = {file.Offset(), length};
      break;
    }
    if (name == kIHDR) {
      if (haveHeader || length != 13) return false;
      haveHeader = true;
      std::uint8_t b[13];
      if (!file.Read(b, 13) || !CrcMatches(file, Crc32(crc, b, 13))) return false;
      h.width = Be32(b);
      h.height = Be32(b + 4);
      if (h.width > kMaxPngNumber || h.height > kMaxPngNumber) return false;
      h.depth = b[8];
      h.type = b[9];
      h.compression = b[10];
      h.filter = b[11];
      h.interlace = b[12];
      if (!ValidHeader(h.width, h.height, h.depth, h.type, h.compression, h.filter, h.interlace))
        return false;
    } else if (name == kIEND) {
      return false;  // before any image data
    } else if (name == kPLTE) {
      if (!haveHeader || havePalette) return false;
      // Set even when the chunk is then ignored, so a second PLTE fails in every colour type.
      havePalette = true;
      if ((h.type & 2) == 0 || length > 768 || length % 3 != 0) {
        // Ignored in a grey file; wrong-sized, it fails only a palette file.
        const bool wrongSize = (h.type & 2) != 0;
        // PLTE is critical, so a bad checksum fails the file even where the palette itself is
        // ignored.
        if (!SkipChunk(file, name, length, crc) || (wrongSize && h.type == 3)) return false;
        continue;
      }
      const int limit = h.type == 3 ? 1 << h.depth : 256;
      // Entries beyond what the depth can index are passed over: at depth 2, a 30-byte chunk holds
      // 10 entries, of which 4 are kept and the other 18 bytes only feed the CRC.
      const int count = std::min(int(length / 3), limit);
      if (!file.Read(h.palette, std::size_t(count) * 3)) return false;
      crc = Crc32(crc, &h.palette[0][0], std::size_t(count) * 3);
      if (!SkipChunk(file, name, length - std::uint32_t(count) * 3, crc) || count == 0)
        return false;
      h.paletteSize = count;
      h.transCount = 0;  // a tRNS before the palette is cancelled
    } else if (name == kTRNS) {
      if (!haveHeader) return false;
      std::uint32_t want = 0;
      // `want` stays 0 for a chunk to be ignored: a repeat of an accepted tRNS, a type with its
      // own alpha, or a length that does not fit.
      if (h.transparency || h.type == 4 || h.type == 6) {
        want = 0;
      } else if (h.type == 0) {
        want = length == 2 ? 2 : 0;
      } else if (h.type == 2) {
        want = length == 6 ? 6 : 0;
      } else if (havePalette && length > 0 && length <= std::uint32_t(h.paletteSize)) {
        want = length;
      }
      if (want == 0) {
        if (!SkipChunk(file, name, length, crc)) return false;
        continue;
      }
      // Large enough because `want` is at most `paletteSize`, itself at most 256.
      std::uint8_t body[256];
      if (!file.Read(body, want)) return false;
      bool dropped = false;
      // The data is all read, so a length of 0 leaves just the stored CRC to compare.
      if (!SkipChunk(file, name, 0, Crc32(crc, body, want), &dropped)) return false;
      // Nothing has been stored yet, so a later intact tRNS can still be taken.
      if (dropped) continue;
      h.transparency = true;
      if (h.type == 3) {
        std::memcpy(h.transAlpha, body, want);
        h.transCount = int(want);
      } else {
        // Two bytes a sample, high byte first: one key for grey, three for type 2.
        for (std::uint32_t i = 0; i < want / 2; ++i)
          h.key[i] = std::uint16_t(body[2 * i] << 8 | body[2 * i + 1]);
        h.transCount = 1;
      }
    } else if (IsMetadataChunk(name) && length <= kMaxMetadataChunk) {
      // Damage of its own drops the chunk, never the picture.
      // Grown as the data comes: a short file declaring a long chunk costs nothing.
      meta::Bytes body;
      for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = std::min<std::uint32_t>(length - done, 1u << 20);
        // The buffer grows by at most 1 MiB before each read has to succeed.
        body.resize(std::size_t(done) + n);
        if (!file.Read(body.data() + done, n)) return false;
        done += n;
      }
      if (!CrcMatches(file, Crc32(crc, body.data(), length)))
        h.metadata.dropped |= MetadataBit(name);
      else
        DecodeMetadataChunk(name, body.data(), length, &h.metadata);
    } else {
      // Every other chunk; a critical one is one the reader does not handle.
      if (!SkipChunk(file, name, length, crc) || (name & kAncillary) == 0) return false;
    }
  }
  // Multiplied in 64 bits, since 65536 by 65536 would wrap to 0 in 32.
  return std::uint64_t(h.width) * h.height <= std::uint64_t(kMaxPixels);
}

}  // namespace zel::png
