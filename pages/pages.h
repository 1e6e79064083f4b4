// What the export property pages share with the module's resource data;
// each page's ids, controls and template are in its format's descriptor.
#pragma once

#include <zelimgio/registry.h>
#include <zelimgio/zelimgio.h>

#include <cstdint>

#include "formats/formats.h"

namespace zel {

// The module whose resources hold the pages' templates and strings: the one
// the pages' code is linked into.
HINSTANCE PageModule();

// Resource type of a dialog template: the data is one ZelDialogTemplate.
inline constexpr const char* kDialogResource = "DIALOG";

}  // namespace zel
