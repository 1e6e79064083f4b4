// The JPEG importer.
#pragma once

#include <zelimgio/warnings.h>

#include <atomic>

#include "formats/jpeg/jpeg_descriptor.h"
#include "formats/jpeg/jpeg_format.h"
#include "formats/metadata.h"
#include "objects/import.h"

namespace zel {

class CJpegImport : public CImport,
                    public IZelImageWarnings,
                    public IJpegMemoryBound,
                    public CMetadataSource {
 public:
  using Interfaces = InterfaceList<IZelImageImport, IZelImageImportOld, IZelImageWarnings,
                                   IJpegMemoryBound, IZelImageMetadata>;

  HRESULT GetWarnings(std::uint32_t* warnings) override;
  HRESULT SetMemoryBound(std::uint64_t bytes) override;

 protected:
  void Setup(const char* fileName) override;
  // The file's first row is the picture's top: it goes to the last buffer row.
  std::int32_t RowIndex(std::int32_t fileRow) const override {
    return header_.height - 1 - fileRow;
  }
  std::int32_t AlphaDepth() const override { return 0; }
  std::int32_t Width() const override { return header_.width; }
  std::int32_t Height() const override { return header_.height; }
  const meta::Metadata* MetadataRead() override;

 private:
  meta::Metadata metadata_;  // written by the set-up, then read only
  jpeg::Header header_;
  std::atomic<std::uint32_t> warnings_{0};  // raised by the library on the worker
  std::atomic<std::uint64_t> bound_{0};
};

// Creates a JPEG importer (aggregated when `outer` is given).
HRESULT CreateJpegImport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
