/*
 * Parses chunk headers and walks the IDAT chain over a shared FileBytes. Restart or Resume sets
 * the position, then NextChunk is called before data is taken, and Take and Read count `left_`
 * down. At zero, NextChunk closes the chunk through EndChunk and opens the next, looping so that
 * empty IDAT chunks are passed over.
 */
#include "formats/png/read/chunks.h"

namespace zel::png {

namespace {

constexpr std::uint8_t kIdatName[4] = {'I', 'D', 'A', 'T'};

}  // namespace

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool ReadChunkHeader(FileBytes& file, std::uint32_t* length, std::uint32_t* name,
                     std::uint32_t* crc) {
  std::uint8_t head[8];
  if (!file.Read(head, 8)) return false;
  *length = Be32(head);
  if (*length > kMaxChunkLength) return false;
  for (int i = 4; i < 8; ++i) {
    const std::uint8_t c = head[i];
    // ASCII has six punctuation characters between 'Z' and 'a', so the outer range alone is not
    // enough.
    if (c < 'A' || c > 'z' || (c > 'Z' && c < 'a')) return false;
  }
  *name = Be32(head + 4);
  *crc = Crc32(0, head + 4, 4);
  return true;
}

bool CrcMatches(FileBytes& file, std::uint32_t crc) {
  std::uint8_t stored[4];
  return file.Read(stored, 4) && Be32(stored) == crc;
}

bool IdatCursor::Restart(const IdatStart& start) {
  left_ = start.length;
  crc_ = Crc32(0, kIdatName, 4);
  state_ = Crc::kPending;
  return file_.SeekTo(start.offset);
}

bool IdatCursor::Resume(std::int64_t offset, std::uint32_t left) {
  left_ = left;
  state_ = Crc::kPending;
  return file_.SeekTo(offset);
}

bool IdatCursor::NextChunk() {
  while (left_ == 0) {
    if (!EndChunk()) return false;
    // Looks at the header without consuming it, so a chunk of another name stays unread for the
    // caller.
    if (file_.Fill(8) < 8 || Be32(file_.Data() + 4) != kIDAT) return false;
    std::uint32_t length = 0, name = 0;
    if (!ReadChunkHeader(file_, &length, &name, &crc_)) {
      state_ = Crc::kFailed;
      return false;
    }
    left_ = length;
    state_ = Crc::kPending;
  }
  return true;
}

bool IdatCursor::EndChunk() {
  // A chunk already ended returns its stored verdict; reading again would take the next header for
  // a CRC.
  if (state_ != Crc::kPending) return state_ == Crc::kMatched;
  bool ok;
  if (checkCrc_) {
    ok = file_.Skip(left_, &crc_) && CrcMatches(file_, crc_);
  } else {
    // At offset 1000 with 50 bytes left this seeks to 1054, past the four CRC bytes.
    ok = file_.SeekTo(file_.Offset() + std::int64_t(left_) + 4);
  }
  left_ = 0;
  state_ = ok ? Crc::kMatched : Crc::kFailed;
  return ok;
}

void IdatCursor::Take(std::size_t n) {
  if (checkCrc_) crc_ = Crc32(crc_, file_.Data(), n);
  file_.Consume(n);
  left_ -= std::uint32_t(n);
}

bool IdatCursor::Read(void* to, std::size_t n) {
  if (!file_.Read(to, n)) return false;
  if (checkCrc_) crc_ = Crc32(crc_, static_cast<const std::uint8_t*>(to), n);
  left_ -= std::uint32_t(n);
  return true;
}

}  // namespace zel::png
