// The Windows bitmap exporter and its one setting, the bits per pixel written.
#pragma once

#include "formats/bitmap/bitmap_descriptor.h"
#include "formats/bitmap/bitmap_format.h"
#include "formats/metadata.h"
#include "objects/export.h"
#include "platform/com_object.h"

namespace zel {

// Of the metadata it writes only the resolution, in the header's pixels
// per metre: a profile would need the version 5 header, and files keep the
// 40-byte header they have always had.
class CBitmapExport : public CExport<CBitmapExport>,
                      public IBitmapExportCtrl,
                      public CMetadataSink {
 public:
  using Interfaces = InterfaceList<IZelImageExport, IBitmapExportCtrl, ISpecifyPropertyPages,
                                   IPersistStream, IZelImageMetadataSink>;

  // IBitmapExportCtrl
  HRESULT get_Type(BYTE* type) override;
  HRESULT put_Type(BYTE type) override;

  static constexpr const FormatDescriptor* kFormat = &bitmap::kFormat;
  // The record: a tag, then the type byte. The tag is the Targa exporter's
  // class identifier: records saved so far carry it, and the Targa
  // exporter's records load here too.
  static constexpr const GUID* kRecordTag = &CLSID_TargaExport;
  static std::span<const RecordField<CBitmapExport>> RecordFields();

  // Hooks of CExport.
  void SetupExport(const char* fileName);
  void WriteImage();
  HRESULT CheckDimensions(std::int32_t width, std::int32_t height);

 private:
  std::recursive_mutex& SinkLock() override { return Lock(); }
  bool SinkOpen() override { return State() == stateEmpty || State() == stateReady; }
  const MetadataLimits& Limits() const override {
    static constexpr MetadataLimits kLimits{metaResolution, 0, 0, 0};
    return kLimits;
  }

  std::uint8_t type_ = 32;
  bitmap::InfoHeader info_;  // built by the worker
};

// Creates a bitmap exporter (aggregated when `outer` is given).
HRESULT CreateBitmapExport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
