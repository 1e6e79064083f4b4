// The modal property frame: pages created by class identifier, their sites,
// activation one page at a time, Apply, and the choice of presenter.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <zelimgio/registry.h>

#include "platform/com_object.h"
#include "platform/dialog_internal.h"
#include "platform/entry.h"
#include "platform/plugin.h"
#include "platform/text.h"

namespace zel::ui {
namespace {

// Guards the presenter and the factory below. Users copy them under the lock and call them after
// releasing it, so a factory may itself change these settings.
std::mutex g_settingsLock;
std::shared_ptr<ZelFramePresenter> g_presenter;
ZelPageFactory g_pageFactory;

std::string Utf8(const OLECHAR* text) { return ToUtf8(Bounded(text, SIZE_MAX)); }

// Without a factory the frame creates pages as a host would, by class identifier.
HRESULT CreatePage(REFCLSID clsid, IPropertyPage** page) {
  ZelPageFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    factory = g_pageFactory;
  }
  if (factory) return factory(clsid, page);
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<IPropertyPage>(),
                          reinterpret_cast<void**>(page));
}

// The letter after the first single '&', in lower case, or 0 without one: "&Colour" gives 'c',
// "R&&D &Tools" gives 't', "A && B" gives 0. The loop stops one short of the end, so a trailing
// '&' marks nothing.
char MnemonicOf(const std::string& title) {
  for (std::size_t i = 0; i + 1 < title.size(); ++i) {
    if (title[i] != '&') continue;
    if (title[i + 1] == '&') {
      ++i;
      continue;
    }
    return static_cast<char>(std::tolower(static_cast<unsigned char>(title[i + 1])));
  }
  return 0;
}

class Frame;

// A page may keep its site longer than the frame lives. The site therefore has its own copy of the
// locale, and its plain pointer to the frame is tested before use.
class CPageSite : public IPropertyPageSite {
 public:
  using Interfaces = zel::InterfaceList<IPropertyPageSite>;
  HRESULT OnStatusChange(DWORD flags) override;
  HRESULT GetLocaleID(LCID* locale) override {
    if (!locale) return E_POINTER;
    *locale = locale_;
    return S_OK;
  }
  HRESULT GetPageContainer(IUnknown** container) override {
    if (container) *container = nullptr;
    return E_NOTIMPL;
  }
  // The site handles no keys; Frame::Filter offers each key to the page first and then to the
  // dialog navigation.
  HRESULT TranslateAccelerator(MSG*) override { return S_FALSE; }

  Frame* frame_ = nullptr;  // cleared when the frame closes
  LCID locale_ = 0;
};

// siteImpl is the object that site holds, under its concrete type, and is valid only as long as
// site is. The window is found by SelectPage on first activation and stays null if the page
// created none.
struct PageEntry {
  ComPtr<IPropertyPage> page;
  ComPtr<IPropertyPageSite> site;
  CPageSite* siteImpl = nullptr;
  std::string title;
  SIZE size{};
  bool activated = false;
  HWND window = nullptr;
};

// Frame geometry in pixels: the page area below the tab strip, the buttons below
// the pages, right-aligned, never closer to the border than kButtonMarginX.
constexpr int kMarginX = 11;        // 7 dialog units
constexpr int kButtonMarginX = 15;  // 10 dialog units
constexpr int kPageTop = 39;        // 24 dialog units: room for the tab strip
constexpr int kButtonWidth = 75;    // 50 dialog units
constexpr int kButtonHeight = 23;   // 14 dialog units
constexpr int kButtonGap = 6;
constexpr int kGapY = 11;

constexpr DWORD kButtonStyle = WS_TABSTOP;
constexpr ZelDialogItem kFrameItems[] = {
    {WC_BUTTON, IDOK, "OK", BS_DEFPUSHBUTTON | kButtonStyle | WS_GROUP, 0, 0, 50, 14},
    {WC_BUTTON, IDCANCEL, "Cancel", BS_PUSHBUTTON | kButtonStyle, 0, 0, 50, 14},
    {WC_BUTTON, ID_APPLY_NOW, "&Apply", BS_PUSHBUTTON | kButtonStyle | WS_DISABLED, 0, 0, 50, 14},
    {WC_BUTTON, IDHELP, "&Help", BS_PUSHBUTTON | kButtonStyle, 0, 0, 50, 14},
};
// Left to right on screen; Create places the buttons by their index here.
constexpr int kButtonIds[] = {IDOK, IDCANCEL, ID_APPLY_NOW, IDHELP};
constexpr int kButtons = static_cast<int>(std::size(kButtonIds));

