// The Targa format as the module, zelimg and the tests know it: one constant.
#pragma once

#include "formats/descriptor.h"
#include "formats/targa/targa_probe.h"

namespace zel {

// Declares the factories of the Targa importer, exporter and property page, and describes the
// format in compile-time constants. The constants build on one another, so their order matters:
// kTargaItems goes into the page template, and the template, kExtensions and kSettings go into
// kFormat. kClasses then pairs kFormat with the factories. The exporter points back at kFormat for
// its own description.
HRESULT CreateTargaImport(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateTargaExport(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateTargaProp(IUnknown* outer, REFIID iid, void** out);

// The page's controls and its template's items, in tab order.
namespace page_control {
inline constexpr int kRle = 202;  // run-length check box
// The last four numbers are left, top, width and height. The combo box's height of 61 includes its
// dropped list, so it may overlap the check box below and pass the page's height of 65.
inline constexpr ZelDialogItem kTargaItems[] = {
    {WC_STATIC, IDC_STATIC, "Type:", SS_LEFT, 7, 7, 26, 11},
    {WC_COMBOBOX, kType, "", kList, 7, 21, 64, 61},
    {WC_BUTTON, kRle, "RLE", kCheck, 7, 41, 61, 9},
};
}  // namespace page_control

namespace targa {

inline constexpr const char* kExtensions[] = {".tga"};

// Each setting is written and read through the put_ and get_ methods of ITargaExportCtrl, so a
// value given by name passes the same checks as one set by a COM caller.
inline constexpr Setting kSettings[] = {
    {"type", kDepthValues, 0, 0, ApplyThrough<&ITargaExportCtrl::put_Type>, nullptr,
     "bits per pixel", ReadThrough<&ITargaExportCtrl::get_Type>},
    {"rle", kFlagValues, 0, 0, ApplyThrough<&ITargaExportCtrl::put_RLE>, nullptr,
     "run-length compression", ReadThrough<&ITargaExportCtrl::get_RLE>},
};

// The probe names no signature function, because Targa files have no signature; SignatureOf
// therefore cannot return this descriptor.
inline constexpr FormatDescriptor kFormat = {
    "Targa",
    "Targa Files",
    kExtensions,
    {},
    {&CLSID_TargaImport, "TargaImport", "TargaImport Class", "ZelImageImport.TargaImport.1",
     "ZelImageImport.TargaImport", 101},
    {&CLSID_TargaExport, "TargaExport", "TargaExport Class", "ZelImageExport.TargaExport.1",
     "ZelImageExport.TargaExport", 107},
    {{&CLSID_TargaProp, "TargaProp", "TargaProp Class", "ZelImageExport.PropertyPage_Targa.1",
      "ZelImageExport.PropertyPage_Targa", 111},
     PageTemplate(87, 65, page_control::kTargaItems),
     {112, 108, 109, 110},
     "&Targa",
     "Type: bits per pixel in the file. 32 keeps the alpha channel, 24 drops it, 16 "
     "keeps 5 bits of each colour, dithered.\n"
     "RLE: run-length compression; smaller files where pixels repeat.",
     "201 type list, 202 RLE"},
    kSettings,
    {.facts = HeaderFacts, .alphaByReader = true},
};

inline constexpr FormatClasses kClasses = {&kFormat, CreateTargaImport, CreateTargaExport,
                                           CreateTargaProp};

}  // namespace targa

}  // namespace zel
