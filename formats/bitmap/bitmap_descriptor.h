// The Windows bitmap format as the module, zelimg and the tests know it: one constant.
#pragma once

#include "formats/bitmap/bitmap_probe.h"
#include "formats/descriptor.h"

namespace zel {

// Declared here so that kClasses can take their addresses without the class headers;
// bitmap_export.h itself includes this header for kFormat.
HRESULT CreateBitmapImport(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateBitmapExport(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateBitmapProp(IUnknown* outer, REFIID iid, void** out);

// The page's controls and its template's items, in tab order.
namespace page_control {
// kType here is a control identifier; bitmap::kType, the file header offset of the same name, is
// not in reach of this namespace.
inline constexpr ZelDialogItem kBitmapItems[] = {
    {WC_STATIC, IDC_STATIC, "Type:", SS_LEFT, 7, 7, 26, 11},
    {WC_COMBOBOX, kType, "", kList, 7, 21, 64, 61},
};
}  // namespace page_control

namespace bitmap {

inline constexpr const char* kExtensions[] = {".bmp", ".dib"};

// Both directions go through the exporter's own methods, so a value set by name meets the same
// check in put_Type as one set by a caller.
inline constexpr Setting kSettings[] = {
    {"type", kDepthValues, 0, 0, ApplyThrough<&IBitmapExportCtrl::put_Type>, nullptr,
     "bits per pixel", ReadThrough<&IBitmapExportCtrl::get_Type>},
};

// Entries without a designator are matched by position, so swapping two neighbouring strings still
// compiles. CBitmapExport::kFormat points at this object.
inline constexpr FormatDescriptor kFormat = {
    "Windows bitmap",
    "Windows Bitmap Files",
    kExtensions,
    {},
    {&CLSID_BitmapImport, "BitmapImport", "BitmapImport Class", "ZelImageImport.BitmapImport.1",
     "ZelImageImport.BitmapImport", 102},
    {&CLSID_BitmapExport, "BitmapExport", "BitmapExport Class", "ZelImageExport.BitmapExport.1",
     "ZelImageExport.BitmapExport", 118},
    {{&CLSID_BitmapProp, "BitmapProp", "BitmapProp Class", "ZelImageExport.PropertyPage_Bitmap.1",
      "ZelImageExport.PropertyPage_Bitmap", 122},
     PageTemplate(86, 53, page_control::kBitmapItems),
     {123, 119, 120, 121},
     "&Bitmap",
     "Type: bits per pixel in the file. 32 keeps the alpha channel, 24 drops it, 16 "
     "keeps 5 bits of each colour, dithered.",
     "201 type list"},
    kSettings,
    {.signature = SignatureMatches, .facts = HeaderFacts, .alphaByReader = true},
};

// The three factories share one signature, so the compiler can't catch a wrong order: importer,
// exporter, property page.
inline constexpr FormatClasses kClasses = {&kFormat, CreateBitmapImport, CreateBitmapExport,
                                           CreateBitmapProp};

}  // namespace bitmap

}  // namespace zel