constexpr const char* kNoHelp = "There is no help for this page.\n";

// The state of one modal run, which the presenter sees through ZelFrameView. Closing only sets
// flags: windows and pages stay usable until Teardown, so a button handler can close the frame
// while its own window is still in use.
class Frame final : public ZelFrameView {
 public:
  Frame(std::string caption, std::vector<PageEntry> pages)
      : caption_(std::move(caption)), pages_(std::move(pages)) {}

  std::string Caption() const override { return caption_; }
  int PageCount() const override { return static_cast<int>(pages_.size()); }
  std::string PageTitle(int index) const override {
    return index >= 0 && index < PageCount() ? pages_[static_cast<std::size_t>(index)].title
                                             : std::string();
  }
  int CurrentPage() const override { return current_; }
  HWND FrameWindow() const override { return window_; }
  HWND PageWindow() const override {
    if (current_ < 0) return nullptr;
    HWND h = pages_[static_cast<std::size_t>(current_)].window;
    // The page may have destroyed its window since it was activated, so the stored handle is
    // checked on each call.
    return IsWindow(h) ? h : nullptr;
  }
  bool Closed() const override { return closed_; }
  bool Accepted() const override { return accepted_; }
  bool Applied() const override { return applied_; }
  std::string HelpText() const override { return help_; }

  // The page's Help makes its request as for any host (a viewer the host set
  // hears it too); the frame then shows the text that the request names.
  void ShowHelp(bool show) override {
    help_.clear();
    if (!show || closed_ || current_ < 0) return;
    PageEntry& e = pages_[static_cast<std::size_t>(current_)];
    HWND page = PageWindow();
    e.page->Help(nullptr);
    ZelHelpRequest request{};
    const ZelResource* text = nullptr;
    // Only a HELP_CONTEXT request from this page's own window counts; one left over from another
    // page is passed over.
    if (page && ZelLastHelpRequest(&request) && request.window == page &&
        request.command == HELP_CONTEXT) {
      // The context number is looked up in the module that owns the page's window, since another
      // module may use the same number for other text.
      auto module = reinterpret_cast<HINSTANCE>(GetWindowLongPtr(page, GWLP_HINSTANCE));
      text = ZelFindResource(module, kHelpTextResource, static_cast<std::uint32_t>(request.data));
    }
    // The last byte of the resource is left off as its terminator, so a size of 1 or less means no
    // text.
    if (text && text->data && text->size > 1) {
      help_.assign(static_cast<const char*>(text->data), text->size - 1);
      if (help_.back() != '\n') help_ += '\n';
    } else {
      help_ = kNoHelp;
    }
  }

