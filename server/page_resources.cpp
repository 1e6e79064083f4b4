// The pages' dialog templates: child dialogs in "MS Sans Serif" 8 points,
// positions in dialog units, controls in tab order.
#include "server/page_resources.h"

namespace zel::server {

namespace {

using namespace page_control;

// DS_SETFONT says that the template carries a typeface and a size, the two that Page() fills in;
// dialog units scale with that font, so changing it resizes each page.
constexpr DWORD kPageStyle = WS_CHILD | DS_SETFONT;
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
// Choosing one auto radio button clears the others of its group. A group runs from a control with
// WS_GROUP up to the next one that has it.
constexpr DWORD kRadio = BS_AUTORADIOBUTTON | WS_TABSTOP;
// ES_NUMBER keeps typing to digits but sets no upper limit, so the range has to be checked where
// the text is read.
constexpr DWORD kNumber = ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
constexpr DWORD kBar = TBS_AUTOTICKS | WS_TABSTOP;

// A combo box's height counts its dropped list: 61 units from y = 21 reach 82, past the RLE box at
// 41, yet the closed control covers only its top line.
constexpr ZelDialogItem kTargaItems[] = {
    {WC_STATIC, IDC_STATIC, "Type:", SS_LEFT, 7, 7, 26, 11},
    {WC_COMBOBOX, kType, "", kList, 7, 21, 64, 61},
    {WC_BUTTON, kRle, "RLE", kCheck, 7, 41, 61, 9},
};

constexpr ZelDialogItem kBitmapItems[] = {
    {WC_STATIC, IDC_STATIC, "Type:", SS_LEFT, 7, 7, 26, 11},
    {WC_COMBOBOX, kType, "", kList, 7, 21, 64, 61},
};

// kDctAccurate opens the radio group and WS_GROUP on kSmoothing ends it, so a control put between
// them joins the group. Labels and frames share IDC_STATIC and can't be told apart by identifier.
constexpr ZelDialogItem kJpegItems[] = {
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

// The trackbar leaves room at its right for the level it stands at.
constexpr ZelDialogItem kPngItems[] = {
    {TRACKBAR_CLASS, kCompression, "", kBar, 8, 20, 190, 15},
    {WC_STATIC, IDC_STATIC, "Compression:", SS_LEFT, 8, 8, 44, 8},
    {WC_STATIC, IDC_STATIC, "Best", SS_LEFT, 178, 39, 20, 8},
    {WC_STATIC, IDC_STATIC, "Worst", SS_LEFT, 8, 39, 22, 9},
    {WC_BUTTON, kInterlaced, "Interlaced", kCheck, 8, 51, 50, 12},
    {WC_STATIC, kLevel, "", SS_LEFT, 204, 23, 12, 8},
};

// The template keeps a view of `items`, not a copy, so the array must have static storage, as the
// ones above do.
constexpr ZelDialogTemplate Page(short cx, short cy, std::span<const ZelDialogItem> items) {
  return {kPageStyle, 0, 0, 0, cx, cy, nullptr, "MS Sans Serif", 8, items};
}

}  // namespace

constinit const ZelDialogTemplate kTargaPageDialog = Page(87, 65, kTargaItems);
constinit const ZelDialogTemplate kBitmapPageDialog = Page(86, 53, kBitmapItems);
// 222 units leave a margin of 8 beside the right-hand frame, which ends at 113 + 101 = 214.
constinit const ZelDialogTemplate kJpegPageDialog = Page(222, 94, kJpegItems);
constinit const ZelDialogTemplate kPngPageDialog = Page(224, 71, kPngItems);

}  // namespace zel::server
