// The Targa exporter: true-colour files of 16, 24 or 32 bits, uncompressed or
// run-length coded, with its settings, their 21-byte record and its page.
#pragma once

#include <atomic>

#include "formats/targa/targa_descriptor.h"
#include "formats/targa/targa_format.h"
#include "objects/export.h"
#include "platform/com_object.h"

namespace zel {

class CTargaExport : public CExport<CTargaExport>, public ITargaExportCtrl {
 public:
  using Interfaces =
      InterfaceList<IZelImageExport, ITargaExportCtrl, ISpecifyPropertyPages, IPersistStream>;

  // ITargaExportCtrl
  HRESULT get_Type(BYTE* type) override;
  HRESULT put_Type(std::int32_t type) override;
  HRESULT get_RLE(LONG* rle) override;
  HRESULT put_RLE(LONG rle) override;

  static constexpr const FormatDescriptor* kFormat = &targa::kFormat;
  // The record: the class identifier, the type byte, the run-length flag.
  static constexpr const GUID* kRecordTag = &CLSID_TargaExport;
  static std::span<const RecordField<CTargaExport>> RecordFields();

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