  HRESULT Create(HWND owner) {
    static constexpr ZelDialogTemplate kFrame = {WS_POPUP | WS_CAPTION | WS_SYSMENU |
                                                     DS_MODALFRAME | DS_SETFONT,
                                                 0,
                                                 0,
                                                 0,
                                                 0,
                                                 0,
                                                 nullptr,
                                                 "MS Sans Serif",
                                                 8,
                                                 kFrameItems};
    // The frame's address travels as the init parameter; DialogProc stores it at WM_INITDIALOG and
    // finds the frame through it afterwards.
    window_ = CreateDialogIndirectParam(nullptr, &kFrame, owner, &Frame::DialogProc,
                                        reinterpret_cast<LPARAM>(this));
    if (!window_) return E_OUTOFMEMORY;
    SetWindowText(window_, caption_.c_str());
    LONG pageW = 0, pageH = 0;
    // The page area takes the largest width and the largest height, so the frame keeps its size
    // when pages change.
    for (const PageEntry& e : pages_) {
      pageW = std::max(pageW, e.size.cx);
      pageH = std::max(pageH, e.size.cy);
    }
    pageArea_ = {kMarginX, kPageTop, kMarginX + pageW, kPageTop + pageH};
    int buttonsW = kButtons * kButtonWidth + (kButtons - 1) * kButtonGap;
    // Four buttons need 4 * 75 + 3 * 6 = 318 pixels, 348 with both margins. A page 200 wide needs
    // only 222, so the buttons decide the width.
    int width = std::max<int>(pageW + 2 * kMarginX, buttonsW + 2 * kButtonMarginX);
    int buttonTop = static_cast<int>(pageArea_.bottom) + kGapY;
    int height = buttonTop + kButtonHeight + kGapY;
    MoveWindow(window_, 0, 0, width, height, 0);
    for (int i = 0; i < kButtons; ++i) {
      // Counted from the right edge: at width 348 the first button starts at 348 - 15 - 300 - 18 =
      // 15 and the last at 348 - 15 - 75 = 258.
      int x =
          width - kButtonMarginX - (kButtons - i) * kButtonWidth - (kButtons - 1 - i) * kButtonGap;
      MoveWindow(GetDlgItem(window_, kButtonIds[i]), x, buttonTop, kButtonWidth, kButtonHeight, 0);
    }
    ShowWindow(window_, SW_SHOW);
    return S_OK;
  }

  // A page is activated when first selected and then only hidden and shown, so what was typed into
  // it survives a change of page.
  HRESULT SelectPage(int index) override {
    if (closed_ || index < 0 || index >= PageCount()) return E_INVALIDARG;
    if (index == current_) return S_OK;
    help_.clear();
    PageEntry& next = pages_[static_cast<std::size_t>(index)];
    if (!next.activated) {
      ZelWindow* frame = Lookup(window_);
      // Activate does not say which window it made, so the children are noted first and compared
      // afterwards.
      std::vector<ZelWindow*> before = frame->children;
      RECT rect = pageArea_;
      HRESULT hr = next.page->Activate(window_, &rect, 1);
      // Nothing has been switched yet: the earlier page stays current and visible.
      if (FAILED(hr)) return hr;
      // Set at once, so that Teardown deactivates the page even if a later step here fails.
      next.activated = true;
      // Activate runs the page's code, which may have destroyed the frame's window; the pointer
      // from before the call is not relied on.
      if (!(frame = Lookup(window_))) return E_UNEXPECTED;
      // The page's window is the child it created; it goes before the buttons
      // in tab order, as on a property sheet.
      for (ZelWindow* c : frame->children)
        if (std::find(before.begin(), before.end(), c) == before.end()) {
          next.window = c;
          break;
        }
      if (next.window) {
        auto& children = frame->children;
        // The new child was appended after the buttons. Moving it to the front turns OK, Cancel,
        // Apply, Help, page into page, OK, Cancel, Apply, Help.
        children.erase(std::remove(children.begin(), children.end(), next.window), children.end());
        children.insert(children.begin(), next.window);
        // Rewriting the extended style lets the page add WS_EX_CONTROLPARENT so
        // that the frame's navigation enters it.
        SetWindowLongPtr(next.window, GWL_EXSTYLE, GetWindowLongPtr(next.window, GWL_EXSTYLE));
      }
    }
    if (current_ >= 0) pages_[static_cast<std::size_t>(current_)].page->Show(SW_HIDE);
    current_ = index;
    next.page->Show(SW_SHOW);
    // Focus goes to the page's first tab stop. A page without one leaves the focus where it is,
    // and OK gets it only if no window has it.
    if (HWND first = next.window ? GetNextDlgTabItem(next.window, nullptr, 0) : nullptr) {
      if (ZelWindow* w = Lookup(first)) FocusForNavigation(w);
    } else if (!GetFocus()) {
      SetFocus(GetDlgItem(window_, IDOK));
    }
    return S_OK;
  }

