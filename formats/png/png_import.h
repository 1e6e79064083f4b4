// The PNG importer.
#pragma once

#include <zelimgio/samples.h>

#include "formats/png/png_format.h"
#include "objects/import.h"

namespace zel {

class TLPngReadChannel;

class CPngImport : public CImport, public IZelImageSamplesSource {
 public:
  using Interfaces = InterfaceList<IZelImageImport, IZelImageImportOld, IZelImageSamplesSource>;

  // IZelImageSamplesSource
  HRESULT GetSampleFormat(std::int32_t* bits, std::int32_t* channels) override;
  HRESULT SetSampleBuffer(std::uint16_t* samples, std::size_t bytes) override;

 protected:
  void Setup(const char* fileName) override;
  void ReadRows() override;
  std::int32_t AlphaDepth() const override { return alphaDepth_; }
  std::int32_t Width() const override { return header_.width; }
  std::int32_t Height() const override { return header_.height; }

 private:
  png::HeaderRecord header_{};
  std::int32_t alphaDepth_ = 0;
  std::int32_t sampleChannels_ = 0;      // of a 16-bit file
  TLPngReadChannel* channel_ = nullptr;  // owned by stream_
  std::uint16_t* samples_ = nullptr;
};

// Creates a PNG importer (aggregated when `outer` is given).
HRESULT CreatePngImport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
