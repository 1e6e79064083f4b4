// The export property pages: their factories, and the resource and control
// identifiers that the pages and the module's resource data share.
#pragma once

#include <zelimgio/registry.h>
#include <zelimgio/zelimgio.h>

#include <cstdint>

namespace zel {

HRESULT CreateTargaProp(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateBitmapProp(IUnknown* outer, REFIID iid, void** out);
HRESULT CreateJpegProp(IUnknown* outer, REFIID iid, void** out);
HRESULT CreatePngProp(IUnknown* outer, REFIID iid, void** out);

// The module whose resources hold the pages' templates and strings: the one
// the pages' code is linked into.
HINSTANCE PageModule();

// Resource type of a dialog template: the data is one ZelDialogTemplate.
inline constexpr const char* kDialogResource = "DIALOG";

// Per page: dialog template, title, help file and doc string.
struct PageResourceIds {
  std::uint32_t dialog, title, helpFile, docString;
};
inline constexpr PageResourceIds kTargaPageIds = {112, 108, 109, 110};
inline constexpr PageResourceIds kBitmapPageIds = {123, 119, 120, 121};
inline constexpr PageResourceIds kJpegPageIds = {129, 125, 126, 127};
inline constexpr PageResourceIds kPngPageIds = {135, 131, 132, 133};

// Controls of the templates.
namespace page_control {
inline constexpr int kType = 201;        // Targa and bitmap: bit-depth combo box
inline constexpr int kRle = 202;         // Targa: run-length check box
inline constexpr int kQualityBar = 203;  // JPEG
inline constexpr int kQualityBox = 204;
inline constexpr int kInterlaced = 205;   // PNG
inline constexpr int kCompression = 206;  // PNG trackbar
inline constexpr int kBaseline = 207;     // JPEG
inline constexpr int kProgressive = 208;
inline constexpr int kOptimized = 209;
inline constexpr int kGrayscale = 210;
inline constexpr int kDctAccurate = 211;
inline constexpr int kDctFast = 212;
inline constexpr int kDctFloat = 213;
inline constexpr int kSmoothing = 214;
inline constexpr int kSmoothingBox = 215;
inline constexpr int kLevel = 216;  // PNG: the chosen level as a number beside the trackbar
}  // namespace page_control

}  // namespace zel
