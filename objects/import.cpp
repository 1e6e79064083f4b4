#include "objects/import.h"

#include "framework/errors.h"
#include "platform/com_object.h"

namespace zel {

CImport::~CImport() = default;

void CImport::FinalRelease() {
  CancelReading();
  worker_.Close();
}

HRESULT CImport::InitImport(const char* fileName) {
  if (!fileName) return E_INVALIDARG;
  std::lock_guard guard(lock_);
  if (state_.load() != stateEmpty) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
  try {
    Setup(fileName);
  } catch (...) {
    HRESULT hr = HResultFromCurrentException();
    stream_.reset();
    lastResult_.store(hr);
    state_.store(stateFailed);
    return hr;
  }
  filled_.store(0);
  state_.store(stateReady);
  return S_OK;
}

HRESULT CImport::StartReading(BYTE* buffer) {
  if (!buffer) return E_INVALIDARG;
  std::lock_guard guard(lock_);
  if (state_.load() != stateReady) return E_FAIL;
  worker_.Close();
  buffer_ = buffer;
  // The worker waits at its gate until the state reads running, so a worker
  // that ends at once is never overwritten, and waiters find the handle set.
  if (!worker_.Start([this] {
        gate_.wait(false);
        RunWorker();
      })) {
    state_.store(stateFailed);
    return E_FAIL;
  }
  state_.store(stateRunning);
  gate_.store(true);
  gate_.notify_one();
  return S_OK;
}

void CImport::RunWorker() {
  try {
    CheckCancel();
    filled_.store(0);
    ReadRows();
    stream_->Close();
    state_.store(stateDone);
  } catch (...) {
    HRESULT hr = HResultFromCurrentException();
    lastResult_.store(hr);
    state_.store(hr == HResultFromError(errCancelled) ? stateCancelled : stateFailed);
  }
}

void CImport::ReadRows() {
  const std::int32_t width = Width();
  const std::int32_t height = Height();
  const std::int32_t rowBytes = width * 4;
  for (std::int32_t i = 0; i < height; ++i) {
    CheckCancel();
    if (stream_->Read(RowPointer(RowIndex(i)), rowBytes) != rowBytes) throw errRead;
    AddFilled(width);
    CheckCancel();
  }
}

HRESULT CImport::GetImageDimensions(std::int32_t* dx, std::int32_t* dy) {
  std::lock_guard guard(lock_);
  if (state_.load() == stateEmpty) return E_FAIL;
  if (dx) *dx = Width();
  if (dy) *dy = Height();
  return S_OK;
}

HRESULT CImport::CancelReading() {
  std::int32_t state = state_.load();
  if (state != stateReady && state != stateRunning) return E_FAIL;
  cancel_.fetch_add(1);
  WaitReading(INFINITE, nullptr);
  return S_OK;
}

HRESULT CImport::WaitReading(ULONG timeout, ULONG* waitRes) {
  switch (state_.load()) {
    case stateEmpty:
    case stateReady:
      return E_FAIL;
    case stateRunning: {
      DWORD outcome = worker_.Wait(timeout);
      if (waitRes) *waitRes = outcome;
      return S_OK;
    }
    default:
      if (waitRes) *waitRes = 0;
      return S_OK;
  }
}

HRESULT CImport::GetImportState(std::int32_t* state, std::int32_t* filled, double* percent) {
  std::lock_guard guard(lock_);
  std::int32_t pixels = filled_.load();
  if (state) *state = state_.load();
  if (filled) *filled = pixels;
  double total = double(Width()) * double(Height());
  if (percent && total != 0) *percent = double(pixels) * 100.0 / total;
  return lastResult_.load();
}

HRESULT CImport::GetAlphaDeep(std::int32_t* bits) {
  std::lock_guard guard(lock_);
  if (state_.load() == stateEmpty) return E_FAIL;
  if (bits) *bits = AlphaDepth();
  return S_OK;
}

}  // namespace zel
