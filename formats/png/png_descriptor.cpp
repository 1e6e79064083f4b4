// The ISA-L version that the build's headers give, for the descriptor's
// library list.
#include "formats/png/png_descriptor.h"

#include <isa-l.h>

#define ZEL_ISAL_TEXT(x) #x
#define ZEL_ISAL_EXPAND(x) ZEL_ISAL_TEXT(x)

namespace zel::png {

const char kIsalVersion[] = ZEL_ISAL_EXPAND(ISAL_MAJOR_VERSION) "." ZEL_ISAL_EXPAND(
    ISAL_MINOR_VERSION) "." ZEL_ISAL_EXPAND(ISAL_PATCH_VERSION);

}  // namespace zel::png
