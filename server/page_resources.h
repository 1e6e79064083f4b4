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
// A page's help: what each control does, under the context that Help names
// (the page's template id).
template <std::size_t N>
constexpr ZelResource PageHelp(std::uint32_t context, const char (&text)[N]) {
  return {kHelpTextResource, context, text, N};
}

inline constexpr ZelResource kPageResources[] = {
    PageDialog(kTargaPageIds.dialog, kTargaPageDialog),
    PageString(kTargaPageIds.title, "&Targa"),
    PageString(kTargaPageIds.helpFile, "ZELIMGIO.hlp"),
    PageString(kTargaPageIds.docString, "Your Help String"),
    PageHelp(kTargaPageIds.dialog,  // one line per control
             "Type: bits per pixel in the file. 32 keeps the alpha channel, 24 drops it, 16 "
             "keeps 5 bits of each colour, dithered.\n"
             "RLE: run-length compression; smaller files where pixels repeat."),
    PageDialog(kBitmapPageIds.dialog, kBitmapPageDialog),
    PageString(kBitmapPageIds.title, "&Bitmap"),
    PageString(kBitmapPageIds.helpFile, "ZELIMGIO.hlp"),
    PageString(kBitmapPageIds.docString, "Your Help String"),
    PageHelp(kBitmapPageIds.dialog,  // one line per control
             "Type: bits per pixel in the file. 32 keeps the alpha channel, 24 drops it, 16 "
             "keeps 5 bits of each colour, dithered."),
    PageDialog(kJpegPageIds.dialog, kJpegPageDialog),
    PageString(kJpegPageIds.title, "&Jpeg"),
    PageString(kJpegPageIds.helpFile, "ZELIMGIO.hlp"),
    PageString(kJpegPageIds.docString, "Your Help String"),
    PageHelp(kJpegPageIds.dialog,  // one line per control
             "Quality: 0 to 100, typed in the box or set with the slider; higher keeps more "
             "detail in a larger file.\n"
             "Baseline: quantisation tables that every JPEG reader accepts.\n"
             "Progressive: the picture is stored in passes, coarse to fine.\n"
             "Optimized: Huffman tables made for this picture; a smaller file.\n"
             "Grayscale: one grey channel instead of colour.\n"
             "DCT Method: accurate integer, fast integer (less exact) or accurate float.\n"
             "Smoothing: when ticked, smooths the picture by the given amount (0 to 100) "
             "before compressing it."),
    PageDialog(kPngPageIds.dialog, kPngPageDialog),
    PageString(kPngPageIds.title, "&Png"),
    PageString(kPngPageIds.helpFile, "ZELIMGIO.hlp"),
    PageString(kPngPageIds.docString, "Your Help String"),
    PageHelp(kPngPageIds.dialog,  // one line per control
             "Compression: the zlib level, 0 (Worst: fastest, largest file) to 9 (Best: "
             "smallest file, slowest); the number beside the bar is the level chosen.\n"
             "Interlaced: Adam7 interlacing, so that a picture appears coarse first."),
};

}  // namespace zel::server
