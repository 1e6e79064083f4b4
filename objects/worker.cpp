/*
 * Carries one transfer through its states: Init moves empty to ready, Launch moves ready to
 * running, and RunWorker, on the worker thread, ends it as done, cancelled or failed. State,
 * result and counters are atomics, so Cancel and Wait work without the object lock. Cancel only
 * raises a counter that the run has to poll, then waits for the thread to end.
 */
#include "objects/worker.h"

#include "framework/errors.h"

namespace zel {

CWorker::~CWorker() = default;

void CWorker::FinalRelease() {
  Cancel();
  worker_.Close();
}

HRESULT CWorker::Init(const char* fileName) {
  if (!fileName) return E_INVALIDARG;
  std::lock_guard guard(lock_);
  if (state_.load() != stateEmpty) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
  try {
    Setup(fileName);
    if (!FitsCounters(Width(), Height())) throw errBadFormat;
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

HRESULT CWorker::Launch() {
  worker_.Close();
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

void CWorker::RunWorker() {
  try {
    CheckCancel();
    filled_.store(0);
    Run();
    stream_->Close();
    state_.store(stateDone);
  } catch (...) {
    HRESULT hr = HResultFromCurrentException();
    // Stored before the state, so a caller that sees a final state through Progress can already
    // read its cause.
    lastResult_.store(hr);
    state_.store(hr == HResultFromError(errCancelled) ? stateCancelled : stateFailed);
  }
}

HRESULT CWorker::Cancel() {
  std::int32_t state = state_.load();
  if (state != stateReady && state != stateRunning) return E_FAIL;
  // The counter is never lowered again, so a cancel in stateReady makes a later run stop at its
  // first CheckCancel. In that state Wait returns at once.
  cancel_.fetch_add(1);
  Wait(INFINITE, nullptr);
  return S_OK;
}

HRESULT CWorker::Wait(ULONG timeout, ULONG* waitRes) {
  switch (state_.load()) {
    case stateEmpty:
    case stateReady: return E_FAIL;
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

HRESULT CWorker::Progress(std::int32_t* state, std::int32_t* filled, double* percent) {
  std::lock_guard guard(lock_);
  std::int32_t pixels = filled_.load();
  if (state) *state = state_.load();
  if (filled) *filled = pixels;
  double total = double(Width()) * double(Height());
  // For a 50 by 20 picture with 250 pixels filled this gives 25; with a zero size *percent stays
  // unwritten.
  if (percent && total != 0) *percent = double(pixels) * 100.0 / total;
  return lastResult_.load();
}

}  // namespace zel
