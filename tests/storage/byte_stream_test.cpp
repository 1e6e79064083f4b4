// The memory stream and a storage's stream share one byte-vector core: the
// same calls get the same answers from both.
#include <gtest/gtest.h>
#include <zelimgio/storage.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

ComPtr<IStream> MemoryStream() {
  ComPtr<IStream> s;
  EXPECT_EQ(ZelCreateMemoryStream(nullptr, 0, s.put()), S_OK);
  return s;
}

ComPtr<IStream> StorageStream() {
  static ComPtr<IStorage> storage;  // kept for the stream's life
  storage = {};
  EXPECT_EQ(ZelCreateMemoryStorage(storage.put()), S_OK);
  ComPtr<IStream> s;
  EXPECT_EQ(storage->CreateStream(u"s", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                  s.put()),
            S_OK);
  return s;
}

TEST(ByteStreamTest, BothStreamsAnswerAlike) {
  const std::function<ComPtr<IStream>()> makers[] = {MemoryStream, StorageStream};
  for (const auto& make : makers) {
    ComPtr<IStream> s = make();
    ASSERT_TRUE(s);
    ULONG n = 99;
    EXPECT_EQ(s->Read(nullptr, 4, &n), STG_E_INVALIDPOINTER);
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_EQ(s->Write(nullptr, 4, &n), STG_E_INVALIDPOINTER);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s->Write("abcdef", 6, &n), S_OK);
    EXPECT_EQ(n, 6u);
    std::uint64_t at = 0;
    EXPECT_EQ(s->Seek(-7, STREAM_SEEK_END, &at), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s->Seek(0, 7, &at), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s->Seek(-2, STREAM_SEEK_END, &at), S_OK);
    EXPECT_EQ(at, 4u);
    char out[8] = {};
    EXPECT_EQ(s->Read(out, 8, &n), S_FALSE);  // two left of eight asked
    EXPECT_EQ(std::string(out, n), "ef");
    EXPECT_EQ(s->Seek(10, STREAM_SEEK_SET, &at), S_OK);  // past the end is allowed
    EXPECT_EQ(s->Read(out, 1, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s->SetSize(2), S_OK);
    STATSTG st{};
    EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize, 2u);
  }
}

}  // namespace
