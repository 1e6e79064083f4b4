#include "pages/property_page.h"

#include <dlfcn.h>

#include <cstring>
#include <new>
#include <string>

namespace zel {

namespace {

constexpr std::size_t kMaxPath = 260;  // with the terminating zero
constexpr int kStringCapacity = 256;

// A copy of string `id` for the caller to free with CoTaskMemFree; null when
// the entry is missing or there is no memory. Page strings are ASCII, so each
// byte of the code page maps to one wide character.
LPOLESTR WideString(std::uint32_t id) {
  char text[kStringCapacity];
  int n = LoadStringA(PageModule(), id, text, sizeof text);
  if (n <= 0) return nullptr;
  auto* wide =
      static_cast<OLECHAR*>(CoTaskMemAlloc((static_cast<std::size_t>(n) + 1) * sizeof(OLECHAR)));
  if (!wide) return nullptr;
  for (int i = 0; i <= n; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  return wide;
}

bool IsKeyboardOrMouse(UINT message) {
  return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
         (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST);
}

}  // namespace

HINSTANCE PageModule() {
  // The module's instance is the base address of the file it was loaded
  // from, as the server's load step records it.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&PageModule), &info)) return nullptr;
  return static_cast<HINSTANCE>(info.dli_fbase);
}

void CPropertyPage::FinalRelease() {
  // A frame that let go of the page without Deactivate must not leave a
  // window that points at a destroyed page.
  if (window_ && IsWindow(window_)) {
    SetWindowLongPtr(window_, DWLP_USER, 0);
    DestroyWindow(window_);
  }
  window_ = nullptr;
}

const ZelDialogTemplate* CPropertyPage::Template() const {
  const ZelResource* res = ZelFindResource(PageModule(), kDialogResource, ids_.dialog);
  if (!res || !res->data || res->size != sizeof(ZelDialogTemplate)) return nullptr;
  return static_cast<const ZelDialogTemplate*>(res->data);
}

HRESULT CPropertyPage::SetPageSite(IPropertyPageSite* site) {
  if (!site) {
    site_.reset();
    return S_OK;
  }
  if (site_) return E_UNEXPECTED;
  site_ = ComPtr<IPropertyPageSite>(site);
  return S_OK;
}

HRESULT CPropertyPage::Activate(HWND parent, LPCRECT rect, BOOL) {
  if (!rect) return E_POINTER;
  if (window_ && IsWindow(window_)) DestroyWindow(window_);
  window_ = nullptr;
  // The window is not tested: a page without one answers E_UNEXPECTED to
  // Show and Move.
  if (const ZelDialogTemplate* t = Template())
    CreateDialogIndirectParam(PageModule(), t, parent, &CPropertyPage::DialogProc,
                              reinterpret_cast<LPARAM>(this));
  if (window_ && !IsWindow(window_)) window_ = nullptr;
  if (window_)
    MoveWindow(window_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
               1);
  size_ = {rect->right - rect->left, rect->bottom - rect->top};
  return S_OK;
}

HRESULT CPropertyPage::Deactivate() {
  if (window_ && IsWindow(window_)) DestroyWindow(window_);
  window_ = nullptr;
  return S_OK;
}

HRESULT CPropertyPage::GetPageInfo(PROPPAGEINFO* info) {
  if (!info) return E_POINTER;
  const ZelDialogTemplate* t = Template();
  if (!t) return E_UNEXPECTED;
  SIZE size = {t->cx, t->cy};
  ZelDialogUnitsToPixels(&size);
  size_ = size;
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = WideString(ids_.title);
  info->size = size;
  info->pszDocString = WideString(ids_.docString);
  info->pszHelpFile = WideString(ids_.helpFile);
  info->dwHelpContext = 0;
  return S_OK;
}

HRESULT CPropertyPage::SetObjects(ULONG count, IUnknown** objects) {
  if (!objects) return E_POINTER;
  objects_.clear();
  try {
    objects_.reserve(count);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  }
  for (ULONG i = 0; i < count; ++i) objects_.emplace_back(objects[i]);
  return S_OK;
}

HRESULT CPropertyPage::Show(UINT command) {
  if (!window_ || !IsWindow(window_)) return E_UNEXPECTED;
  ShowWindow(window_, static_cast<int>(command));
  return S_OK;
}

HRESULT CPropertyPage::Move(LPCRECT rect) {
  if (!window_ || !IsWindow(window_)) return E_UNEXPECTED;
  if (!rect) return E_POINTER;
  MoveWindow(window_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, 1);
  return S_OK;
}

HRESULT CPropertyPage::IsPageDirty() { return dirty_ ? S_OK : S_FALSE; }

HRESULT CPropertyPage::Apply() {
  // Without its controls the page has nothing to write; writing would put
  // the values of missing controls (zeros) into the exporters.
  if (!window_ || !IsWindow(window_)) return S_OK;
  WriteSettings();
  dirty_ = false;
  Refresh();
  return S_OK;
}

HRESULT CPropertyPage::Help(LPCOLESTR helpDirectory) {
  char file[kStringCapacity];
  if (LoadStringA(PageModule(), ids_.helpFile, file, sizeof file) <= 0) return S_OK;
  std::string path;
  if (helpDirectory) {
    for (const OLECHAR* c = helpDirectory; *c; ++c)
      path += *c < 0x100 ? static_cast<char>(*c) : '?';
    path += '\\';
  }
  path += file;
  // A path that does not fit the platform's limit is not opened.
  if (path.size() >= kMaxPath) return S_OK;
  WinHelpA(window_, path.c_str(), HELP_CONTEXT, ids_.dialog);
  return S_OK;
}

HRESULT CPropertyPage::TranslateAccelerator(MSG* message) {
  if (!message) return E_POINTER;
  if (!IsKeyboardOrMouse(message->message) || !window_ || !IsWindow(window_)) return S_FALSE;
  return IsDialogMessageA(window_, message) ? S_OK : S_FALSE;
}

void CPropertyPage::MarkDirty() {
  if (dirty_) return;
  dirty_ = true;
  if (site_) site_->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

INT_PTR CPropertyPage::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CPropertyPage*>(lParam);
    SetWindowLongPtr(dialog, DWLP_USER, lParam);
    self->window_ = dialog;
    self->InitDialog();
    return 0;  // the frame places the focus
  }
  auto* self = reinterpret_cast<CPropertyPage*>(GetWindowLongPtr(dialog, DWLP_USER));
  if (!self || self->window_ != dialog) return 0;
  switch (message) {
    case WM_COMMAND: return self->OnCommand(LOWORD(wParam), HIWORD(wParam)) ? 1 : 0;
    case WM_HSCROLL: return self->OnHScroll(LOWORD(wParam), HIWORD(wParam)) ? 1 : 0;
    case WM_STYLECHANGING:
      // Lets the frame's dialog navigation tab into the page.
      if (wParam == static_cast<WPARAM>(static_cast<LONG_PTR>(GWL_EXSTYLE)))
        reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew |= WS_EX_CONTROLPARENT;
      return 0;
    case WM_NCDESTROY:
      self->window_ = nullptr;  // destroyed by its parent
      return 0;
  }
  return 0;
}

int DepthOfPosition(LRESULT position) {
  if (position < 0 || position >= static_cast<LRESULT>(std::size(kDepthChoices))) return 0;
  return kDepthChoices[position].value;
}

int PositionOfDepth(int value) {
  for (std::size_t i = 0; i < std::size(kDepthChoices); ++i)
    if (kDepthChoices[i].value == value) return static_cast<int>(i);
  return 0;
}

void FillDepthList(HWND combo) {
  for (const DepthChoice& c : kDepthChoices)
    SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(c.text));
}

}  // namespace zel