  // Calls Apply on the activated pages only; one never shown has had no input. Their results are
  // not looked at: what decides the button is whether a page still reports itself dirty.
  void Apply() {
    applied_ = true;
    for (PageEntry& e : pages_)
      if (e.activated) e.page->Apply();
    bool dirty = false;
    // A second loop, because applying one page may change whether another is dirty.
    for (PageEntry& e : pages_)
      if (e.activated && e.page->IsPageDirty() == S_OK) dirty = true;
    HWND apply = GetDlgItem(window_, ID_APPLY_NOW);
    // Read before the button is disabled. A disabled button cannot act on keys, so the focus moves
    // to OK.
    bool hadFocus = GetFocus() == apply;
    EnableWindow(apply, dirty ? 1 : 0);
    if (hadFocus && !dirty) SetFocus(GetDlgItem(window_, IDOK));
  }

  void Close(bool accepted) {
    // The first close decides the result; later ones cannot turn an accepted frame into a
    // cancelled one or the reverse.
    if (closed_) return;
    closed_ = true;
    accepted_ = accepted;
  }

  // A page's report only turns the button on; Apply alone turns it off again, after asking the
  // pages.
  void PageChanged() {
    if (!closed_) EnableWindow(GetDlgItem(window_, ID_APPLY_NOW), 1);
  }

  // Keys for the frame itself come first: Alt with a page's mnemonic and
  // Ctrl+PageDown/PageUp/Tab change the page; then the page, then the frame's
  // dialog navigation.
  bool Filter(MSG& m) {
    if (closed_) return false;
    if (HelpKey(m)) return true;
    bool control = (KeyState() & kZelControl) != 0;
    bool shift = (KeyState() & kZelShift) != 0;
    // The whole key press is taken, but only the key down turns the page; otherwise the page would
    // receive the rest of a Tab it never saw begin.
    if (control && (m.wParam == VK_NEXT || m.wParam == VK_PRIOR || m.wParam == VK_TAB) &&
        (m.message == WM_KEYDOWN || m.message == WM_KEYUP || m.message == WM_CHAR)) {
      if (m.message == WM_KEYDOWN && PageCount() > 0) {
        bool back = m.wParam == VK_PRIOR || (m.wParam == VK_TAB && shift);
        int n = PageCount();
        // Adding n - 1 steps back without going negative: with 3 pages, back from page 0 gives (0
        // + 2) % 3 = 2, and forward from page 2 gives 0.
        SelectPage((current_ + (back ? n - 1 : 1)) % n);
      }
      return true;
    }
    if (m.message == WM_SYSCHAR) {
      char c = static_cast<char>(std::tolower(static_cast<int>(m.wParam & 0xFF)));
      for (int i = 0; i < PageCount(); ++i)
        if (c && MnemonicOf(pages_[static_cast<std::size_t>(i)].title) == c) {
          SelectPage(i);
          return true;
        }
    }
    if (current_ >= 0 &&
        pages_[static_cast<std::size_t>(current_)].page->TranslateAccelerator(&m) == S_OK)
      return true;
    return IsDialogMessage(window_, &m) != 0;
  }

  // Ends the pages' hold on the frame and destroys the windows.
  void Teardown() {
    for (PageEntry& e : pages_)
      if (e.activated) e.page->Deactivate();
    for (PageEntry& e : pages_) {
      e.page->SetPageSite(nullptr);
      // The page or other code may still hold the site; from here on its status changes reach
      // nobody.
      if (e.siteImpl) e.siteImpl->frame_ = nullptr;
    }
    if (IsWindow(window_)) DestroyWindow(window_);
    window_ = nullptr;
  }

  std::vector<PageEntry>& Pages() { return pages_; }

 private:
  // F1 shows the help; while it shows, the next key press (down, character and
  // up) only hides it.
  bool HelpKey(const MSG& m) {
    bool down = m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN;
    bool up = m.message == WM_KEYUP || m.message == WM_SYSKEYUP;
    // While the help is up every message is held back, but only a key down hides it.
    if (!help_.empty()) {
      if (down) {
        help_.clear();
        helpKey_ = m.wParam;
      }
      return true;
    }
    if (helpKey_ && !down) {  // the rest of the press that hid the help
      if (up && m.wParam == helpKey_) helpKey_ = 0;
      return true;
    }
    // Another key down ends the swallowing even if the release was never seen, so a lost key up
    // cannot block the keyboard.
    helpKey_ = 0;
    if (m.message == WM_KEYDOWN && m.wParam == VK_F1) {
      ShowHelp(true);
      return true;
    }
    return false;
  }


