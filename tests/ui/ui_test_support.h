// Shared pieces of the user-interface tests: a dialog procedure that records the
// notifications it receives, and small templates.
#pragma once

#include <zelimgio/registry.h>
#include <zelimgio/ui.h>

#include "platform/com_object.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zel::test {

// Lets tests watch dialogs from both sides: what a dialog procedure receives, and what a property
// page is asked to do. Both procedures find their object the same way: the creation parameter
// arrives with WM_INITDIALOG, is stored in DWLP_USER and is read back for later messages. Recorder
// turns messages into comparable Event values, while CTestPage writes its calls to a log shared
// through a pointer and reports the first control change to its site. A page needs its template
// set before Activate or GetPageInfo, and its control values can be read only while its window
// exists.
struct Event {
  UINT message;
  int id;     // control id (WM_COMMAND) or 0
  WORD code;  // notification or scroll code
  WORD high;  // high word of a scroll notification
  bool operator==(const Event&) const = default;
};

// A click built by Command(300, BN_CLICKED) reads "273/300/0/0", as WM_COMMAND is 273 and
// BN_CLICKED is 0.
inline std::string Describe(const Event& e) {
  return std::to_string(e.message) + "/" + std::to_string(e.id) + "/" + std::to_string(e.code) +
         "/" + std::to_string(e.high);
}

inline void PrintTo(const Event& e, std::ostream* os) { *os << Describe(e); }

// These builders leave unused fields 0 exactly as Recorder::Proc does, so expected and recorded
// events compare equal.
inline Event Command(int id, WORD code) { return {WM_COMMAND, id, code, 0}; }
inline Event Scroll(WORD code, WORD high = 0) { return {WM_HSCROLL, 0, code, high}; }

// Records WM_COMMAND and WM_HSCROLL; `onEvent` may act on them.
struct Recorder {
  std::vector<Event> events;
  std::vector<UINT> lifecycle;  // WM_INITDIALOG, WM_DESTROY, WM_NCDESTROY
  WPARAM initFocus = 0;
  // Returned from WM_INITDIALOG: nonzero lets the system focus the control in initFocus, 0 leaves
  // the focus alone.
  INT_PTR initResult = 0;
  bool addControlParent = false;
  std::function<void(HWND, const Event&)> onEvent;

  // The dialog must be created with a Recorder pointer as its parameter, because WM_INITDIALOG
  // dereferences it at once.
  static INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtr(dialog, DWLP_USER, lParam);
      auto* self = reinterpret_cast<Recorder*>(lParam);
      self->lifecycle.push_back(message);
      self->initFocus = wParam;
      return self->initResult;
    }
    auto* self = reinterpret_cast<Recorder*>(GetWindowLongPtr(dialog, DWLP_USER));
    // Messages sent before WM_INITDIALOG find the slot still 0 and get default handling.
    if (!self) return 0;
    Event e{};
    switch (message) {
      case WM_COMMAND: e = {message, LOWORD(wParam), HIWORD(wParam), 0}; break;
      case WM_HSCROLL: e = {message, 0, LOWORD(wParam), HIWORD(wParam)}; break;
      case WM_STYLECHANGING:
        // GWL_EXSTYLE is negative, so it is cast to match the unsigned wParam. Editing styleNew
        // here changes the style about to be applied.
        if (wParam == static_cast<WPARAM>(GWL_EXSTYLE) && self->addControlParent)
          reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew |= WS_EX_CONTROLPARENT;
        return 0;
      case WM_DESTROY:
      case WM_NCDESTROY: self->lifecycle.push_back(message); return 0;
      default: return 0;
    }
    self->events.push_back(e);
    // The event is already stored, and the callback gets a local copy, so it may call Clear.
    if (self->onEvent) self->onEvent(dialog, e);
    return 1;
  }

  // Leaves lifecycle as it is, so creation and destruction can still be checked afterwards.
  void Clear() { events.clear(); }
};

// Text beyond 255 characters is cut to fit the buffer and its terminator.
inline std::string Text(HWND window) {
  char buffer[256];
  GetWindowText(window, buffer, sizeof buffer);
  return buffer;
}

