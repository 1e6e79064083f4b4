// The Windows bitmap importer.
#pragma once

#include <zelimgio/zelimgio.h>

#include "formats/bitmap/bitmap_format.h"
#include "formats/metadata.h"
#include "objects/import.h"

namespace zel {

// Of the metadata it gives the resolution and a version 5 header's
// embedded profile.
class CBitmapImport : public CImport, public CMetadataSource {
 public:
  using Interfaces = InterfaceList<IZelImageImport, IZelImageImportOld, IZelImageMetadata>;

  // The headers as parsed by InitImport (resolution, embedded profile...).
  const bitmap::Header& ParsedHeader() const { return header_; }

 protected:
  ~CBitmapImport() override;
  void Setup(const char* fileName) override;
  void ReadRows() override;
  std::int32_t RowIndex(std::int32_t fileRow) const override {
    return header_.topDown ? header_.Height() - 1 - fileRow : fileRow;
  }
  std::int32_t AlphaDepth() const override { return alphaDepth_; }
  std::int32_t Width() const override { return header_.Width(); }
  std::int32_t Height() const override { return header_.Height(); }
  const meta::Metadata* MetadataRead() override;

 private:
  void SetupEmbedded();
  void ReadMetadata();
  bool FourthBytesUsed(std::uint64_t bytes);

  bitmap::Header header_;
  meta::Metadata metadata_;  // written by the set-up, then read only
  std::int32_t alphaDepth_ = 0;
  // A JPEG or PNG stored as the pixel data: read by that format's importer
  // from a memory file holding a copy of it.
  ComPtr<IZelImageImport> embedded_;
  int embeddedFile_ = -1;
};

// Creates a bitmap importer (aggregated when `outer` is given).
HRESULT CreateBitmapImport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
