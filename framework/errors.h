// The failure values thrown below the COM methods, and their one mapping to
// HRESULTs. The numbers are fixed: the mapping is keyed on them.
#pragma once

#include <zelimgio/com.h>

#include <cstdint>

namespace zel {

enum Errors : std::int32_t {
  errOutOfMemory = 2,
  errBadFormat = 6,
  errBadParameter = 8,
  errCancelled = 15,
  errRead = 17,
  errWrite = 18,
  errOpen = 22,
  errClose = 23,
  errWrongMode = 29,
  errChannelRead = 33,
  errChannelWrite = 34,
  errSeek = 35,
  errNoInnerChannel = 36,
  errNotOpen = 37,
  errRiderChannel = 39,
  errRiderOpen = 40,
  errRiderClose = 41,
  errRiderRead = 42,
  errRiderWrite = 43,
  errRiderSeek = 44,
  errStreamArgument = 46,
  errStreamOpen = 47,
  errStreamClose = 48,
  errStreamRead = 49,
  errStreamWrite = 50,
  errStreamSeek = 52,
  errNotSupported = 54,
  errNotImplemented = 56,
  errRegistryOpen = 58,
  errRegistryRead = 59,
};

HRESULT HResultFromError(std::int32_t value);

// For catch sites: the HRESULT of the exception in flight. An Errors value maps
// through HResultFromError; allocation failure is E_OUTOFMEMORY; anything else,
// which nothing below the COM methods should throw, is E_UNEXPECTED.
HRESULT HResultFromCurrentException();

}  // namespace zel
