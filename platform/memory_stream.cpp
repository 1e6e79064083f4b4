// IStream over growable memory.
#include <zelimgio/com.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/com_object.h"
#include "platform/entry.h"

namespace {

namespace byte_stream = zel::byte_stream;

// One mutex guards the bytes and the position together, because a read or write uses both. The
// position is shared by everyone who holds the stream.
class CMemoryStream : public IStream {
 public:
  using Interfaces = zel::InterfaceList<IStream, ISequentialStream>;
  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  std::vector<BYTE> data;
  std::uint64_t position = 0;
  std::mutex lock;

  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    // The arguments are checked before the lock is taken, since they involve no shared state.
    if (HRESULT hr = byte_stream::CheckBuffer(buffer, count, read); FAILED(hr)) return hr;
    std::lock_guard guard(lock);
    return byte_stream::Read(data, position, buffer, count, read);
  }

  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
    if (HRESULT hr = byte_stream::CheckBuffer(buffer, count, written); FAILED(hr)) return hr;
    std::lock_guard guard(lock);
    return byte_stream::Write(data, position, buffer, count, written, kNoLimit);
  }

  HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) override {
    std::lock_guard guard(lock);
    return byte_stream::Seek(data.size(), position, move, origin, newPosition);
  }

  HRESULT SetSize(std::uint64_t size) override {
    std::lock_guard guard(lock);
    return byte_stream::SetSize(data, size, kNoLimit);
  }

  HRESULT CopyTo(IStream* target, std::uint64_t count, std::uint64_t* read,
                 std::uint64_t* written) override {
    if (!target) return STG_E_INVALIDPOINTER;
    std::vector<BYTE> chunk;
    {
      // The lock covers only the copy into chunk. The target may be this very stream, and its
      // Write would deadlock on a mutex still held here.
      std::lock_guard guard(lock);
      // Write takes a 32-bit count, so one call copies at most 4294967295 bytes, even when
      // 5368709120 are asked for.
      byte_stream::Take(data, position, std::min<std::uint64_t>(count, 0xFFFFFFFFu), &chunk);
    }
    ULONG done = 0;
    HRESULT hr = target->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &done);
    // Both counts are set even when the target fails; they differ when it took less than was read.
    if (read) *read = chunk.size();
    if (written) *written = done;
    return hr;
  }

  // Writes go straight to the vector, so Commit has nothing left to do and Revert undoes nothing.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  // No name is returned whatever the flag asks, so the caller has none to free.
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
  // Null data or a zero size gives an empty stream, not an error.
  if (data && size) {
    ULONG written = 0;
    hr = stream->Write(data, static_cast<ULONG>(size), &written);
    if (FAILED(hr)) return hr;
    // The write left the position at the end; the caller's first read should start at the first
    // byte.
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
  }
  *out = stream.detach();
  return S_OK;
} catch (...) {
  return zel::HResultOfCaught();
}
