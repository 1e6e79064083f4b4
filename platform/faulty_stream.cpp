// A stream that fails on purpose, for tests of persistence code.
#include "platform/test_hooks.h"

#include <atomic>

#include "platform/com_object.h"
#include "platform/entry.h"

namespace {

// Wraps another stream and makes its reads and writes fail from a chosen call onwards, so that
// callers' error paths can be tested. Reads and writes share one counter; the other calls are
// forwarded uncounted, except cloning, which is refused. The failure code picks the kind of fault:
// S_FALSE gives short transfers, any other code is returned without touching the inner stream.
class CFaultyStream : public IStream {
 public:
  using Interfaces = zel::InterfaceList<IStream, ISequentialStream>;

  CFaultyStream(IStream* stream, ULONG failFrom, HRESULT result)
      : inner(stream), failAt(failFrom), failure(result) {}

  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    // Cleared first, so a call that fails outright reports zero bytes.
    if (read) *read = 0;
    if (!Failing()) return inner->Read(buffer, count, read);
    if (failure != S_FALSE) return failure;
    ULONG done = 0;
    // Half, rounded down: a request for 9 bytes moves 4, and one for 1 byte moves none.
    HRESULT hr = inner->Read(buffer, count / 2, &done);
    if (read) *read = done;
    return FAILED(hr) ? hr : S_FALSE;
  }

  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
    if (written) *written = 0;
    if (!Failing()) return inner->Write(buffer, count, written);
    if (failure != S_FALSE) return failure;
    ULONG done = 0;
    // The half that fits really reaches the inner stream, as in a partial write.
    HRESULT hr = inner->Write(buffer, count / 2, &done);
    if (written) *written = done;
    return FAILED(hr) ? hr : S_FALSE;
  }

  HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) override {
    return inner->Seek(move, origin, newPosition);
  }
  HRESULT SetSize(std::uint64_t size) override { return inner->SetSize(size); }
  HRESULT CopyTo(IStream* target, std::uint64_t count, std::uint64_t* read,
                 std::uint64_t* written) override {
    return inner->CopyTo(target, count, read, written);
  }
  HRESULT Commit(DWORD flags) override { return inner->Commit(flags); }
  HRESULT Revert() override { return inner->Revert(); }
  HRESULT LockRegion(std::uint64_t offset, std::uint64_t count, DWORD type) override {
    return inner->LockRegion(offset, count, type);
  }
  HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t count, DWORD type) override {
    return inner->UnlockRegion(offset, count, type);
  }
  HRESULT Stat(STATSTG* stat, DWORD flags) override { return inner->Stat(stat, flags); }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  // Counts from 1 and stays failing: with failAt 3, calls 1 and 2 pass, and the third and later
  // ones fail.
  bool Failing() { return ++calls >= failAt; }

  const ComPtr<IStream> inner;
  const ULONG failAt;
  const HRESULT failure;
  std::atomic<ULONG> calls{0};
};

}  // namespace

ZEL_API HRESULT ZelCreateFaultyStream(IStream* inner, ULONG failAt, HRESULT failure,
                                      IStream** out) try {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Calls are numbered from 1, so 0 names no call.
  if (!inner || failAt == 0) return E_INVALIDARG;
  ComPtr<IStream> result;
  HRESULT hr = zel::MakeObject<CFaultyStream>(nullptr, IidOf<IStream>(), result.put_void(), inner,
                                              failAt, failure);
  if (FAILED(hr)) return hr;
  *out = result.detach();
  return S_OK;
} catch (...) {
  // Keeps exceptions from crossing the C boundary.
  return zel::HResultOfCaught();
}
