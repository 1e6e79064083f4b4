// The formats the command-line host knows, by file extension.
#pragma once

#include <zelimgio/zelimgio.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelimg {

using CreateFunction = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);

struct Format {
  const char* name;                      // "Targa"
  std::vector<std::string> extensions;   // lower case, with the dot
  CreateFunction createImport;           // null: cannot read
  CreateFunction createExport;           // null: cannot write
};

const std::vector<Format>& Formats();
// The format of a file name by its extension (case-insensitive), or null.
const Format* FormatForFile(std::string_view fileName);

}  // namespace zelimg
