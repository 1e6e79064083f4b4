// IStream over growable memory.
#include <zelimgio/com.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/com_object.h"
#include "platform/entry.h"

namespace {

class CMemoryStream : public IStream {
 public:
  using Interfaces = zel::InterfaceList<IStream, ISequentialStream>;

  std::vector<BYTE> data;
  std::uint64_t position = 0;
  std::mutex lock;

  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    if (!buffer && count) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(lock);
    std::uint64_t available = position < data.size() ? data.size() - position : 0;
    ULONG n = static_cast<ULONG>(std::min<std::uint64_t>(count, available));
    if (n) std::memcpy(buffer, data.data() + position, n);
    position += n;
    if (read) *read = n;
    return n == count ? S_OK : S_FALSE;
  }

  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
    if (!buffer && count) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(lock);
    if (written) *written = 0;
    std::uint64_t end = position + count;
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

  HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) override {
    std::lock_guard guard(lock);
    std::int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(position); break;
      case STREAM_SEEK_END: base = static_cast<std::int64_t>(data.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    if ((move < 0 && base + move < 0) ||
        (move > 0 && base > std::numeric_limits<std::int64_t>::max() - move))
      return STG_E_INVALIDFUNCTION;
    position = static_cast<std::uint64_t>(base + move);
    if (newPosition) *newPosition = position;
    return S_OK;
  }

  HRESULT SetSize(std::uint64_t size) override {
    std::lock_guard guard(lock);
    try {
      data.resize(size);
    } catch (...) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }

  HRESULT CopyTo(IStream* target, std::uint64_t count, std::uint64_t* read,
                 std::uint64_t* written) override {
    if (!target) return STG_E_INVALIDPOINTER;
    std::vector<BYTE> chunk;
    {
      std::lock_guard guard(lock);
      std::uint64_t available = position < data.size() ? data.size() - position : 0;
      std::uint64_t n = std::min<std::uint64_t>({count, available, 0xFFFFFFFFu});
      chunk.assign(data.begin() + static_cast<std::ptrdiff_t>(position),
                   data.begin() + static_cast<std::ptrdiff_t>(position + n));
      position += n;
    }
    ULONG done = 0;
    HRESULT hr = target->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &done);
    if (read) *read = chunk.size();
    if (written) *written = done;
    return hr;
  }

  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(lock);
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize = data.size();
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

}  // namespace

ZEL_API HRESULT ZelCreateMemoryStream(const void* data, std::size_t size, IStream** out) try {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IStream> stream;
  HRESULT hr = zel::MakeObject<CMemoryStream>(nullptr, IidOf<IStream>(), stream.put_void());
  if (FAILED(hr)) return hr;
  if (data && size) {
    ULONG written = 0;
    hr = stream->Write(data, static_cast<ULONG>(size), &written);
    if (FAILED(hr)) return hr;
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
  }
  *out = stream.detach();
  return S_OK;
} catch (...) {
  return zel::HResultOfCaught();
}
