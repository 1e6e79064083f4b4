// The libjpeg-turbo version that the build's headers give, for the
// descriptor's library list.
#include "formats/jpeg/jpeg_descriptor.h"

#include <jconfig.h>

#define ZEL_JPEG_TEXT(x) #x
#define ZEL_JPEG_EXPAND(x) ZEL_JPEG_TEXT(x)

namespace zel::jpeg {

const char kLibraryVersion[] = ZEL_JPEG_EXPAND(LIBJPEG_TURBO_VERSION);
const char kLibraryInterface[] = "JPEG library interface " ZEL_JPEG_EXPAND(JPEG_LIB_VERSION);

}  // namespace zel::jpeg