  static INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtr(dialog, DWLP_USER, lParam);
      return 0;
    }
    auto* frame = reinterpret_cast<Frame*>(GetWindowLongPtr(dialog, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG find no frame stored and get the default handling.
    if (!frame || message != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return 0;
    switch (LOWORD(wParam)) {
      case IDOK:
        // Applied before closing, while the pages are still active and hold their input.
        frame->Apply();
        frame->Close(true);
        return 1;
      case IDCANCEL: frame->Close(false); return 1;
      case ID_APPLY_NOW: frame->Apply(); return 1;
      case IDHELP: frame->ShowHelp(true); return 1;
    }
    return 0;
  }

  std::string caption_;
  std::vector<PageEntry> pages_;
  HWND window_ = nullptr;
  RECT pageArea_{};
  int current_ = -1;
  bool closed_ = false;
  bool accepted_ = false;
  bool applied_ = false;
  std::string help_;    // shown in place of the page while not empty
  WPARAM helpKey_ = 0;  // the key that hid the help, swallowed until released
};

HRESULT CPageSite::OnStatusChange(DWORD flags) {
  // Only the dirty flag has an effect. The body stands here because it needs the complete Frame.
  if (frame_ && (flags & PROPPAGESTATUS_DIRTY)) frame_->PageChanged();
  return S_OK;
}

// Stands in for the terminal presenter when its plug-in cannot be loaded.
class UnavailablePresenter final : public ZelFramePresenter {
 public:
  explicit UnavailablePresenter(HRESULT hr) : hr_(hr) {}
  // Reports why loading failed, and OleCreatePropertyFrame passes that code to its caller.
  HRESULT Present(ZelFrameView&) override { return hr_; }

 private:
  HRESULT hr_;
};

// A presenter that was set wins. Otherwise the terminal is used, but only if both input and output
// are terminals; a null result makes the frame fail.
std::shared_ptr<ZelFramePresenter> CurrentPresenter() {
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    if (g_presenter) return g_presenter;
  }
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) return ZelCreateTerminalPresenter();
  return nullptr;
}

// Restores the thread's input filter and the owner's state however the frame ends.
class ModalScope {
 public:
  // The filter holds a plain pointer to the frame, so this scope has to end before the frame does.
  ModalScope(HWND owner, Frame* frame) : owner_(owner) {
    previous_ = ZelSetInputFilter([frame](MSG& m) { return frame->Filter(m); });
    // Noted before the owner is disabled: an owner that was already disabled, by an outer modal
    // window for instance, must stay so afterwards.
    ownerWasDisabled_ = owner_ && IsWindow(owner_) && !IsWindowEnabled(owner_);
    if (owner_ && IsWindow(owner_)) EnableWindow(owner_, 0);
  }
  ~ModalScope() {
    ZelSetInputFilter(std::move(previous_));
    // The owner may have been destroyed while the frame ran, so it is checked again.
    if (owner_ && IsWindow(owner_) && !ownerWasDisabled_) EnableWindow(owner_, 1);
  }
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;

 private:
  HWND owner_;
  bool ownerWasDisabled_ = false;
  ZelInputFilter previous_;
};

}  // namespace
}  // namespace zel::ui

using namespace zel::ui;

