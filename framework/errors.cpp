/*
 * Turns failure values into HRESULTs through one table, searched from the top. Catch sites use the
 * exception function, which finds the type of the exception in flight and looks up the number of
 * an Errors value.
 */
#include "framework/errors.h"

#include <new>

namespace zel {

namespace {

// The macro adds the failure bit and the Win32 facility: ERROR_OPEN_FAILED, 110, becomes
// 0x8007006E.
constexpr HRESULT kOpenFailed = HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);

// `value` is a plain integer, not Errors, so that rows can hold numbers without an enumerator,
// such as 3 or 30.
struct Mapping {
  std::int32_t value;
  HRESULT result;
};

// Values that nothing raises keep their results too, so the mapping is the
// same everywhere.
constexpr Mapping kMappings[] = {
    {0, S_OK},
    {errOutOfMemory, E_OUTOFMEMORY},
    {3, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    {errBadFormat, E_FAIL},
    {errBadParameter, E_INVALIDARG},
    {errCancelled, HRESULT_FROM_WIN32(ERROR_CANCELLED)},
    {errRead, E_FAIL},
    {errWrite, E_FAIL},
    {errOpen, kOpenFailed},
    {errClose, E_FAIL},
    {errWrongMode, E_FAIL},
    {30, kOpenFailed},
    {31, kOpenFailed},
    {32, E_FAIL},
    {errChannelRead, E_FAIL},
    {errChannelWrite, E_FAIL},
    {errSeek, E_FAIL},
    {errNoInnerChannel, E_FAIL},
    {errNotOpen, E_FAIL},
    {38, E_FAIL},
    {errRiderChannel, kOpenFailed},
    {errRiderOpen, kOpenFailed},
    {errRiderClose, E_FAIL},
    {errRiderRead, E_FAIL},
    {errRiderWrite, E_FAIL},
    {errRiderSeek, E_FAIL},
    {45, E_FAIL},
    {errStreamArgument, kOpenFailed},
    {errStreamOpen, kOpenFailed},
    {errStreamClose, E_FAIL},
    {errStreamRead, E_FAIL},
    {errStreamWrite, E_FAIL},
    {51, E_FAIL},
    {errStreamSeek, E_FAIL},
    {53, E_FAIL},
    {errNotSupported, E_FAIL},
    {55, E_FAIL},
    {errNotImplemented, E_NOTIMPL},
    {57, E_FAIL},
    {errRegistryOpen, HRESULT_FROM_WIN32(ERROR_CANTOPEN)},
    {errRegistryRead, HRESULT_FROM_WIN32(ERROR_CANTREAD)},
    {60, HRESULT_FROM_WIN32(ERROR_CANTWRITE)},
    {61, HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED)},
};

}  // namespace

HRESULT HResultFromError(std::int32_t value) {
  for (const Mapping& m : kMappings)
    if (m.value == value) return m.result;
  // Reached for numbers with no row, such as 1.
  return E_UNEXPECTED;
}

HRESULT HResultFromCurrentException() {
  try {
    // Rethrows the current exception so the handlers below can sort it by type. Outside a catch
    // block there is none, and this would end the program through std::terminate.
    throw;
  } catch (Errors e) {
    return HResultFromError(e);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace zel
