// The PNG page: compression level on a trackbar from 0 ("Worst") to 9
// ("Best") with the level shown beside it, interlacing, and the colour type
// chosen from the picture.
#include "formats/png/png_descriptor.h"
#include "pages/property_page.h"
#include "platform/com_object.h"

namespace zel {

namespace {

using namespace page_control;

class CPngProp : public CPropertyPage {
 public:
  using Interfaces = InterfaceList<IPropertyPage>;
  CPngProp() : CPropertyPage(png::kFormat.page.ids) {}

 protected:
  void InitDialog() override {
    HWND bar = Item(kCompression);
    SendMessage(bar, TBM_SETRANGE, 1, MAKELONG(0, 9));
    SendMessage(bar, TBM_SETPAGESIZE, 0, 1);
    SendMessage(bar, TBM_SETTICFREQ, 1, 0);
    ClearDirty();
    Refresh();
  }

  // A level outside 0 to 9 shows at the nearer end: the trackbar keeps its
  // position within its range.
  void Refresh() override {
    auto ctrl = FirstAnswering<IPngExportCtrl>();
    if (!ctrl) return;
    LONG compression = 0, interlaced = 0;
    ctrl->get_Compression(&compression);
    ctrl->get_Interlaced(&interlaced);
    SendMessage(Item(kCompression), TBM_SETPOS, 1, compression);
    ShowLevel();
    Check(kInterlaced, interlaced != 0);
    LONG colour = pngColourRgba;
    if (auto c = FirstAnswering<IPngExportColour>()) c->get_ColourType(&colour);
    shownSmallest_ = colour == pngColourFromPicture;
    Check(kColour, shownSmallest_);
  }

  void WriteSettings() override {
    auto compression = static_cast<LONG>(SendMessage(Item(kCompression), TBM_GETPOS, 0, 0));
    LONG interlaced = IsChecked(kInterlaced) ? 1 : 0;
    ForEachAnswering<IPngExportCtrl>([&](IPngExportCtrl* c) {
      c->put_Compression(compression);
      c->put_Interlaced(interlaced);
    });
    // Put only when changed: a record then holds a colour type only where
    // one was chosen, and a host's own default stays in force.
    const bool smallest = IsChecked(kColour);
    if (smallest != shownSmallest_)
      ForEachAnswering<IPngExportColour>([&](IPngExportColour* c) {
        c->put_ColourType(smallest ? pngColourFromPicture : pngColourRgba);
      });
    shownSmallest_ = smallest;
  }

  bool OnCommand(int id, WORD code) override {
    if ((id == kInterlaced || id == kColour) && code == BN_CLICKED) {
      MarkDirty();
      return true;
    }
    return false;
  }

  // Every notification counts, also one that leaves the position unchanged.
  bool OnHScroll(WORD, WORD) override {
    ShowLevel();
    MarkDirty();
    return true;
  }

 private:
  // The trackbar's own position, so that a level outside 0 to 9 shows the end.
  void ShowLevel() {
    SetDlgItemInt(Window(), kLevel,
                  static_cast<UINT>(SendMessage(Item(kCompression), TBM_GETPOS, 0, 0)), 0);
  }

  bool shownSmallest_ = false;  // what Refresh showed
};

}  // namespace

HRESULT CreatePngProp(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CPngProp>(outer, iid, out);
}

}  // namespace zel
