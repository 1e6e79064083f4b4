// The PNG importer.
#pragma once

#include "formats/png/png_format.h"
#include "objects/import.h"

namespace zel {

class CPngImport : public CImport {
 protected:
  void Setup(const char* fileName) override;
  void ReadRows() override;
  std::int32_t AlphaDepth() const override { return alphaDepth_; }
  std::int32_t Width() const override { return header_.width; }
  std::int32_t Height() const override { return header_.height; }

 private:
  png::HeaderRecord header_{};
  std::int32_t alphaDepth_ = 0;
};

// Creates a PNG importer (aggregated when `outer` is given).
HRESULT CreatePngImport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
