/*
 * Runs an import from the caller's buffer to the worker's row loop, and answers size and alpha
 * queries under the lock once the object has left stateEmpty.
 */
#include "objects/import.h"

#include "framework/errors.h"

namespace zel {

CImport::~CImport() = default;

HRESULT CImport::StartReading(BYTE* buffer) {
  if (!buffer) return E_INVALIDARG;
  std::lock_guard guard(Lock());  // the sizes are read under the lock
  return Start(buffer, Width(), Height(), [&] {
    buffer_ = buffer;
    return S_OK;
  });
}

void CImport::ReadRows() {
  const std::int32_t width = Width();
  const std::int32_t height = Height();
  const std::int32_t rowBytes = width * 4;
  // Cancel is tested on both sides of each row, so it takes effect within one row, even after the
  // last.
  for (std::int32_t i = 0; i < height; ++i) {
    CheckCancel();
    // A short read fails the import; earlier rows stay in the buffer.
    if (stream_->Read(RowPointer(RowIndex(i)), rowBytes) != rowBytes) throw errRead;
    AddFilled(width);
    CheckCancel();
  }
}

HRESULT CImport::GetImageDimensions(std::int32_t* dx, std::int32_t* dy) {
  std::lock_guard guard(Lock());
  if (State() == stateEmpty) return E_FAIL;
  if (dx) *dx = Width();
  if (dy) *dy = Height();
  return S_OK;
}

HRESULT CImport::GetAlphaDeep(std::int32_t* bits) {
  std::lock_guard guard(Lock());
  if (State() == stateEmpty) return E_FAIL;
  if (bits) *bits = AlphaDepth();
  return S_OK;
}

}  // namespace zel
