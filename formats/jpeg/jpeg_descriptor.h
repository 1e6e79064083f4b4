// The JPEG format as the module, zelimg and the tests know it: one constant.
#pragma once

#include "formats/descriptor.h"
#include "formats/jpeg/jpeg_format.h"
#include "formats/jpeg/jpeg_probe.h"

namespace zel {

// A host's bound on the JPEG library's own memory for one importer or
// exporter (its coefficients, and what the library allocates beside them):
// set before InitImport, or before StartWriting; a file that needs more fails
// to open or to start instead of taking it. 0: the process-wide bound
// (jpeg::MemoryLimit) for reading, none for writing.
struct IJpegMemoryBound : IUnknown {
  ZEL_INTERFACE_ID(0x7A31F302, 0x3C5E, 0x4E8B, 0x9D, 0x41, 0x6F, 0x0A, 0x2B, 0x1C, 0x0F, 0x32);
  virtual HRESULT SetMemoryBound(std::uint64_t bytes) = 0;
};

// Assembles the JPEG format's constant data: the page's control layout, the named settings and the
// codec library list feed kFormat, and kClasses pairs that descriptor with the three creators
// declared first. The property page finds its controls by the ids here and takes its string ids
// from kFormat, while the exporter uses kFormat as its own descriptor, so a change reaches them
// all. Each array stands before the descriptor that refers to it, because kFormat is built at
// compile time.
HRESULT CreateJpegImport(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateJpegExport(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateJpegProp(IUnknown* outer, REFIID iid, void** out);

// The page's controls and its template's items, in tab order.
namespace page_control {
// These numbers are repeated by hand in the control list inside kFormat, so renumbering a control
// means editing that text too.
inline constexpr int kQualityBar = 203;  // quality trackbar
inline constexpr int kQualityBox = 204;  // quality edit box
// Ids 207 to 213 must stay one unbroken run: the page's OnCommand marks the page dirty for a click
// on an id from kBaseline to kDctFloat. A new check box numbered 216 would need its own case
// there, as kSmoothing has.
inline constexpr int kBaseline = 207;
inline constexpr int kProgressive = 208;
inline constexpr int kOptimized = 209;
inline constexpr int kGrayscale = 210;
inline constexpr int kDctAccurate = 211;  // DCT method radio buttons
inline constexpr int kDctFast = 212;
inline constexpr int kDctFloat = 213;
inline constexpr int kSmoothing = 214;     // smoothing check box
inline constexpr int kSmoothingBox = 215;  // and its edit box
// The order matters beyond tabbing: WS_GROUP on "Accurate integer" opens the radio group and
// WS_GROUP on "Smoothing" ends it, so the arrow keys stay among the three DCT methods.
inline constexpr ZelDialogItem kJpegItems[] = {
    {WC_EDIT, kQualityBox, "", kNumber, 34, 9, 20, 12},
    {TRACKBAR_CLASS, kQualityBar, "", kBar, 68, 8, 146, 15},
    {WC_STATIC, IDC_STATIC, "Quality:", SS_LEFT, 8, 11, 25, 9},
    {WC_STATIC, IDC_STATIC, "%", SS_LEFT, 58, 11, 9, 9},
    {WC_BUTTON, IDC_STATIC, "Picture", BS_GROUPBOX, 8, 27, 101, 59},
    {WC_BUTTON, kBaseline, "Baseline", kCheck | WS_GROUP, 15, 38, 53, 10},
    {WC_BUTTON, kProgressive, "Progressive", kCheck, 15, 48, 53, 12},
    {WC_BUTTON, kOptimized, "Optimized", kCheck, 15, 60, 53, 11},
    {WC_BUTTON, kGrayscale, "Grayscale", kCheck, 15, 71, 53, 12},
    {WC_BUTTON, IDC_STATIC, "DCT Method", BS_GROUPBOX, 113, 27, 101, 46},
    {WC_BUTTON, kDctAccurate, "Accurate integer", kRadio | WS_GROUP, 120, 36, 66, 11},
    {WC_BUTTON, kDctFast, "Fast integer", kRadio, 120, 47, 53, 12},
    {WC_BUTTON, kDctFloat, "Accurate float", kRadio, 120, 59, 63, 10},
    {WC_BUTTON, kSmoothing, "Smoothing", kCheck | WS_GROUP, 113, 76, 53, 10},
    {WC_EDIT, kSmoothingBox, "", kNumber, 173, 75, 20, 11},
    {WC_STATIC, IDC_STATIC, "%", SS_LEFT, 198, 77, 8, 9},
};
}  // namespace page_control

namespace jpeg {

inline constexpr const char* kExtensions[] = {".jpg"};
inline constexpr const char* kOtherExtensions[] = {".jpeg"};

inline constexpr Setting kSettings[] = {
    {"quality",
     {},
     0,
     100,
     ApplyThrough<&IJpegExportCtrl::put_Quality>,
     nullptr,
     "quality",
     ReadThrough<&IJpegExportCtrl::get_Quality>},
    {"dctmethod",
     {},
     kDctIslow,
     kDctFloat,
     ApplyThrough<&IJpegExportCtrl::put_DCTMethod>,
     nullptr,
     "DCT method (0 slow integer, 1 fast integer, 2 floating point)",
     ReadThrough<&IJpegExportCtrl::get_DCTMethod>},
    {"smoothing",
     {},
     0,
     100,
     ApplyThrough<&IJpegExportCtrl::put_Smoothing>,
     nullptr,
     "smoothing",
     ReadThrough<&IJpegExportCtrl::get_Smoothing>},
    {"baseline", kFlagValues, 0, 0, ApplyThrough<&IJpegExportCtrl::put_Baseline>, nullptr,
     "baseline quantisation tables", ReadThrough<&IJpegExportCtrl::get_Baseline>},
    {"grayscale", kFlagValues, 0, 0, ApplyThrough<&IJpegExportCtrl::put_Grayscale>, nullptr,
     "greyscale", ReadThrough<&IJpegExportCtrl::get_Grayscale>},
    {"progressive", kFlagValues, 0, 0, ApplyThrough<&IJpegExportCtrl::put_Progressive>, nullptr,
     "progressive", ReadThrough<&IJpegExportCtrl::get_Progressive>},
    {"optimized", kFlagValues, 0, 0, ApplyThrough<&IJpegExportCtrl::put_Optimized>, nullptr,
     "optimised Huffman tables", ReadThrough<&IJpegExportCtrl::get_Optimized>},
};

// libjpeg-turbo tells its version to its headers only (jpeg_descriptor.cpp).
extern const char kLibraryVersion[];
extern const char kLibraryInterface[];
// Holds only the addresses of the two version strings, which are constant even though their text
// is defined in another source file.
inline constexpr CodecLibrary kLibraries[] = {
    {"libjpeg-turbo", "jpeg_std_error", false, kLibraryVersion, kLibraryInterface},
};

// The page size must cover kJpegItems: the items reach x = 113 + 101 = 214 and y = 27 + 59 = 86,
// so 222 by 94 leaves a margin of 8 on the right and at the bottom.
inline constexpr FormatDescriptor kFormat = {
    "JPEG",
    "JPEG Files",
    kExtensions,
    kOtherExtensions,
    {&CLSID_JpegImport, "JpegImport", "JpegImport Class", "ZelImageImport.JpegImport.1",
     "ZelImageImport.JpegImport", 103},
    {&CLSID_JpegExport, "JpegExport", "JpegExport Class", "ZelImageExport.JpegExport.1",
     "ZelImageExport.JpegExport", 124},
    {{&CLSID_JpegProp, "JpegProp", "JpegProp Class", "ZelImageExport.PropertyPage_Jpeg.1",
      "ZelImageExport.PropertyPage_Jpeg", 128},
     PageTemplate(222, 94, page_control::kJpegItems),
     {129, 125, 126, 127},
     "&Jpeg",
     "Quality: 0 to 100, typed in the box or set with the slider; higher keeps more "
     "detail in a larger file.\n"
     "Baseline: quantisation tables that every JPEG reader accepts.\n"
     "Progressive: the picture is stored in passes, coarse to fine.\n"
     "Optimized: Huffman tables made for this picture; a smaller file.\n"
     "Grayscale: one grey channel instead of colour.\n"
     "DCT Method: accurate integer, fast integer (less exact) or accurate float.\n"
     "Smoothing: when ticked, smooths the picture by the given amount (0 to 100) "
     "before compressing it.",
     "203 quality trackbar, 204 quality box, 207 baseline, 208 progressive, 209 optimized, "
     "210 grayscale, 211-213 DCT method, 214 smoothing, 215 its box"},
    kSettings,
    {.signature = SignatureMatches,
     .fixedSignature = true,
     .facts = HeaderFacts,
     .factsPrefix = kFactsPrefix,
     .readerBitDepth = 8,
     .progressive = true},
    false,  // no picture of 0 x 0 pixels
    kLibraries,
};

inline constexpr FormatClasses kClasses = {&kFormat, CreateJpegImport, CreateJpegExport,
                                           CreateJpegProp};

}  // namespace jpeg

}  // namespace zel
