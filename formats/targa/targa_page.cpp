// The Targa page: bit depth and run-length coding.
#include "formats/targa/targa_descriptor.h"
#include "pages/property_page.h"
#include "platform/com_object.h"

namespace zel {

namespace {

using namespace page_control;

// Carries the two settings between the dialog and the exporters. Refresh shows those of the first
// object that answers ITargaExportCtrl, while WriteSettings gives the dialog's values to each one
// that answers.
class CTargaProp : public CPropertyPage {
 public:
  using Interfaces = InterfaceList<IPropertyPage>;
  CTargaProp() : CPropertyPage(targa::kFormat.page.ids) {}

 protected:
  // The dirty flag is left as it was: a page dirty when deactivated stays so.
  void InitDialog() override {
    FillDepthList(Item(kType));
    Refresh();
  }

  void Refresh() override {
    auto ctrl = FirstAnswering<ITargaExportCtrl>();
    if (!ctrl) return;
    // These values stand if a getter fails without writing.
    BYTE type = 0;
    LONG rle = 0;
    ctrl->get_Type(&type);
    ctrl->get_RLE(&rle);
    // The list works in positions, not depths, so PositionOfDepth here and DepthOfPosition in
    // WriteSettings must follow the order FillDepthList uses.
    SendMessage(Item(kType), CB_SETCURSEL, static_cast<WPARAM>(PositionOfDepth(type)), 0);
    Check(kRle, rle != 0);
  }

  void WriteSettings() override {
    int type = DepthOfPosition(SendMessage(Item(kType), CB_GETCURSEL, 0, 0));
    LONG rle = IsChecked(kRle) ? 1 : 0;
    ForEachAnswering<ITargaExportCtrl>([&](ITargaExportCtrl* c) {
      c->put_Type(type);
      c->put_RLE(rle);
    });
  }

  bool OnCommand(int id, WORD code) override {
    // CB_SETCURSEL sends no CBN_SELCHANGE, so Refresh does not mark the page dirty through the
    // list.
    if ((id == kType && code == CBN_SELCHANGE) || (id == kRle && code == BN_CLICKED)) {
      MarkDirty();
      return true;
    }
    return false;
  }
};

}  // namespace

HRESULT CreateTargaProp(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CTargaProp>(outer, iid, out);
}

}  // namespace zel
