// What every exporter shares, written once: IZelImageExport, the state
// machine, the object lock, the worker, progress, cancel and wait, the
// settings rule and the dirty flag. `Format` derives from CExport<Format> and
// supplies:
//
//   void SetupExport(const char* fileName);   // build stream_, create the file
//   void WriteImage();                        // worker: header, then every row
//   HRESULT CheckDimensions(std::int32_t w, std::int32_t h);  // optional
//
// both throwing Errors. Format code reaches the worker's helpers below.
#pragma once

#include <zelimgio/zelimgio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/errors.h"
#include "framework/module_lock.h"
#include "framework/stream.h"
#include "platform/thread.h"

namespace zel {

template <class Format>
class CExport : public IZelImageExport, public ModuleMember {
 public:
  HRESULT InitExport(const char* fileName) override {
    if (!fileName) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    if (state_.load() != stateEmpty) return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
    try {
      self().SetupExport(fileName);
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

  HRESULT StartWriting(BYTE* buffer, std::int32_t width, std::int32_t height) override {
    if (!buffer) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    if (state_.load() != stateReady) return E_FAIL;
    if constexpr (requires(Format& f) { f.CheckDimensions(width, height); }) {
      HRESULT hr = self().CheckDimensions(width, height);
      if (FAILED(hr)) return hr;
    }
    worker_.Close();
    buffer_ = buffer;
    width_ = width;
    height_ = height;
    // The worker waits at its gate until the state reads running (see CImport).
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

  HRESULT CancelWriting() override {
    std::int32_t state = state_.load();
    if (state != stateReady && state != stateRunning) return E_FAIL;
    cancel_.fetch_add(1);
    WaitWriting(INFINITE, nullptr);
    return S_OK;
  }

  HRESULT WaitWriting(ULONG timeout, ULONG* waitRes) override {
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

  HRESULT GetExportState(std::int32_t* state, std::int32_t* filled, double* percent) override {
    std::lock_guard guard(lock_);
    std::int32_t pixels = filled_.load();
    if (state) *state = state_.load();
    if (filled) *filled = pixels;
    double total = double(height_) * double(width_);
    if (percent && total != 0) *percent = double(pixels) * 100.0 / total;
    return lastResult_.load();
  }

  // Cancels and waits for a running worker before any part of the object goes.
  void FinalRelease() {
    std::int32_t state = state_.load();
    if (state == stateReady || state == stateRunning) {
      cancel_.fetch_add(1);
      WaitWriting(INFINITE, nullptr);
    }
    worker_.Close();
  }

 protected:
  CExport() = default;
  ~CExport() = default;

  // The settings rule: setters only in stateEmpty (tested before the lock is
  // taken), the value stored under the lock, then the object is dirty.
  template <class Store>
  HRESULT PutSetting(Store&& store) {
    if (state_.load() != stateEmpty) return E_FAIL;
    std::lock_guard guard(lock_);
    store();
    dirty_.store(1);
    return S_OK;
  }
  template <class Read>
  HRESULT GetSetting(Read&& read) {
    std::lock_guard guard(lock_);
    return read();
  }

  // For the worker's row loop.
  void CheckCancel() const {
    if (cancel_.load(std::memory_order_relaxed) > 0) throw errCancelled;
  }
  void AddFilled(std::int32_t pixels) { filled_.fetch_add(pixels); }
  const BYTE* RowPointer(std::int32_t row) const {
    return buffer_ + std::size_t(row) * std::size_t(width_) * 4;
  }
  // Writes the buffer's rows through stream_: bottom to top in bands of about
  // kBandBytes, which a rider converts and hands on in one write, or top to
  // bottom one row at a time. Progress and cancel follow the bands.
  void WriteRows(bool topFirst) {
    const std::int32_t rowBytes = width_ * 4;
    const std::int32_t band =
        topFirst || rowBytes == 0 ? 1 : std::max<std::int32_t>(1, kBandBytes / rowBytes);
    for (std::int32_t i = 0; i < height_;) {
      CheckCancel();
      const std::int32_t rows = std::min(band, height_ - i);
      const std::int32_t row = topFirst ? height_ - 1 - i : i;
      const std::int32_t bytes = rowBytes * rows;
      if (stream_->Write(RowPointer(row), bytes) != bytes) throw errWrite;
      AddFilled(width_ * rows);
      i += rows;
      CheckCancel();
    }
  }
  static constexpr std::int32_t kBandBytes = 128 * 1024;

  std::recursive_mutex& Lock() { return lock_; }
  std::int32_t State() const { return state_.load(); }

  std::unique_ptr<TLRAStream> stream_;
  const BYTE* buffer_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::atomic<std::int32_t> dirty_{0};

 private:
  Format& self() { return static_cast<Format&>(*this); }

  void RunWorker() {
    try {
      CheckCancel();
      filled_.store(0);
      self().WriteImage();
      stream_->Close();
      state_.store(stateDone);
    } catch (...) {
      HRESULT hr = HResultFromCurrentException();
      lastResult_.store(hr);
      state_.store(hr == HResultFromError(errCancelled) ? stateCancelled : stateFailed);
    }
  }

  std::recursive_mutex lock_;
  std::atomic<HRESULT> lastResult_{S_OK};
  std::atomic<std::int32_t> filled_{0};
  std::atomic<std::int32_t> cancel_{0};
  std::atomic<std::int32_t> state_{stateEmpty};
  std::atomic<bool> gate_{false};
  ThreadHandle worker_;
};

// Persistence helpers: a failing stream HRESULT is passed on, and a stream that
// delivers or takes fewer bytes than asked (S_FALSE) ends the call with E_FAIL.
inline HRESULT ReadRecord(IStream* stream, void* data, ULONG size) {
  ULONG done = 0;
  HRESULT hr = stream->Read(data, size, &done);
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE || done != size) return E_FAIL;
  return S_OK;
}

inline HRESULT WriteRecord(IStream* stream, const void* data, ULONG size) {
  ULONG done = 0;
  HRESULT hr = stream->Write(data, size, &done);
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE || done != size) return E_FAIL;
  return S_OK;
}

}  // namespace zel
