// Whole reads and writes: on file descriptors (retrying interrupted and
// partial calls) and on ISequentialStream (a short transfer is a failure).
#pragma once

#include <zelimgio/com.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zel {

// Reads until `count` bytes or the end of the file: the bytes read, or -1
// with errno set.
inline ssize_t ReadAll(int fd, void* data, std::size_t count) {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes all `count` bytes; false with errno set (ENOSPC for a write that
// takes nothing) otherwise.
inline bool WriteAll(int fd, const void* data, std::size_t count) {
  auto* p = static_cast<const unsigned char*>(data);
  while (count) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// A failing HRESULT is passed on; a stream that delivers or takes fewer bytes
// than asked (S_FALSE) ends the call with `shortResult`.
inline HRESULT ReadExactly(ISequentialStream* stream, void* data, ULONG size,
                           HRESULT shortResult = E_FAIL) {
  ULONG done = 0;
  HRESULT hr = stream->Read(data, size, &done);
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE || done != size) return shortResult;
  return S_OK;
}

inline HRESULT WriteExactly(ISequentialStream* stream, const void* data, ULONG size,
                            HRESULT shortResult = E_FAIL) {
  ULONG done = 0;
  HRESULT hr = stream->Write(data, size, &done);
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE || done != size) return shortResult;
  return S_OK;
}

}  // namespace zel
