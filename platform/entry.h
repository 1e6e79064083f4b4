// What an entry point with C linkage answers when an exception reaches it:
// each one ends in `catch (...)` with one of these, so no exception crosses
// into a caller that cannot take it.
#pragma once

#include <zelimgio/com.h>

#include <new>

namespace zel {

// For use in a catch block: E_OUTOFMEMORY for allocation, E_UNEXPECTED else.
inline HRESULT HResultOfCaught() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// The registry's error codes: ERROR_OUTOFMEMORY, or ERROR_INTERNAL_ERROR.
inline LONG Win32OfCaught() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return 14;
  } catch (...) {
    return 1359;
  }
}

}  // namespace zel
