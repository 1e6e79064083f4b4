// The JPEG exporter and its settings.
#pragma once

#include <atomic>

#include "formats/jpeg/jpeg_descriptor.h"
#include "formats/jpeg/jpeg_format.h"
#include "formats/metadata.h"
#include "objects/export.h"
#include "platform/com_object.h"

namespace zel {

class TLJpegChannel;

// SetupExport creates the file; WriteImage then gives the channel the memory bound, a local copy
// of the settings and the metadata before any row goes out.
class CJpegExport : public CExport<CJpegExport>,
                    public IJpegExportCtrl,
                    public IJpegMemoryBound,
                    public CMetadataSink {
 public:
  using Interfaces = InterfaceList<IZelImageExport, IJpegExportCtrl, ISpecifyPropertyPages,
                                   IPersistStream, IJpegMemoryBound, IZelImageMetadataSink>;

  HRESULT SetMemoryBound(std::uint64_t bytes) override;

  // IJpegExportCtrl
  HRESULT get_Quality(BYTE* quality) override;
  // Out-of-range values are adjusted, not refused: quality 200 is stored as 100, and put_DCTMethod
  // turns 7 into 0.
  HRESULT put_Quality(BYTE quality) override;
  HRESULT get_DCTMethod(LONG* method) override;
  HRESULT put_DCTMethod(LONG method) override;
  HRESULT get_Smoothing(LONG* smoothing) override;
  HRESULT put_Smoothing(LONG smoothing) override;
  HRESULT get_Baseline(LONG* baseline) override;
  HRESULT put_Baseline(LONG baseline) override;
  HRESULT get_Grayscale(LONG* grayscale) override;
  HRESULT put_Grayscale(LONG grayscale) override;
  HRESULT get_Progressive(LONG* progressive) override;
  HRESULT put_Progressive(LONG progressive) override;
  HRESULT get_Optimized(LONG* optimized) override;
  HRESULT put_Optimized(LONG optimized) override;

  static constexpr const FormatDescriptor* kFormat = &jpeg::kFormat;
  static constexpr const GUID* kRecordTag = &CLSID_JpegExport;
  static constexpr bool kFailedPagesCountZero = true;
  // Order and widths are the stored layout: after the 16-byte tag come 4 + 1 + 4 + 1 + 1 + 1 + 4
  // bytes, 32 in all.
  static std::span<const RecordField<CJpegExport>> RecordFields();

 private:
  friend class CExport<CJpegExport>;

  void SetupExport(const char* fileName);
  void WriteImage();

  std::recursive_mutex& SinkLock() override { return Lock(); }
  bool SinkOpen() override { return State() == stateEmpty || State() == stateReady; }
  const MetadataLimits& Limits() const override;

  template <auto Member>
  static constexpr RecordField<CJpegExport> Optional();

  HRESULT GetFlag(std::uint8_t jpeg::Settings::*flag, LONG* value);
  // Stores any nonzero value as 1; a plain narrowing cast would turn 256 into 0.
  HRESULT PutFlag(std::uint8_t jpeg::Settings::*flag, LONG value);

  jpeg::Settings settings_;
  // Null from the start of SetupExport until the stream has opened, so a failed set-up leaves no
  // stale pointer.
  TLJpegChannel* channel_ = nullptr;  // owned by stream_
  // Atomic because SetMemoryBound stores it without taking the lock; WriteImage loads it once,
  // before compression starts.
  std::atomic<std::uint64_t> bound_{0};
};

// Creates a JPEG exporter (aggregated when `outer` is given).
HRESULT CreateJpegExport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
