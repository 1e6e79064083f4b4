// The PNG format as the module, zelimg and the tests know it: one constant.
#pragma once

#include <zelimgio/png_colour.h>

#include "formats/descriptor.h"
#include "formats/png/png_probe.h"

namespace zel {

// Declared ahead of kClasses, which stores their addresses. outer is COM's controlling object when
// the new one is aggregated, null otherwise.
HRESULT CreatePngImport(IUnknown* outer, REFIID iid, void** out);
HRESULT CreatePngExport(IUnknown* outer, REFIID iid, void** out);
HRESULT CreatePngProp(IUnknown* outer, REFIID iid, void** out);

// The page's controls and its template's items, in tab order.
namespace page_control {
// The help text in kFormat spells out 205, 206 and 207, so a changed number must be changed there
// too.
inline constexpr int kInterlaced = 205;   // interlace check box
inline constexpr int kCompression = 206;  // zlib level trackbar
inline constexpr int kLevel = 216;        // the chosen level as a number beside the trackbar
inline constexpr int kColour = 207;       // "smallest colour type" check box
// Each row is class, control id, text, style, then x, y, width and height. Items must fit the 224
// × 71 page given in kFormat: the level ends at 204 + 12 = 216 and the check boxes at 51 + 12 =
// 63.
inline constexpr ZelDialogItem kPngItems[] = {
    {TRACKBAR_CLASS, kCompression, "", kBar, 8, 20, 190, 15},
    {WC_STATIC, IDC_STATIC, "Compression:", SS_LEFT, 8, 8, 44, 8},
    {WC_STATIC, IDC_STATIC, "Best", SS_LEFT, 178, 39, 20, 8},
    {WC_STATIC, IDC_STATIC, "Worst", SS_LEFT, 8, 39, 22, 9},
    {WC_BUTTON, kInterlaced, "Interlaced", kCheck, 8, 51, 50, 12},
    {WC_STATIC, kLevel, "", SS_LEFT, 204, 23, 12, 8},
    {WC_BUTTON, kColour, "Smallest colour type", kCheck, 70, 51, 100, 12},
};
}  // namespace page_control

namespace png {

inline constexpr const char* kExtensions[] = {".png"};
inline constexpr SettingValue kColourValues[] = {{"rgba", pngColourRgba},
                                                 {"auto", pngColourFromPicture}};

// Compression is a number from 0 to 9 without named values; the other two take names and leave the
// range at 0, 0. The colour type goes through IPngExportColour, the others through IPngExportCtrl.
inline constexpr Setting kSettings[] = {
    {"compression",
     {},
     0,
     9,
     ApplyThrough<&IPngExportCtrl::put_Compression>,
     ReadThrough<&IPngExportCtrl::get_Compression>,
     "compression level",
     ReadThrough<&IPngExportCtrl::get_Compression>},
    {"interlaced", kFlagValues, 0, 0, ApplyThrough<&IPngExportCtrl::put_Interlaced>, nullptr,
     "Adam7 interlacing", ReadThrough<&IPngExportCtrl::get_Interlaced>},
    {"colourtype", kColourValues, 0, 0, ApplyThrough<&IPngExportColour::put_ColourType>, nullptr,
     "colour type", ReadThrough<&IPngExportColour::get_ColourType>},
};

// ISA-L tells its version to its headers only (png_descriptor.cpp).
extern const char kIsalVersion[];
// libpng and zlib are listed with a function that returns their version at run time;
// isal_inflate_init returns none, so ISA-L's text comes from kIsalVersion.
inline constexpr CodecLibrary kLibraries[] = {
    {"libpng", "png_get_libpng_ver", true},
    {"zlib", "zlibVersion"},
    {"ISA-L", "isal_inflate_init", false, kIsalVersion, "the PNG reader's inflate"},
};

// INT32_MAX / 4 is 536870911: that many pixels at 4 bytes each make 2147483644 bytes, which still
// fits a signed 32-bit count such as the decoder's row length.
inline constexpr FormatDescriptor kFormat = {
    "PNG",
    "PNG Files",
    kExtensions,
    {},
    {&CLSID_PngImport, "PngImport", "PngImport Class", "ZelImageImport.PngImport.1",
     "ZelImageImport.PngImport", 106},
    {&CLSID_PngExport, "PngExport", "PngExport Class", "ZelImageExport.PngExport.1",
     "ZelImageExport.PngExport", 130},
    {{&CLSID_PngProp, "PngProp", "PngProp Class", "ZelImageExport.PropertyPage_Png.1",
      "ZelImageExport.PropertyPage_Png", 134},
     PageTemplate(224, 71, page_control::kPngItems),
     {135, 131, 132, 133},
     "&Png",
     "Compression: the zlib level, 0 (Worst: fastest, largest file) to 9 (Best: "
     "smallest file, slowest); the number beside the bar is the level chosen.\n"
     "Interlaced: Adam7 interlacing, so that a picture appears coarse first.\n"
     "Smallest colour type: grey, no alpha channel, a palette or fewer bits a pixel where the "
     "picture allows it without losing a bit; else every picture is 8-bit RGBA.",
     "206 compression trackbar, 205 interlaced, 207 smallest colour type"},
    kSettings,
    {.signature = SignatureMatches,
     .fixedSignature = true,
     .facts = HeaderFacts,
     .readerPixels = INT32_MAX / 4,
     .endsEarly = EndsEarly},
    false,  // no picture of 0 x 0 pixels
    kLibraries,
};

// The three functions share one signature, so swapping import, export and property page would
// still compile and create the wrong class.
inline constexpr FormatClasses kClasses = {&kFormat, CreatePngImport, CreatePngExport,
                                           CreatePngProp};

}  // namespace png

}  // namespace zel
