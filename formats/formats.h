// The formats the module serves, in the order of their filter lines (Targa,
// bitmap, JPEG, PNG): their descriptors, and for the module and the tests
// their creation functions. A new format adds its folder and one line to
// each list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "formats/bitmap/bitmap_descriptor.h"
#include "formats/jpeg/jpeg_descriptor.h"
#include "formats/png/png_descriptor.h"
#include "formats/targa/targa_descriptor.h"

namespace zel {

inline constexpr const FormatDescriptor* kFormats[] = {
    &targa::kFormat,
    &bitmap::kFormat,
    &jpeg::kFormat,
    &png::kFormat,
};

// The order in which the importers join their component category, which
// the registration was written for and which shows when it stops part-way
// (the importers before the failing step stay members). The exporters join
// in the order of kFormats.
inline constexpr const FormatDescriptor* kImportRegistrationOrder[] = {
    &bitmap::kFormat,
    &jpeg::kFormat,
    &targa::kFormat,
    &png::kFormat,
};
static_assert(std::size(kImportRegistrationOrder) == std::size(kFormats));

// The format whose signature the bytes begin with, or null; a format without
// a signature (Targa) is never named.
const FormatDescriptor* SignatureOf(const std::uint8_t* data, std::size_t size);
// The same for the first bytes of a regular file; null when it cannot be read
// (nothing waits on a pipe or a device).
const FormatDescriptor* SignatureOfFile(const char* path);

inline constexpr const FormatClasses* kFormatClasses[] = {
    &targa::kClasses,
    &bitmap::kClasses,
    &jpeg::kClasses,
    &png::kClasses,
};

}  // namespace zel
