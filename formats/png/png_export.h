// The PNG exporter: RGBA, 8 bits a sample, or the smallest colour type that
// holds the picture (IPngExportColour); the caller chooses the zlib level
// and Adam7 interlacing.
#pragma once

#include <zelimgio/png_colour.h>
#include <zelimgio/samples.h>
#include <zelimgio/zelimgio.h>

#include <memory>

#include "formats/metadata.h"
#include "formats/png/png_descriptor.h"
#include "formats/png/png_format.h"
#include "objects/export.h"
#include "platform/com_object.h"

namespace zel {

class TLPngChannel;

namespace png {
struct ColourChoice;
}

class CPngExport : public CExport<CPngExport>,
                   public IPngExportCtrl,
                   public IPngExportColour,
                   public IZelImageSamplesTarget,
                   public CMetadataSink {
 public:
  using Interfaces =
      InterfaceList<IZelImageExport, IPngExportCtrl, IPngExportColour, IZelImageSamplesTarget,
                    ISpecifyPropertyPages, IPersistStream, IZelImageMetadataSink>;

  CPngExport();

  // IPngExportCtrl
  HRESULT get_Compression(LONG* compression) override;
  HRESULT put_Compression(LONG compression) override;
  HRESULT get_Interlaced(LONG* interlaced) override;
  HRESULT put_Interlaced(LONG interlaced) override;
  // IPngExportColour
  HRESULT get_ColourType(LONG* colourType) override;
  HRESULT put_ColourType(LONG colourType) override;
  // IZelImageSamplesTarget
  HRESULT SetSamples(const std::uint16_t* samples, std::int32_t bits,
                     std::int32_t channels) override;

  static constexpr const FormatDescriptor* kFormat = &png::kFormat;
  // The record: a tag, the zlib level, the interlace method, and once set
  // the colour type. The tag is the JPEG exporter's class identifier: both
  // exporters share one tag, so either accepts the other's record.
  static constexpr const GUID* kRecordTag = &CLSID_JpegExport;
  static std::span<const RecordField<CPngExport>> RecordFields();

 private:
  friend class CExport<CPngExport>;
  void SetupExport(const char* fileName);
  void WriteImage();
  HRESULT CheckDimensions(std::int32_t width, std::int32_t height);

  std::recursive_mutex& SinkLock() override { return Lock(); }
  bool SinkOpen() override { return State() == stateEmpty || State() == stateReady; }
  const MetadataLimits& Limits() const override;

  png::SettingsRecord settings_{};
  LONG colourType_ = pngColourRgba;
  bool colourTypeSet_ = false;              // put or loaded: the record holds it
  const std::uint16_t* samples_ = nullptr;  // 16-bit samples to write, not a setting
  std::int32_t sampleChannels_ = 0;
  std::unique_ptr<png::ColourChoice> colours_;  // the worker's, for the file being written
  TLPngChannel* channel_ = nullptr;             // owned by stream_
};

// Creates a PNG exporter (aggregated when `outer` is given).
HRESULT CreatePngExport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
