// The JPEG page. The quality shows on trackbar 203 and in box 204, which
// follow each other; the smoothing box 215 is usable only while "Smoothing"
// is ticked. The page holds quality and smoothing itself, so that a box's
// change notification can tell a real change from the text it was just given.
#include <algorithm>
#include <cctype>
#include <string>

#include "formats/jpeg/jpeg_descriptor.h"
#include "formats/jpeg/jpeg_format.h"
#include "pages/property_page.h"
#include "platform/com_object.h"

namespace zel {

namespace {

using namespace page_control;

constexpr int kMaxPercent = 100;
constexpr int kBoxChars = 3;

int Limit(LONG value) { return static_cast<int>(std::clamp<LONG>(value, 0, kMaxPercent)); }

class CJpegProp : public CPropertyPage {
 public:
  using Interfaces = InterfaceList<IPropertyPage>;
  CJpegProp() : CPropertyPage(jpeg::kFormat.page.ids) {}

 protected:
  void InitDialog() override {
    quality_ = 0;
    smoothing_ = 0;
    smoothingOn_ = false;
    HWND bar = Item(kQualityBar);
    SendMessage(bar, TBM_SETRANGE, 1, MAKELONG(0, kMaxPercent));
    SendMessage(bar, TBM_SETPAGESIZE, 0, 10);
    SendMessage(bar, TBM_SETTICFREQ, 10, 0);
    SendMessage(Item(kQualityBox), EM_LIMITTEXT, kBoxChars, 0);
    SendMessage(Item(kSmoothingBox), EM_LIMITTEXT, kBoxChars, 0);
    EnableWindow(Item(kSmoothingBox), 0);
    ClearDirty();
    Refresh();
    // Only here and by the user is "Smoothing" ticked or cleared.
    smoothingOn_ = smoothing_ > 0;
    Check(kSmoothing, smoothingOn_);
    EnableWindow(Item(kSmoothingBox), smoothingOn_ ? 1 : 0);
    ClearDirty();
  }

  // Each held value is set before its box's text, so that the change
  // notification of the new text finds nothing changed for values within
  // 0 to 100; a value beyond comes back limited and marks the page dirty.
  void Refresh() override {
    auto ctrl = FirstAnswering<IJpegExportCtrl>();
    if (!ctrl) return;
    BYTE quality = 0;
    LONG baseline = 0, method = 0, grayscale = 0, optimized = 0, progressive = 0, smoothing = 0;
    // Failures leave the value as the exporter answered it (0 for a stored
    // method it does not know).
    ctrl->get_Quality(&quality);
    ctrl->get_Baseline(&baseline);
    ctrl->get_DCTMethod(&method);
    ctrl->get_Grayscale(&grayscale);
    ctrl->get_Optimized(&optimized);
    ctrl->get_Progressive(&progressive);
    ctrl->get_Smoothing(&smoothing);
    ctrl.reset();

    quality_ = quality;
    SendMessage(Item(kQualityBar), TBM_SETPOS, 1, quality);
    SetNumber(kQualityBox, quality);
    Check(kBaseline, baseline != 0);
    Check(kGrayscale, grayscale != 0);
    Check(kProgressive, progressive != 0);
    Check(kOptimized, optimized != 0);
    smoothing_ = smoothing;
    SetNumber(kSmoothingBox, smoothing);
    Check(kDctAccurate, false);
    Check(kDctFast, false);
    Check(kDctFloat, false);
    Check(method == jpeg::kDctIfast   ? kDctFast
          : method == jpeg::kDctFloat ? kDctFloat
                                      : kDctAccurate,
          true);
  }

  void WriteSettings() override {
    quality_ = static_cast<LONG>(SendMessage(Item(kQualityBar), TBM_GETPOS, 0, 0));
    auto quality = static_cast<BYTE>(Limit(quality_));
    LONG baseline = IsChecked(kBaseline) ? 1 : 0;
    LONG grayscale = IsChecked(kGrayscale) ? 1 : 0;
    LONG optimized = IsChecked(kOptimized) ? 1 : 0;
    LONG progressive = IsChecked(kProgressive) ? 1 : 0;
    LONG method = IsChecked(kDctFloat)  ? jpeg::kDctFloat
                  : IsChecked(kDctFast) ? jpeg::kDctIfast
                                        : jpeg::kDctIslow;
    LONG smoothing = smoothingOn_ ? smoothing_ : 0;
    ForEachAnswering<IJpegExportCtrl>([&](IJpegExportCtrl* c) {
      c->put_Quality(quality);
      c->put_Baseline(baseline);
      c->put_DCTMethod(method);
      c->put_Grayscale(grayscale);
      c->put_Optimized(optimized);
      c->put_Progressive(progressive);
      c->put_Smoothing(smoothing);
    });
  }

  bool OnCommand(int id, WORD code) override {
    switch (code) {
      case EN_CHANGE:
        if (id == kQualityBox) {
          int n = BoxNumber(id);
          if (n != quality_) {
            quality_ = n;
            SendMessage(Item(kQualityBar), TBM_SETPOS, 1, n);
            MarkDirty();
          }
          return true;
        }
        if (id == kSmoothingBox) {
          int n = BoxNumber(id);
          if (n != smoothing_) {
            smoothing_ = n;
            MarkDirty();
          }
          return true;
        }
        return false;
      case EN_KILLFOCUS:
        // The typed text gives way to the value it stands for.
        if (id == kQualityBox)
          SetNumber(id, quality_);
        else if (id == kSmoothingBox)
          SetNumber(id, smoothing_);
        else
          return false;
        return true;
      case BN_CLICKED:
        if (id == kSmoothing) {
          smoothingOn_ = IsChecked(kSmoothing);
          EnableWindow(Item(kSmoothingBox), smoothingOn_ ? 1 : 0);
          if (smoothingOn_) SetNumber(kSmoothingBox, smoothing_);
          MarkDirty();
          return true;
        }
        if (id >= kBaseline && id <= kDctFloat) {
          MarkDirty();
          return true;
        }
        return false;
    }
    return false;
  }

  bool OnHScroll(WORD code, WORD position) override {
    int p = code == TB_THUMBPOSITION || code == TB_THUMBTRACK
                ? position
                : static_cast<int>(SendMessage(Item(kQualityBar), TBM_GETPOS, 0, 0));
    p = Limit(p);
    if (p != quality_) {
      quality_ = p;
      SetNumber(kQualityBox, p);
      MarkDirty();
    }
    return true;
  }

 private:
  void SetNumber(int id, LONG value) {
    SetDlgItemText(Window(), id, std::to_string(value).c_str());
  }

  // The leading digits of the box's first three characters, 0 without any,
  // limited to 0 to 100.
  int BoxNumber(int id) const {
    char text[kBoxChars + 1] = {};
    GetDlgItemText(Window(), id, text, sizeof text);
    int n = 0;
    for (int i = 0; i < kBoxChars && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
      n = n * 10 + (text[i] - '0');
    return Limit(n);
  }

  LONG quality_ = 0;
  LONG smoothing_ = 0;
  bool smoothingOn_ = false;
};

}  // namespace

HRESULT CreateJpegProp(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CJpegProp>(outer, iid, out);
}

}  // namespace zel
