// zelimg's own reading of file starts: the signature, the header facts of
// every format and the EXIF orientation, over any bytes. Each must stay
// within the input and give a value in its range.
#include <cstdint>

#include "formats/formats.h"
#include "tools/zelimg/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zelimg::SignatureOf(data, size);
  for (const zel::FormatDescriptor* format : zel::kFormats) {
    const zelimg::Facts f = zelimg::ReadFacts(format, data, size);
    if (f.orientation < 0 || f.orientation > 8 || f.quality < 0 || f.quality > 100)
      __builtin_trap();
  }
  // The input as an EXIF block by itself too, past the JPEG framing.
  const int o = zelimg::ExifOrientation(data, size);
  if (o < 0 || o > 8) __builtin_trap();
  return 0;
}
