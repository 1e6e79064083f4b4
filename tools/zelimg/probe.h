// What a file's first bytes say, through the probes that each format's
// descriptor names: its format by signature, and the facts of its header
// that `zelimg info` shows and `convert` acts on (the EXIF orientation).
// Nothing here opens a codec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/descriptor.h"

namespace zelimg {

using zel::ExifOrientation;
using zel::Facts;
using zel::FormatDescriptor;

// The format whose signature the bytes begin with, or null; a format
// without a signature (Targa) is never named.
const FormatDescriptor* SignatureOf(const std::uint8_t* data, std::size_t size);

// The header facts of a file of `format` (null: none) from its first bytes;
// fields the bytes do not give stay at their defaults.
Facts ReadFacts(const FormatDescriptor* format, const std::uint8_t* data, std::size_t size);

}  // namespace zelimg
