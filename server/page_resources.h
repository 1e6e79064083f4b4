// The property pages' resources: their dialog templates and their strings
// (title, help file, doc string), entries of the module's resource table.
#pragma once

#include <zelimgio/registry.h>
#include <zelimgio/ui.h>

#include "pages/pages.h"

namespace zel::server {

extern const ZelDialogTemplate kTargaPageDialog;
extern const ZelDialogTemplate kBitmapPageDialog;
extern const ZelDialogTemplate kJpegPageDialog;
extern const ZelDialogTemplate kPngPageDialog;

template <std::size_t N>
constexpr ZelResource PageString(std::uint32_t id, const char (&text)[N]) {
  return {"STRING", id, text, N};
}
constexpr ZelResource PageDialog(std::uint32_t id, const ZelDialogTemplate& dialog) {
  return {kDialogResource, id, &dialog, sizeof(ZelDialogTemplate)};
}

inline constexpr ZelResource kPageResources[] = {
    PageDialog(kTargaPageIds.dialog, kTargaPageDialog),
    PageString(kTargaPageIds.title, "&Targa"),
    PageString(kTargaPageIds.helpFile, "ZELIMGIO.hlp"),
    PageString(kTargaPageIds.docString, "Your Help String"),
    PageDialog(kBitmapPageIds.dialog, kBitmapPageDialog),
    PageString(kBitmapPageIds.title, "&Bitmap"),
    PageString(kBitmapPageIds.helpFile, "ZELIMGIO.hlp"),
    PageString(kBitmapPageIds.docString, "Your Help String"),
    PageDialog(kJpegPageIds.dialog, kJpegPageDialog),
    PageString(kJpegPageIds.title, "&Jpeg"),
    PageString(kJpegPageIds.helpFile, "ZELIMGIO.hlp"),
    PageString(kJpegPageIds.docString, "Your Help String"),
    PageDialog(kPngPageIds.dialog, kPngPageDialog),
    PageString(kPngPageIds.title, "&Png"),
    PageString(kPngPageIds.helpFile, "ZELIMGIO.hlp"),
    PageString(kPngPageIds.docString, "Your Help String"),
};

}  // namespace zel::server
