// The byte-vector core under both memory streams (the free-standing one and a
// storage's streams): reads, writes, seeks and size changes over one vector
// and a position, so both answer every call alike. The caller holds its lock
// and checks its own access rights first.
#pragma once

#include <zelimgio/com.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace zel::byte_stream {

// The first step of Read and Write: the count done is 0 until something is.
inline HRESULT CheckBuffer(const void* buffer, ULONG count, ULONG* done) {
  if (done) *done = 0;
  return !buffer && count ? STG_E_INVALIDPOINTER : S_OK;
}

inline HRESULT Read(const std::vector<BYTE>& data, std::uint64_t& position, void* buffer,
                    ULONG count, ULONG* read) {
  const std::uint64_t available = position < data.size() ? data.size() - position : 0;
  const auto n = static_cast<ULONG>(std::min<std::uint64_t>(count, available));
  if (n) std::memcpy(buffer, data.data() + position, n);
  position += n;
  if (read) *read = n;
  return n == count ? S_OK : S_FALSE;
}

// Writes at the position, growing the data; nothing beyond `limit` bytes.
inline HRESULT Write(std::vector<BYTE>& data, std::uint64_t& position, const void* buffer,
                     ULONG count, ULONG* written, std::uint64_t limit) {
  if (position > limit || count > limit - position) return STG_E_MEDIUMFULL;
  const std::uint64_t end = position + count;
  try {
    if (end > data.size()) data.resize(end);
  } catch (...) {
    return STG_E_MEDIUMFULL;
  }
  if (count) std::memcpy(data.data() + position, buffer, count);
  position = end;
  if (written) *written = count;
  return S_OK;
}

inline HRESULT Seek(std::uint64_t size, std::uint64_t& position, std::int64_t move, DWORD origin,
                    std::uint64_t* newPosition) {
  std::int64_t base;
  switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(position); break;
    case STREAM_SEEK_END: base = static_cast<std::int64_t>(size); break;
    default: return STG_E_INVALIDFUNCTION;
  }
  if ((move < 0 && base + move < 0) ||
      (move > 0 && base > std::numeric_limits<std::int64_t>::max() - move))
    return STG_E_INVALIDFUNCTION;
  position = static_cast<std::uint64_t>(base + move);
  if (newPosition) *newPosition = position;
  return S_OK;
}

inline HRESULT SetSize(std::vector<BYTE>& data, std::uint64_t size, std::uint64_t limit) {
  if (size > limit) return STG_E_MEDIUMFULL;
  try {
    data.resize(size);
  } catch (...) {
    return STG_E_MEDIUMFULL;
  }
  return S_OK;
}

// Moves up to `most` bytes from the position into `chunk` (for CopyTo, which
// writes them to the target without the lock).
inline void Take(const std::vector<BYTE>& data, std::uint64_t& position, std::uint64_t most,
                 std::vector<BYTE>* chunk) {
  const std::uint64_t available = position < data.size() ? data.size() - position : 0;
  const std::uint64_t n = std::min(most, available);
  chunk->assign(data.begin() + static_cast<std::ptrdiff_t>(position),
                data.begin() + static_cast<std::ptrdiff_t>(position + n));
  position += n;
}

}  // namespace zel::byte_stream
