#include "tools/zelimg/formats.h"

#include <algorithm>
#include <cctype>

#include "formats/targa/targa_import.h"

namespace zelimg {

const std::vector<Format>& Formats() {
  static const std::vector<Format> formats = {
      {"Targa", {".tga"}, zel::CreateTargaImport, nullptr},
  };
  return formats;
}

const Format* FormatForFile(std::string_view fileName) {
  auto dot = fileName.rfind('.');
  auto slash = fileName.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return nullptr;
  std::string ext(fileName.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Format& f : Formats())
    for (const std::string& e : f.extensions)
      if (e == ext) return &f;
  return nullptr;
}

}  // namespace zelimg