// Two small pages: a check box and a digits box; a trackbar, labels and a check box.
inline constexpr CLSID kPageA = {0x5A000001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr CLSID kPageB = {0x5A000002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr CLSID kMissing = {0x5A0000FF, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

inline constexpr ZelDialogItem kItemsA[] = {
    {WC_BUTTON, 300, "Option", BS_AUTOCHECKBOX | WS_TABSTOP, 7, 7, 60, 10},
    {WC_EDIT, 301, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 7, 21, 30, 12},
};
inline constexpr ZelDialogTemplate kTemplateA = {
    WS_CHILD | DS_SETFONT, 0, 0, 0, 120, 60, nullptr, "MS Sans Serif", 8, kItemsA};
// The labels share IDC_STATIC, which CTestPage::Describe skips; the trackbar comes first, so its
// value precedes the check box's.
inline constexpr ZelDialogItem kItemsB[] = {
    {TRACKBAR_CLASS, 206, "", TBS_AUTOTICKS | WS_TABSTOP, 8, 20, 208, 15},
    {WC_STATIC, IDC_STATIC, "Compression:", SS_LEFT, 8, 8, 44, 8},
    {WC_STATIC, IDC_STATIC, "Best", SS_LEFT, 196, 39, 20, 8},
    {WC_STATIC, IDC_STATIC, "Worst", SS_LEFT, 8, 39, 22, 9},
    {WC_BUTTON, 205, "Interlaced", BS_AUTOCHECKBOX | WS_TABSTOP, 8, 51, 50, 12},
};
inline constexpr ZelDialogTemplate kTemplateB = {
    WS_CHILD | DS_SETFONT, 0, 0, 0, 224, 71, nullptr, "MS Sans Serif", 8, kItemsB};

// A property page as the system's pages work: a child dialog from its own
// template, dirty on any user change, the site told once.
class CTestPage : public IPropertyPage {
 public:
  using Interfaces = zel::InterfaceList<IPropertyPage>;

  // After a null site, changes still set dirty_ but nobody is told.
  HRESULT SetPageSite(IPropertyPageSite* site) override {
    Log(site ? "SetPageSite" : "SetPageSite(null)");
    site_ = ComPtr<IPropertyPageSite>(site);
    return S_OK;
  }
  HRESULT Activate(HWND parent, LPCRECT rect, BOOL modal) override {
    Log("Activate");
    window_ = CreateDialogIndirectParam(instance_, tmpl_, parent, &CTestPage::Proc,
                                        reinterpret_cast<LPARAM>(this));
    if (!window_) return E_FAIL;
    // The rectangle holds edges, MoveWindow wants a size: left 10, right 110 gives a width of 100.
    MoveWindow(window_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
               1);
    activeRect_ = *rect;
    modal_ = modal;
    return S_OK;
  }
  HRESULT Deactivate() override {
    Log("Deactivate");
    // Destroying the parent destroys this child too, so the handle may already be dead.
    if (IsWindow(window_)) DestroyWindow(window_);
    window_ = nullptr;
    return S_OK;
  }
  HRESULT GetPageInfo(PROPPAGEINFO* info) override {
    Log("GetPageInfo");
    if (failInfo_) return E_UNEXPECTED;
    // Allocated with CoTaskMemAlloc; by COM convention the caller frees it.
    info->pszTitle = Wide(title_);
    SIZE s = {tmpl_->cx, tmpl_->cy};
    ZelDialogUnitsToPixels(&s);
    info->size = s;
    info->pszDocString = nullptr;
    info->pszHelpFile = nullptr;
    info->dwHelpContext = 0;
    return S_OK;
  }
  // Only the count is kept; the objects are neither used nor held.
  HRESULT SetObjects(ULONG count, IUnknown** objects) override {
    Log("SetObjects " + std::to_string(count));
    objectCount_ = count;
    return S_OK;
  }
  HRESULT Show(UINT command) override {
    Log("Show " + std::to_string(command));
    ShowWindow(window_, static_cast<int>(command));
    return S_OK;
  }
  HRESULT Move(LPCRECT) override { return E_NOTIMPL; }
  // S_FALSE is also a success code, so callers must compare with S_OK rather than use SUCCEEDED.
  HRESULT IsPageDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Apply() override {
    Log("Apply");
    // Reads the live controls, so this belongs between Activate and Deactivate. Clearing dirty_
    // afterwards lets the next change notify the site again.
    applied_ = Describe();
    dirty_ = false;
    return S_OK;
  }
  // As the system's pages do: a request for the help context.
  HRESULT Help(LPCOLESTR) override {
    WinHelpA(window_, "test.hlp", HELP_CONTEXT, helpContext_);
    return S_OK;
  }
  HRESULT TranslateAccelerator(MSG* m) override {
    return IsDialogMessage(window_, m) ? S_OK : S_FALSE;
  }

  static OLECHAR* Wide(const std::string& s) {
    auto* w = static_cast<OLECHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
    // The bound includes the terminator: "Best" copies five units. Bytes are widened one by one,
    // without decoding.
    for (std::size_t i = 0; i <= s.size(); ++i) w[i] = static_cast<OLECHAR>(s.c_str()[i]);
    return w;
  }

  void Log(const std::string& what) {
    if (log_) log_->push_back(name_ + ": " + what);
  }

  // The values of the page's controls, as Apply found them.
  std::string Describe() const {
    std::string out;
    // Follows template order: page A with its box checked and 42 typed gives "300=1 301='42' ",
    // trailing space included.
    for (const ZelDialogItem& item : tmpl_->items) {
      HWND c = GetDlgItem(window_, item.id);
      if (!c || item.id == IDC_STATIC) continue;
      out += std::to_string(item.id) + "=";
      if (std::string(item.className) == TRACKBAR_CLASS)
        out += std::to_string(SendMessage(c, TBM_GETPOS, 0, 0));
      else if (std::string(item.className) == WC_EDIT)
        out += "'" + Text(c) + "'";
      else
        out += std::to_string(SendMessage(c, BM_GETCHECK, 0, 0));
      out += " ";
    }
    return out;
  }

  static INT_PTR Proc(HWND d, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtr(d, DWLP_USER, lParam);
      return 0;
    }
    auto* self = reinterpret_cast<CTestPage*>(GetWindowLongPtr(d, DWLP_USER));
    if (!self) return 0;
    if (message == WM_STYLECHANGING && wParam == static_cast<WPARAM>(GWL_EXSTYLE) &&
        self->controlParent_) {
      reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew |= WS_EX_CONTROLPARENT;
      return 1;
    }
    bool change =
        (message == WM_COMMAND && (HIWORD(wParam) == BN_CLICKED || HIWORD(wParam) == EN_CHANGE)) ||
        message == WM_HSCROLL;
    if (change && !self->dirty_) {
      // Set before the call, so a site that asks IsPageDirty from within OnStatusChange gets S_OK.
      // Further changes stay silent until Apply.
      self->dirty_ = true;
      if (self->site_) self->site_->OnStatusChange(PROPPAGESTATUS_DIRTY);
    }
    return change ? 1 : 0;
  }

  std::string name_;
  std::string title_;
  // Not owned: the template must outlive the page's use of it.
  const ZelDialogTemplate* tmpl_ = nullptr;
  // Not owned; null turns logging off. Pages may share one log, as each entry starts with name_.
  std::vector<std::string>* log_ = nullptr;
  HINSTANCE instance_ = nullptr;
  std::uint32_t helpContext_ = 0;
  // Adds WS_EX_CONTROLPARENT whenever the extended style changes, which lets Tab navigation in the
  // parent dialog reach the page's controls.
  bool controlParent_ = true;
  bool failInfo_ = false;
  // Deactivate does not reset this; only Apply does.
  bool dirty_ = false;
  ComPtr<IPropertyPageSite> site_;
  HWND window_ = nullptr;
  RECT activeRect_{};
  BOOL modal_ = 0;
  ULONG objectCount_ = 0;
  std::string applied_;
};

}  // namespace zel::test
