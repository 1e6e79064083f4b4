// The metadata readers over any bytes: the input as a JPEG's first bytes,
// as an EXIF block (read and edited), as a profile, and as the data of each
// PNG metadata chunk; what they keep is written out again. Each must stay
// within the input and keep only blocks that hold together.
#include <cstdint>

#include "formats/meta/meta_probe.h"
#include "formats/png/png_meta.h"

namespace {

void Check(const zel::meta::Metadata& m) {
  if (!m.icc.empty() && !zel::meta::IccValid(m.icc.data(), m.icc.size())) __builtin_trap();
  if (!m.exif.empty() && !zel::meta::ExifValid(m.exif.data(), m.exif.size())) __builtin_trap();
  std::uint32_t tooLarge = 0;
  (void)zel::meta::JpegSegmentsOf(m, &tooLarge);
  std::vector<zel::png::OutChunk> early, late;
  zel::png::MetadataChunks(m, 3, &early, &late);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Check(zel::meta::JpegMetadata(data, size));

  const zel::meta::ExifFacts f = zel::meta::ReadExif(data, size);
  if (f.orientation < 0 || f.orientation > 8) __builtin_trap();
  zel::meta::Bytes exif(data, data + size);
  if (zel::meta::ExifNormalise(exif, 70000, 3)) {
    const zel::meta::ExifFacts g = zel::meta::ReadExif(exif.data(), exif.size());
    if (g.orientation > 1 || exif.size() != size) __builtin_trap();
  }
  (void)zel::meta::IccDescription(data, size);

  zel::meta::Metadata m;
  for (const char* name :
       {"iCCP", "eXIf", "tEXt", "zTXt", "iTXt", "pHYs", "gAMA", "cHRM", "sRGB", "cICP"}) {
    const std::uint32_t n = std::uint32_t(std::uint8_t(name[0])) << 24 |
                            std::uint32_t(std::uint8_t(name[1])) << 16 |
                            std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint8_t(name[3]);
    zel::png::DecodeMetadataChunk(n, data, size, &m);
  }
  Check(m);
  return 0;
}
