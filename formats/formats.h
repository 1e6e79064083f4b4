// The formats the module serves, in the order of their filter lines (Targa,
// bitmap, JPEG, PNG): their descriptors, and for the module and the tests
// their creation functions. A new format adds its folder and one line to
// each list.
#pragma once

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

inline constexpr const FormatClasses* kFormatClasses[] = {
    &targa::kClasses,
    &bitmap::kClasses,
    &jpeg::kClasses,
    &png::kClasses,
};

}  // namespace zel
