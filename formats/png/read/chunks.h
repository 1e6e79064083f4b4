// The chunk layer of a PNG file as the reader walks it: chunk names and
// headers, and the chain of IDAT chunks whose data is the zlib stream.
#pragma once

#include <cstdint>

#include "formats/png/read/source.h"

namespace zel::png {

std::uint32_t Be32(const std::uint8_t* p);

inline constexpr std::uint32_t ChunkName(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}
inline constexpr std::uint32_t kIDAT = ChunkName("IDAT");

// PNG's four-byte numbers, chunk lengths and image sizes alike, are at most
// 2^31 - 1.
inline constexpr std::uint32_t kMaxPngNumber = 0x7FFFFFFFu;
inline constexpr std::uint32_t kMaxChunkLength = kMaxPngNumber;
// libpng hands zlib at most this much of a chunk at a time (its "piece"):
// where a stream that ends early fails depends on it.
inline constexpr std::uint32_t kPiece = 8192;

// Reads a chunk's length and name: false for a short file, a length beyond
// kMaxChunkLength or a name of other than ASCII letters. `crc` starts over
// the name.
bool ReadChunkHeader(FileBytes& file, std::uint32_t* length, std::uint32_t* name,
                     std::uint32_t* crc);

// Reads a chunk's stored CRC, after its data, and compares it with `crc`.
bool CrcMatches(FileBytes& file, std::uint32_t crc);

// Where the first IDAT chunk's data begins, as the header reader left it.
struct IdatStart {
  std::int64_t offset = 0;   // file offset of the first data byte
  std::uint32_t length = 0;  // the first chunk's length
};

// Where one IDAT chunk's data lies in the file and in the stream.
struct IdatChunk {
  std::int64_t stream, file, length;
};

// The IDAT chain, walked chunk by chunk. It ends at the first chunk that is
// not IDAT, as libpng's does; that chunk is left unread. With `checkCrc`,
// each chunk's CRC is checked once, when the chunk is left (the inflaters);
// without, CRCs are passed over (the stream check, whose readers leave them
// to the inflater).
class IdatCursor {
 public:
  IdatCursor(FileBytes& file, bool checkCrc) : file_(file), checkCrc_(checkCrc) {}

  // To the first chunk's data.
  bool Restart(const IdatStart& start);
  // To file offset `offset` inside a chunk's data, `left` bytes before its
  // end (the stream check's jumps; no CRC is known there).
  bool Resume(std::int64_t offset, std::uint32_t left);
  // Moves past every finished chunk to the next data byte. False where
  // libpng fails (a bad CRC, a broken header, the file's end) and where the
  // chain ends.
  bool NextChunk();
  // Passes over the rest of the current chunk and its CRC; false when that
  // CRC is wrong or cannot be read.
  bool EndChunk();

  // Data bytes of the current chunk not yet taken.
  std::uint32_t Left() const { return left_; }
  // Takes `n` bytes of the current chunk's data from the file's buffer
  // (n <= Left(), Fill()ed by the caller), feeding the CRC.
  void Take(std::size_t n);
  // Copies `n` bytes of the current chunk's data (n <= Left()); false when
  // the file ends first.
  bool Read(void* to, std::size_t n);
  FileBytes& File() { return file_; }

 private:
  enum class Crc { kPending, kMatched, kFailed };

  FileBytes& file_;
  const bool checkCrc_;
  std::uint32_t left_ = 0;
  std::uint32_t crc_ = 0;
  Crc state_ = Crc::kPending;  // the current chunk's
};

}  // namespace zel::png
