// The PNG importer.
#pragma once

#include <zelimgio/samples.h>
#include <zelimgio/warnings.h>

#include "formats/metadata.h"
#include "formats/png/png_format.h"
#include "formats/png/read/chunks.h"
#include "objects/import.h"
#include "platform/unique_fd.h"

namespace zel {

class TLPngReadChannel;

class CPngImport : public CImport,
                   public IZelImageSamplesSource,
                   public IZelImageWarnings,
                   public CMetadataSource {
 public:
  using Interfaces = InterfaceList<IZelImageImport, IZelImageImportOld, IZelImageSamplesSource,
                                   IZelImageWarnings, IZelImageMetadata>;

  // Only warnMetadataDropped: damage to the picture fails the read.
  HRESULT GetWarnings(std::uint32_t* warnings) override;

  // IZelImageSamplesSource
  HRESULT GetSampleFormat(std::int32_t* bits, std::int32_t* channels) override;
  HRESULT SetSampleBuffer(std::uint16_t* samples, std::size_t bytes) override;

 protected:
  void Setup(const char* fileName) override;
  void ReadRows() override;
  std::int32_t AlphaDepth() const override { return alphaDepth_; }
  std::int32_t Width() const override { return header_.width; }
  std::int32_t Height() const override { return header_.height; }
  // The chunks after the image data are read at the first call, through a
  // descriptor of their own, on the caller's thread: the picture's read
  // never waits for them.
  const meta::Metadata* MetadataRead() override;

 private:
  meta::Metadata metadata_;
  UniqueFd trailer_;  // until the chunks after the image data are read
  png::IdatStart idat_;
  png::HeaderRecord header_{};
  std::int32_t alphaDepth_ = 0;
  std::int32_t sampleChannels_ = 0;      // of a 16-bit file
  TLPngReadChannel* channel_ = nullptr;  // owned by stream_
  std::uint16_t* samples_ = nullptr;
};

// Creates a PNG importer (aggregated when `outer` is given).
HRESULT CreatePngImport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
