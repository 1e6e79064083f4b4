// The failing stream offered to tests: calls before the chosen one work, that
// call and every later one fail or come back short.
#include <gtest/gtest.h>


#include <vector>

#include "platform/test_hooks.h"

namespace {

ComPtr<IStream> Memory(const std::vector<BYTE>& bytes) {
  ComPtr<IStream> s;
  EXPECT_EQ(ZelCreateMemoryStream(bytes.data(), bytes.size(), s.put()), S_OK);
  return s;
}

TEST(FaultyStreamTest, FailsFromTheChosenCallOn) {
  auto inner = Memory({1, 2, 3, 4, 5, 6, 7, 8});
  ComPtr<IStream> s;
  ASSERT_EQ(ZelCreateFaultyStream(inner.get(), 3, STG_E_READFAULT, s.put()), S_OK);
  BYTE b[8] = {};
  ULONG n = 99;
  EXPECT_EQ(s->Read(b, 2, &n), S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(s->Write(b, 1, &n), S_OK);  // writes count as calls too
  EXPECT_EQ(s->Read(b, 2, &n), STG_E_READFAULT);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s->Write(b, 2, &n), STG_E_READFAULT);
  std::uint64_t at = 0;
  EXPECT_EQ(s->Seek(0, STREAM_SEEK_CUR, &at), S_OK);
  EXPECT_EQ(at, 3u);  // nothing moved by the failed calls
}

TEST(FaultyStreamTest, ShortCallsMoveHalf) {
  auto inner = Memory({1, 2, 3, 4, 5, 6, 7, 8});
  ComPtr<IStream> s;
  ASSERT_EQ(ZelCreateFaultyStream(inner.get(), 1, S_FALSE, s.put()), S_OK);
  BYTE b[8] = {};
  ULONG n = 0;
  EXPECT_EQ(s->Read(b, 5, &n), S_FALSE);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(s->Write(b, 4, &n), S_FALSE);
  EXPECT_EQ(n, 2u);
}

TEST(FaultyStreamTest, RefusedArguments) {
  auto inner = Memory({});
  ComPtr<IStream> s;
  EXPECT_EQ(ZelCreateFaultyStream(inner.get(), 1, E_FAIL, nullptr), E_POINTER);
  EXPECT_EQ(ZelCreateFaultyStream(nullptr, 1, E_FAIL, s.put()), E_INVALIDARG);
  EXPECT_EQ(ZelCreateFaultyStream(inner.get(), 0, E_FAIL, s.put()), E_INVALIDARG);
}

}  // namespace
