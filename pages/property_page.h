// What the four export pages share: the page protocol towards the frame, the
// child dialog from the module's template, the held site and objects, and the
// dirty flag. A page supplies its initialisation, its notifications and the
// writing of its controls into the objects.
#pragma once

#include <zelimgio/ui.h>

#include <vector>

#include "framework/module_lock.h"
#include "pages/pages.h"

namespace zel {

class CPropertyPage : public IPropertyPage, public ModuleMember {
 public:
  explicit CPropertyPage(const PageResourceIds& ids) : ids_(ids) {}
  CPropertyPage(const CPropertyPage&) = delete;
  CPropertyPage& operator=(const CPropertyPage&) = delete;
  void FinalRelease();

  // IPropertyPage
  HRESULT SetPageSite(IPropertyPageSite* site) override;
  HRESULT Activate(HWND parent, LPCRECT rect, BOOL modal) override;
  HRESULT Deactivate() override;
  HRESULT GetPageInfo(PROPPAGEINFO* info) override;
  HRESULT SetObjects(ULONG count, IUnknown** objects) override;
  HRESULT Show(UINT command) override;
  HRESULT Move(LPCRECT rect) override;
  HRESULT IsPageDirty() override;
  HRESULT Apply() override;
  HRESULT Help(LPCOLESTR helpDirectory) override;
  HRESULT TranslateAccelerator(MSG* message) override;

 protected:
  virtual ~CPropertyPage() = default;

  // WM_INITDIALOG: the controls exist and Window() is set.
  virtual void InitDialog() = 0;
  // Puts the settings of the first answering object into the controls.
  virtual void Refresh() = 0;
  // Reads the controls and writes them into every answering object.
  virtual void WriteSettings() = 0;
  // Notifications; true when handled.
  virtual bool OnCommand(int id, WORD code) { return false; }
  virtual bool OnHScroll(WORD code, WORD position) { return false; }

  HWND Window() const { return window_; }
  HWND Item(int id) const { return GetDlgItem(window_, id); }
  bool IsChecked(int id) const { return IsDlgButtonChecked(window_, id) == BST_CHECKED; }
  void Check(int id, bool on) { CheckDlgButton(window_, id, on ? BST_CHECKED : BST_UNCHECKED); }

  // Sets the dirty flag; the site hears of it only when the flag was clear.
  void MarkDirty();
  void ClearDirty() { dirty_ = false; }

  // The first held object that answers for I (refresh), or null.
  template <class I>
  ComPtr<I> FirstAnswering() const {
    for (const ComPtr<IUnknown>& o : objects_)
      if (o)
        if (auto p = o.try_query<I>()) return p;
    return {};
  }
  // Calls `write` for every held object that answers for I, in order.
  template <class I, class F>
  void ForEachAnswering(F&& write) const {
    for (const ComPtr<IUnknown>& o : objects_)
      if (o)
        if (auto p = o.try_query<I>()) write(p.get());
  }

 private:
  static INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
  const ZelDialogTemplate* Template() const;

  PageResourceIds ids_;
  ComPtr<IPropertyPageSite> site_;
  std::vector<ComPtr<IUnknown>> objects_;
  HWND window_ = nullptr;
  SIZE size_{};
  bool dirty_ = false;
};
static_assert(detail::HasFinalRelease<CPropertyPage>);

// The bit-depth list of the Targa and bitmap pages.
struct DepthChoice {
  const char* text;
  int value;
};
inline constexpr DepthChoice kDepthChoices[] = {
    {"32 bit/pixel", 32}, {"24 bit/pixel", 24}, {"16 bit/pixel", 16}};
// 0 for a position outside the list, also for no selection (CB_ERR).
int DepthOfPosition(LRESULT position);
// The first position with that value, 0 when none has it.
int PositionOfDepth(int value);
void FillDepthList(HWND combo);

}  // namespace zel
