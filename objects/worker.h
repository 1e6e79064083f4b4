// The machine every importer and exporter shares: one state, the object lock,
// the worker thread behind its gate, cancel, wait, progress and the sticky
// failure. A subclass supplies its set-up and its run step; the run step moves
// rows between stream_ and the caller's buffer.
#pragma once

#include <zelimgio/zelimgio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/errors.h"
#include "framework/module_lock.h"
#include "framework/stream.h"
#include "platform/thread.h"

namespace zel {

class CWorker : public ModuleMember {
 public:
  // Cancels and waits for a running worker before any part of the object goes.
  void FinalRelease();

 protected:
  CWorker() = default;
  virtual ~CWorker();

  // Opens `fileName` into stream_ (throws Errors).
  virtual void Setup(const char* fileName) = 0;
  // The worker's step: every row between stream_ and the buffer (throws Errors).
  virtual void Run() = 0;
  // The picture's sizes: as read for an importer, as given for an exporter.
  virtual std::int32_t Width() const = 0;
  virtual std::int32_t Height() const = 0;

  // Set-up in stateEmpty; on success the sizes must fit the 32-bit counters.
  HRESULT Init(const char* fileName);
  // In stateReady: refuses sizes beyond the counters, runs `prepare` (the
  // format's own bounds, then storing the buffer) and starts the worker.
  template <class Prepare>
  HRESULT Start(const void* buffer, std::int32_t width, std::int32_t height, Prepare&& prepare) {
    if (!buffer) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    if (state_.load() != stateReady) return E_FAIL;
    if (!FitsCounters(width, height)) return E_INVALIDARG;
    if (HRESULT hr = prepare(); FAILED(hr)) return hr;
    return Launch();
  }
  HRESULT Cancel();
  HRESULT Wait(ULONG timeout, ULONG* waitRes);
  HRESULT Progress(std::int32_t* state, std::int32_t* filled, double* percent);

  // For row loops: throws errCancelled once a cancel was asked for.
  void CheckCancel() const {
    if (cancel_.load(std::memory_order_relaxed) > 0) throw errCancelled;
  }
  // The count CheckCancel reads, for channels that wait inside a read.
  const std::atomic<std::int32_t>& CancelCount() const { return cancel_; }
  void AddFilled(std::int32_t pixels) { filled_.fetch_add(pixels); }
  std::recursive_mutex& Lock() { return lock_; }
  std::int32_t State() const { return state_.load(); }

  std::unique_ptr<TLRAStream> stream_;

 private:
  // Rows of 4 × width bytes and the filled count are 32-bit.
  static bool FitsCounters(std::int64_t width, std::int64_t height) {
    return width < 0 || (width * 4 <= INT32_MAX && width * height <= INT32_MAX);
  }
  HRESULT Launch();
  void RunWorker();

  std::recursive_mutex lock_;
  std::atomic<HRESULT> lastResult_{S_OK};
  std::atomic<std::int32_t> filled_{0};
  std::atomic<std::int32_t> cancel_{0};
  std::atomic<std::int32_t> state_{stateEmpty};
  std::atomic<bool> gate_{false};
  ThreadHandle worker_;
};
static_assert(detail::HasFinalRelease<CWorker>);

}  // namespace zel
