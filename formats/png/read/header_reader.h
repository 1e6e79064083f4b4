// The chunks of a PNG file before its image data, read as libpng reads
// them: the signature, IHDR, PLTE and tRNS, and the metadata chunks
// (png_meta.h); every other chunk passed over.
#pragma once

#include <cstdint>

#include "formats/meta/meta_probe.h"
#include "formats/png/read/chunks.h"

namespace zel::png {

struct FileHeader {
  std::uint32_t width = 0, height = 0;
  int depth = 0, type = 0, interlace = 0, compression = 0, filter = 0;
  int paletteSize = 0;                // entries of `palette`
  std::uint8_t palette[256][3] = {};  // red, green, blue
  bool transparency = false;          // a tRNS chunk was taken
  int transCount = 0;                 // palette alphas, or 1 for a grey or RGB key
  std::uint8_t transAlpha[256] = {};
  std::uint16_t key[3] = {};  // the grey or RGB key
  IdatStart idat;             // where the image data begins
  meta::Metadata metadata;    // of the metadata chunks before the image data
};

// Reads from the start of the file up to the first IDAT chunk's data, with
// libpng's checks: false where libpng fails. A critical chunk it does not
// know fails the file; IEND before any image data does too.
bool ReadFileHeader(FileBytes& file, FileHeader* header);

}  // namespace zel::png
