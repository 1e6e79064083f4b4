// What every importer shares: both import interfaces on one object and the
// worker machine of CWorker. A format supplies its set-up, its sizes and
// alpha depth, and where needed its own row loop.
#pragma once

#include <zelimgio/zelimgio.h>

#include <cstdint>

#include "objects/worker.h"
#include "platform/com_object.h"

namespace zel {

class CImport : public IZelImageImport, public IZelImageImportOld, public CWorker {
 public:
  using Interfaces = InterfaceList<IZelImageImport, IZelImageImportOld>;

  HRESULT InitImport(const char* fileName) override { return Init(fileName); }
  HRESULT StartReading(BYTE* buffer) override;
  HRESULT GetImageDimensions(std::int32_t* dx, std::int32_t* dy) override;
  HRESULT CancelReading() override { return Cancel(); }
  HRESULT WaitReading(ULONG timeout, ULONG* waitRes) override { return Wait(timeout, waitRes); }
  HRESULT GetImportState(std::int32_t* state, std::int32_t* filled, double* percent) override {
    return Progress(state, filled, percent);
  }
  HRESULT GetAlphaDeep(std::int32_t* bits) override;

 protected:
  CImport() = default;
  ~CImport() override;

  // Setup leaves stream_ at the first pixel row. ReadRows fills buffer_ on the
  // worker; the default reads rows of 4 × width bytes in file order into
  // RowIndex(i). Both throw Errors.
  virtual void ReadRows();
  virtual std::int32_t RowIndex(std::int32_t fileRow) const { return fileRow; }
  virtual std::int32_t AlphaDepth() const = 0;

  BYTE* RowPointer(std::int32_t row) const {
    return buffer_ + std::size_t(row) * std::size_t(Width()) * 4;
  }

 private:
  void Run() final { ReadRows(); }

  BYTE* buffer_ = nullptr;
};

}  // namespace zel
