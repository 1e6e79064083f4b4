// The Windows bitmap importer.
#pragma once

#include "formats/bitmap/bitmap_format.h"
#include "objects/import.h"

namespace zel {

class CBitmapImport : public CImport {
 protected:
  void Setup(const char* fileName) override;
  void ReadRows() override;
  std::int32_t AlphaDepth() const override { return alphaDepth_; }
  std::int32_t Width() const override { return header_.Width(); }
  std::int32_t Height() const override { return header_.Height(); }

 private:
  bitmap::InfoHeader header_;  // the first 40 bytes, ClrUsed completed
  std::int32_t alphaDepth_ = 0;
};

// Creates a bitmap importer (aggregated when `outer` is given).
HRESULT CreateBitmapImport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
