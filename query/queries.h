// The import query and the export query.
#pragma once

#include <zelimgio/zelimgio.h>

namespace zel {

HRESULT CreateImageImportQuery(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateImageExportQuery(IUnknown* outer, REFIID iid, void** out);

// The name of an exporter's settings stream: its class identifier as text
// without the opening brace, cut to 30 characters, as a wide string.
void SettingsStreamName(REFCLSID clsid, OLECHAR (&name)[31]);

}  // namespace zel
