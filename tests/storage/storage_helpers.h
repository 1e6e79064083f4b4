// Small helpers for the storage tests.
#pragma once

#include <gtest/gtest.h>
#include <zelimgio/storage.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zeltest {

// Builds from the string's own length, so zero bytes inside it survive, provided the string was
// made with an explicit length.
inline std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Creates the stream or replaces it whole. A failed ASSERT returns from this helper alone; the
// calling test carries on. The stream is released on return, so the name can be opened again at
// once.
inline void PutStream(IStorage* storage, const char16_t* name,
                      const std::vector<std::uint8_t>& bytes) {
  ComPtr<IStream> stream;
  ASSERT_EQ(storage->CreateStream(name, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                  stream.put()),
            S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write(bytes.data(), ULONG(bytes.size()), &written), S_OK);
  ASSERT_EQ(written, bytes.size());
}

// The whole stream, or {'?'} when it does not open.
inline std::vector<std::uint8_t> GetStream(IStorage* storage, const char16_t* name) {
  ComPtr<IStream> stream;
  if (FAILED(storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put())))
    return {'?'};
  STATSTG stat;
  EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  // Sized from Stat so that the read asks for exactly what is there; asking for more would answer
  // S_FALSE.
  std::vector<std::uint8_t> bytes(stat.cbSize);
  ULONG read = 0;
  EXPECT_EQ(stream->Read(bytes.data(), ULONG(bytes.size()), &read), S_OK);
  EXPECT_EQ(read, bytes.size());
  return bytes;
}

inline std::vector<std::u16string> Names(IStorage* storage) {
  std::vector<std::u16string> names;
  ComPtr<IEnumSTATSTG> e;
  EXPECT_EQ(storage->EnumElements(0, nullptr, 0, e.put()), S_OK);
  STATSTG s;
  while (e && e->Next(1, &s, nullptr) == S_OK) {
    // The name is copied first, since the caller owns the enumerator's string and must free it.
    names.emplace_back(s.pwcsName);
    CoTaskMemFree(s.pwcsName);
  }
  return names;
}

}  // namespace zeltest
