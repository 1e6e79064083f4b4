// The property pages' resources: their dialog templates, their strings
// (title, help file, doc string) and their help, entries of the module's
// resource table, folded from the format descriptors.
#pragma once

#include <zelimgio/registry.h>
#include <zelimgio/ui.h>

#include <array>
#include <cstring>

#include "formats/formats.h"
#include "pages/pages.h"

namespace zel::server {

inline constexpr char kPageHelpFile[] = "ZELIMGIO.hlp";
inline constexpr char kPageDocString[] = "Your Help String";

constexpr ZelResource PageString(std::uint32_t id, const char* text) {
  return {"STRING", id, text, std::char_traits<char>::length(text) + 1};
}

inline constexpr std::size_t kResourcesPerPage = 5;

constexpr std::array<ZelResource, kResourcesPerPage * std::size(kFormats)> MakePageResources() {
  std::array<ZelResource, kResourcesPerPage * std::size(kFormats)> t{};
  std::size_t n = 0;
  for (const FormatDescriptor* f : kFormats) {
    const PageInfo& p = f->page;
    t[n++] = {kDialogResource, p.ids.dialog, &p.dialog, sizeof(ZelDialogTemplate)};
    t[n++] = PageString(p.ids.title, p.title);
    t[n++] = PageString(p.ids.helpFile, kPageHelpFile);
    t[n++] = PageString(p.ids.docString, kPageDocString);
    // A page's help: what each control does, under the context that Help
    // names (the page's template id).
    t[n++] = {kHelpTextResource, p.ids.dialog, p.help, std::char_traits<char>::length(p.help) + 1};
  }
  return t;
}
inline constexpr auto kPageResources = MakePageResources();

}  // namespace zel::server