ZEL_API HRESULT OleCreatePropertyFrame(HWND owner, UINT, UINT, LPCOLESTR caption, ULONG objectCount,
                                       IUnknown** objects, ULONG pageCount, const CLSID* pages,
                                       LCID locale, DWORD, void*) try {
  if ((objectCount && !objects) || (pageCount && !pages)) return E_POINTER;
  if (pageCount == 0) return E_INVALIDARG;
  if (owner && !IsWindow(owner)) return E_INVALIDARG;
  // Found before any page is created, so a process that cannot show the frame runs no page code.
  std::shared_ptr<ZelFramePresenter> presenter = CurrentPresenter();
  if (!presenter) return E_FAIL;

  std::vector<PageEntry> entries;
  try {
    entries.resize(pageCount);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // No page has its site yet, so a failure in this loop needs no Teardown; the smart pointers
  // release what was made.
  for (ULONG i = 0; i < pageCount; ++i) {
    PageEntry& e = entries[i];
    HRESULT hr = CreatePage(pages[i], e.page.put());
    if (FAILED(hr)) return hr;
    if (!e.page) return E_UNEXPECTED;
    hr = zel::MakeObject<CPageSite>(nullptr, IidOf<IPropertyPageSite>(), e.site.put_void());
    if (FAILED(hr)) return hr;
    e.siteImpl = static_cast<CPageSite*>(e.site.get());
    e.siteImpl->locale_ = locale;
  }

  Frame frame(Utf8(caption), std::move(entries));
  // Declared after the frame and before the modal scope. On leaving, the input filter and the
  // owner are restored first, then the pages and windows are torn down, then the frame ends.
  // Enabling the owner before the frame's window goes lets activation return to it.
  struct Cleanup {
    Frame& f;
    ~Cleanup() { f.Teardown(); }
  } cleanup{frame};

  // Pages refuse a null array even with no objects; give them an empty one.
  IUnknown* none[1] = {nullptr};
  IUnknown** pageObjects = objects ? objects : none;
  for (PageEntry& e : frame.Pages()) {
    // Set before the page learns of its site, since the page may report a status from within
    // SetPageSite.
    e.siteImpl->frame_ = &frame;
    HRESULT hr = e.page->SetPageSite(e.site.get());
    if (FAILED(hr)) return hr;
    hr = e.page->SetObjects(objectCount, pageObjects);
    if (FAILED(hr)) return hr;
    PROPPAGEINFO info{};
    info.cb = sizeof info;
    hr = e.page->GetPageInfo(&info);
    e.title = Utf8(info.pszTitle);
    e.size = info.size;
    // The strings belong to the caller and are freed before hr is tested, so a page that fails
    // halfway leaks none. Those it did not set are null from the initialisation, which
    // CoTaskMemFree accepts.
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);
    if (FAILED(hr)) return hr;
  }

  HRESULT hr = frame.Create(owner);
  if (FAILED(hr)) return hr;
  ModalScope modal(owner, &frame);
  hr = frame.SelectPage(0);
  if (SUCCEEDED(hr)) hr = presenter->Present(frame);
  // A presenter that returns without closing the frame, after an error for example, counts as a
  // cancel.
  if (!frame.Closed()) frame.Close(false);
  // Cancel is not a failure: it returns S_OK just as OK does, and other success codes become S_OK
  // too.
  return FAILED(hr) ? hr : S_OK;
} catch (...) {
  return zel::HResultOfCaught();
}

// Returns the previous factory so that the caller can put it back; an empty one restores creation
// by CoCreateInstance.
ZEL_EXPORT ZelPageFactory ZelSetPropertyPageFactory(ZelPageFactory factory) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  ZelPageFactory old = std::move(g_pageFactory);
  g_pageFactory = std::move(factory);
  return old;
}

// A running frame holds its own reference, so replacing the presenter affects only later frames.
// Null restores the choice of the terminal.
ZEL_EXPORT void ZelSetFramePresenter(std::shared_ptr<ZelFramePresenter> presenter) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_presenter = std::move(presenter);
}

ZEL_EXPORT std::shared_ptr<ZelFramePresenter> ZelCreateTerminalPresenter() {
  using NewPresenterFn = ZelFramePresenter* (*)();
  // Looked up once, on the first call, even with several threads; a failure is remembered as well
  // and not tried again.
  static const auto found = [] {
    void* entry = nullptr;
    HRESULT hr = zel::platform::FindPluginEntry(zel::platform::kTerminalPlugin,
                                                "ZelNewTerminalPresenter", &entry);
    return std::pair{hr, reinterpret_cast<NewPresenterFn>(entry)};
  }();
  if (FAILED(found.first)) return std::make_shared<UnavailablePresenter>(found.first);
  // Each call makes a new presenter, and the shared pointer takes ownership of it.
  ZelFramePresenter* presenter = found.second();
  if (!presenter) throw std::bad_alloc();
  return std::shared_ptr<ZelFramePresenter>(presenter);
}
