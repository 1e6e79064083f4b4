// A COM object of the tests' own classes, made through MakeObject; the test
// fails where it cannot be made.
#pragma once

#include <gtest/gtest.h>

#include "platform/com_object.h"

namespace zeltest {

template <class I, class Impl>
ComPtr<I> MakeInstance() {
  ComPtr<I> p;
  EXPECT_EQ(zel::MakeObject<Impl>(nullptr, IidOf<I>(), p.put_void()), S_OK);
  return p;
}

}  // namespace zeltest
