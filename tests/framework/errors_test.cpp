/*
 * Checks how numeric error values and in-flight C++ exceptions become HRESULTs, first through a
 * value-by-value table and then by throwing inside a helper that translates from its catch block.
 */
#include "framework/errors.h"

#include <gtest/gtest.h>

#include <new>

namespace zel {
namespace {

TEST(ErrorsTest, MappingTable) {
  constexpr HRESULT kOpenFailed = static_cast<HRESULT>(0x8007006Eu);
  // Plain integers let the table probe values outside the range of known codes as well: 1000 and
  // -1 must give E_UNEXPECTED, so an unknown value never looks like success.
  const struct {
    std::int32_t value;
    HRESULT expected;
  } cases[] = {
      {0, S_OK},
      {1, E_UNEXPECTED},
      {2, E_OUTOFMEMORY},
      {3, static_cast<HRESULT>(0x80070002u)},
      {4, E_UNEXPECTED},
      {6, E_FAIL},
      {8, E_INVALIDARG},
      {15, static_cast<HRESULT>(0x800704C7u)},
      {16, E_UNEXPECTED},
      {17, E_FAIL},
      {18, E_FAIL},
      {22, kOpenFailed},
      {23, E_FAIL},
      {29, E_FAIL},
      {30, kOpenFailed},
      {31, kOpenFailed},
      {32, E_FAIL},
      {38, E_FAIL},
      {39, kOpenFailed},
      {40, kOpenFailed},
      {41, E_FAIL},
      {45, E_FAIL},
      {46, kOpenFailed},
      {47, kOpenFailed},
      {48, E_FAIL},
      {51, E_FAIL},
      {53, E_FAIL},
      {54, E_FAIL},
      {55, E_FAIL},
      {56, E_NOTIMPL},
      {57, E_FAIL},
      {58, static_cast<HRESULT>(0x800703F3u)},
      {59, static_cast<HRESULT>(0x800703F4u)},
      {60, static_cast<HRESULT>(0x800703F5u)},
      {61, static_cast<HRESULT>(0x800704DFu)},
      {62, E_UNEXPECTED},
      {1000, E_UNEXPECTED},
      {-1, E_UNEXPECTED},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HResultFromError(c.value), c.expected) << "value " << c.value;
}

TEST(ErrorsTest, CurrentExceptionMapsErrorsAndAllocationFailure) {
  // The translation runs inside the handler because the exception is current only there. A normal
  // return gives S_OK, which none of the checks below accept.
  auto of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return HResultFromCurrentException();
    }
    return S_OK;
  };
  EXPECT_EQ(of([] { throw errBadParameter; }), E_INVALIDARG);
  EXPECT_EQ(of([] { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  EXPECT_EQ(of([] { throw 3.5; }), E_UNEXPECTED);
}

}  // namespace
}  // namespace zel
