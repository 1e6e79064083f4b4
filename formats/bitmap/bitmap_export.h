// The Windows bitmap exporter and its one setting, the bits per pixel written.
#pragma once

#include "formats/bitmap/bitmap_format.h"
#include "objects/export.h"
#include "platform/com_object.h"

namespace zel {

class CBitmapExport : public CExport<CBitmapExport>,
                      public IBitmapExportCtrl,
                      public ISpecifyPropertyPages,
                      public IPersistStream {
 public:
  using Interfaces =
      InterfaceList<IZelImageExport, IBitmapExportCtrl, ISpecifyPropertyPages, IPersistStream>;

  // IBitmapExportCtrl
  HRESULT get_Type(BYTE* type) override;
  HRESULT put_Type(BYTE type) override;
  // IPersistStream
  HRESULT GetClassID(CLSID* classId) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clearDirty) override;
  HRESULT GetSizeMax(std::uint64_t* size) override;
  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override;

  // Hooks of CExport.
  void SetupExport(const char* fileName);
  void WriteImage();
  HRESULT CheckDimensions(std::int32_t width, std::int32_t height);

  // The settings record: a 16-byte tag, then the type byte.
  static constexpr ULONG kRecordSize = 17;

 private:
  std::uint8_t type_ = 32;
  bitmap::InfoHeader info_;  // built by the worker
};

// Creates a bitmap exporter (aggregated when `outer` is given).
HRESULT CreateBitmapExport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
