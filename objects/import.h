// What every importer shares: both import interfaces on one object and one
// state, the state machine, the object lock, the worker thread, progress,
// cancel and wait. A format supplies its set-up, its row loop and its alpha
// depth.
#pragma once

#include <zelimgio/zelimgio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/module_lock.h"
#include "framework/stream.h"
#include "platform/com_object.h"
#include "platform/thread.h"

namespace zel {

class CImport : public IZelImageImport, public IZelImageImportOld, public ModuleMember {
 public:
  using Interfaces = InterfaceList<IZelImageImport, IZelImageImportOld>;

  HRESULT InitImport(const char* fileName) override;
  HRESULT StartReading(BYTE* buffer) override;
  HRESULT GetImageDimensions(std::int32_t* dx, std::int32_t* dy) override;
  HRESULT CancelReading() override;
  HRESULT WaitReading(ULONG timeout, ULONG* waitRes) override;
  HRESULT GetImportState(std::int32_t* state, std::int32_t* filled, double* percent) override;
  HRESULT GetAlphaDeep(std::int32_t* bits) override;

  // Cancels and waits for a running worker before any part of the object goes.
  void FinalRelease();

 protected:
  CImport() = default;
  ~CImport();

  // Opens `fileName` into stream_, reads and checks the header and leaves the
  // stream at the first pixel row. Throws Errors.
  virtual void Setup(const char* fileName) = 0;
  // Reads every row into buffer_ (worker thread). The default reads rows of
  // 4 × width bytes in file order into RowIndex(i). Throws Errors.
  virtual void ReadRows();
  virtual std::int32_t RowIndex(std::int32_t fileRow) const { return fileRow; }
  virtual std::int32_t AlphaDepth() const = 0;
  // Dimensions from the header as read; zero before anything was read.
  virtual std::int32_t Width() const = 0;
  virtual std::int32_t Height() const = 0;

  // For row loops: throws errCancelled once a cancel was asked for.
  void CheckCancel() const {
    if (cancel_.load(std::memory_order_relaxed) > 0) throw errCancelled;
  }
  void AddFilled(std::int32_t pixels) { filled_.fetch_add(pixels); }
  void SetFilled(std::int32_t pixels) { filled_.store(pixels); }
  BYTE* RowPointer(std::int32_t row) const {
    return buffer_ + std::size_t(row) * std::size_t(Width()) * 4;
  }

  std::unique_ptr<TLRAStream> stream_;
  BYTE* buffer_ = nullptr;

 private:
  void RunWorker();

  std::recursive_mutex lock_;
  std::atomic<HRESULT> lastResult_{S_OK};
  std::atomic<std::int32_t> filled_{0};
  std::atomic<std::int32_t> cancel_{0};
  std::atomic<std::int32_t> state_{stateEmpty};
  std::atomic<bool> gate_{false};
  ThreadHandle worker_;
};

}  // namespace zel
