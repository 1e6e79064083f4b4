// The Targa exporter: true-colour files of 16, 24 or 32 bits, uncompressed or
// run-length coded, with its settings, their 21-byte record and its page.
#pragma once

#include <atomic>

#include "formats/targa/targa_format.h"
#include "objects/export.h"
#include "platform/com_object.h"

namespace zel {

class CTargaExport : public CExport<CTargaExport>,
                     public ITargaExportCtrl,
                     public ISpecifyPropertyPages,
                     public IPersistStream {
 public:
  using Interfaces =
      InterfaceList<IZelImageExport, ITargaExportCtrl, ISpecifyPropertyPages, IPersistStream>;

  // ITargaExportCtrl
  HRESULT get_Type(BYTE* type) override;
  HRESULT put_Type(std::int32_t type) override;
  HRESULT get_RLE(LONG* rle) override;
  HRESULT put_RLE(LONG rle) override;

  // IPersistStream
  HRESULT GetClassID(CLSID* classId) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clearDirty) override;
  HRESULT GetSizeMax(std::uint64_t* size) override;

  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override;

  static constexpr ULONG kRecordSize = 21;  // class identifier, type, run-length

 private:
  friend class CExport<CTargaExport>;

  void SetupExport(const char* fileName);
  void WriteImage();
  // The header holds both sizes in 16 bits.
  HRESULT CheckDimensions(std::int32_t width, std::int32_t height) const;

  // Atomic because a setter tests the state before it takes the lock, so its
  // store may land while the worker reads the settings.
  std::atomic<std::uint8_t> type_{32};
  std::atomic<LONG> rle_{0};
  targa::Header header_;
};

// Creates a Targa exporter (aggregated when `outer` is given).
HRESULT CreateTargaExport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
