// The import query and the export query.
#pragma once

#include <zelimgio/zelimgio.h>

#include "formats/descriptor.h"
#include "platform/settings_stream.h"

namespace zel {

HRESULT CreateImageImportQuery(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateImageExportQuery(IUnknown* outer, REFIID iid, void** out);

// The closing number is the script id. The server's class list is sorted by it, so it must differ
// from that of every other class or the build stops.
inline constexpr ClassInfo kImportQueryClass = {
    &CLSID_ImageImportQuery,           "ImageImportQuery",
    "ImageImportQuery Class",          "ZelImageImport.ImageImportQuery.1",
    "ZelImageImport.ImageImportQuery", 104};
// Its id, 115, places it after the import query's 104 in registration order.
inline constexpr ClassInfo kExportQueryClass = {
    &CLSID_ImageExportQuery,           "ImageExportQuery",
    "ImageExportQuery Class",          "ZelImageExport.ImageExportQuery.1",
    "ZelImageExport.ImageExportQuery", 115};


}  // namespace zel
