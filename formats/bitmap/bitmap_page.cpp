// The bitmap page: bit depth.
#include "formats/bitmap/bitmap_descriptor.h"
#include "pages/property_page.h"
#include "platform/com_object.h"

namespace zel {

namespace {

using namespace page_control;

class CBitmapProp : public CPropertyPage {
 public:
  using Interfaces = InterfaceList<IPropertyPage>;
  CBitmapProp() : CPropertyPage(bitmap::kFormat.page.ids) {}

 protected:
  // The dirty flag is left as it was: a page dirty when deactivated stays so.
  void InitDialog() override {
    FillDepthList(Item(kType));
    Refresh();
  }

  void Refresh() override {
    auto ctrl = FirstAnswering<IBitmapExportCtrl>();
    if (!ctrl) return;
    BYTE type = 0;
    ctrl->get_Type(&type);
    SendMessage(Item(kType), CB_SETCURSEL, static_cast<WPARAM>(PositionOfDepth(type)), 0);
  }

  // Nothing selected writes 0, which the exporter ignores.
  void WriteSettings() override {
    auto type = static_cast<BYTE>(DepthOfPosition(SendMessage(Item(kType), CB_GETCURSEL, 0, 0)));
    ForEachAnswering<IBitmapExportCtrl>([&](IBitmapExportCtrl* c) { c->put_Type(type); });
  }

  bool OnCommand(int id, WORD code) override {
    if (id == kType && code == CBN_SELCHANGE) {
      MarkDirty();
      return true;
    }
    return false;
  }
};

}  // namespace

HRESULT CreateBitmapProp(IUnknown* outer, REFIID iid, void** out) {
  return MakeObject<CBitmapProp>(outer, iid, out);
}

}  // namespace zel
