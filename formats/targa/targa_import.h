// The Targa importer.
#pragma once

#include "formats/targa/targa_format.h"
#include "objects/import.h"

namespace zel {

// The overrides below answer from header_, which holds zeros until Setup has read the file.
class CTargaImport : public CImport {
 protected:
  void Setup(const char* fileName) override;
  // With the top row stored first the order is turned round: in a 480-row image file row 0 becomes
  // 479 and file row 479 becomes 0.
  std::int32_t RowIndex(std::int32_t fileRow) const override {
    return header_.TopFirst() ? header_.Height() - 1 - fileRow : fileRow;
  }
  std::int32_t AlphaDepth() const override {
    return header_.PixelDepth() == 32 || header_.GreyWithAlpha() ? 8 : 0;
  }
  std::int32_t Width() const override { return header_.Width(); }
  std::int32_t Height() const override { return header_.Height(); }

 private:
  targa::Header header_;
};

// Creates a Targa importer (aggregated when `outer` is given).
HRESULT CreateTargaImport(IUnknown* outer, REFIID iid, void** out);

}  // namespace zel
