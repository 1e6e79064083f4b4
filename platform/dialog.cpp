// The dialog manager: window records, messages, dialogs from templates and
// focus. Keyboard navigation is in dialog_navigation.cpp.
#include "platform/dialog_internal.h"
#include "platform/entry.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

namespace zel::ui {
namespace {

// The window state of one thread. A window handle is the address of its record, and nearly all
// entry points turn it back into a window through `live`, so a handle made on another thread is
// unknown here.
struct ThreadWindows {
  // Owns the windows. The key is the same address as the owned pointer, so a stale handle can be
  // looked up without being dereferenced.
  std::unordered_map<ZelWindow*, std::unique_ptr<ZelWindow>> live;
  // Destroyed windows stay allocated until the outermost message returns, so a
  // handler that destroys a window never leaves a caller with freed memory.
  std::vector<std::unique_ptr<ZelWindow>> graveyard;
  // Number of sends and scopes now in progress on this thread; the graveyard is emptied only at
  // zero.
  int depth = 0;
  // Not owned. GetFocus resets it when the window it names is no longer live.
  ZelWindow* focus = nullptr;
  unsigned keyState = 0;  // kZelShift, kZelControl, kZelAlt held by user input
};

ThreadWindows& Windows() {
  thread_local ThreadWindows windows;
  return windows;
}

// Does nothing while any message is in progress, so nested entry points may call it freely. Do not
// use a window pointer after it without a fresh Lookup.
void CollectGarbage() {
  ThreadWindows& t = Windows();
  if (t.depth == 0) t.graveyard.clear();
}

// Rounds to nearest, with halves away from zero: 5 * 3 / 2 is 7.5 and gives 8, and -5 gives -8.
// The product is formed in 64 bits so it cannot overflow; `div` must be positive.
int MulDivRound(int value, int mul, int div) {
  long long p = static_cast<long long>(value) * mul;
  return static_cast<int>(p >= 0 ? (p + div / 2) / div : -((-p + div / 2) / div));
}

// Maps a control class name to its kind and procedure. The outputs are written only when it
// returns true.
bool ClassOf(const char* name, DWORD style, ZelWindowKind* kind, ZelWndProc* proc) {
  if (!name) return false;
  if (EqualNoCase(name, WC_STATIC)) {
    *kind = ZelWindowKind::kStatic;
    *proc = StaticProc;
  } else if (EqualNoCase(name, WC_BUTTON)) {
    *kind = ZelWindowKind::kButton;
    *proc = ButtonProc;
  } else if (EqualNoCase(name, WC_COMBOBOX)) {
    // Only the drop-down list form is offered.
    if ((style & 0x3) != CBS_DROPDOWNLIST) return false;
    *kind = ZelWindowKind::kCombo;
    *proc = ComboProc;
  } else if (EqualNoCase(name, WC_EDIT)) {
    *kind = ZelWindowKind::kEdit;
    *proc = EditProc;
  } else if (EqualNoCase(name, TRACKBAR_CLASS)) {
    *kind = ZelWindowKind::kTrackbar;
    *proc = TrackbarProc;
  } else {
    return false;
  }
  return true;
}

}  // namespace

LRESULT DefaultProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETTEXT: w->text = lParam ? reinterpret_cast<const char*>(lParam) : ""; return 1;
    case WM_GETTEXT: {
      // `wParam` is the buffer size including the terminator; zero must leave here because `wParam
      // - 1` would wrap to a huge count.
      if (wParam == 0 || !lParam) return 0;
      // Text that is too long is cut: "Hello" with a size of 4 copies "Hel", adds the terminator
      // and returns 3.
      std::size_t n = std::min<std::size_t>(w->text.size(), wParam - 1);
      std::memcpy(reinterpret_cast<char*>(lParam), w->text.data(), n);
      reinterpret_cast<char*>(lParam)[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
  }
  return 0;
}

// Tests all direct children before going deeper, so a direct child wins over a nested control with
// the same id. The window itself is not tested.
ZelWindow* FindDescendant(ZelWindow* w, int id) {
  for (ZelWindow* c : w->children) {
    if (c->id == id) return c;
  }
  for (ZelWindow* c : w->children) {
    if (ZelWindow* d = FindDescendant(c, id)) return d;
  }
  return nullptr;
}

// A window does not count as its own descendant, which is why callers compare for equality
// separately.
bool IsDescendant(ZelWindow* w, ZelWindow* ancestor) {
  for (ZelWindow* p = w ? w->parent : nullptr; p; p = p->parent)
    if (p == ancestor) return true;
  return false;
}

namespace {

// Handles what the dialog's own procedure left unhandled; messages not listed here go on to
// DefaultProc for the text handling.
LRESULT DialogDefault(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case DM_GETDEFID: return MAKELONG(static_cast<WORD>(w->defId), DC_HASDEFID);
    case DM_SETDEFID: w->defId = static_cast<int>(wParam); return 1;
    case WM_NEXTDLGCTL: {
      ZelWindow* root = NavigationRoot(w);
      // A nonzero `lParam` means that `wParam` is the window to focus. Otherwise the target is the
      // tab stop next to the current focus, and a nonzero `wParam` asks for the previous one.
      ZelWindow* target = lParam ? Lookup(reinterpret_cast<HWND>(wParam))
                                 : Lookup(GetNextDlgTabItem(root, Windows().focus, wParam != 0));
      if (target) FocusForNavigation(target);
      return 0;
    }
    // Closing is turned into a press of Cancel, sent even when no such control exists (`lParam` is
    // then null). Nothing is destroyed here; that is left to the handler of the command.
    case WM_CLOSE: {
      ZelWindow* cancel = FindDescendant(w, IDCANCEL);
      Send(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case WM_SETFOCUS: return 0;
  }
  return DefaultProc(w, message, wParam, lParam);
}

// Offers each message to the dialog procedure first and falls back to DialogDefault when that
// returns zero.
LRESULT DialogProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
  if (w->dlgProc) {
    // Cleared first, so a handler that sets no DWLP_MSGRESULT answers zero and not the result of
    // an earlier message.
    w->msgResult = 0;
    INT_PTR handled = w->dlgProc(w, message, wParam, lParam);
    // For WM_INITDIALOG the return value is itself the answer, whether to set the default focus.
    // For other messages it only says "handled", and the result is in msgResult.
    if (handled) return message == WM_INITDIALOG ? handled : w->msgResult;
    // The procedure may have destroyed the dialog; its memory is still there, but default handling
    // must not act on it.
    if (!Lookup(w)) return 0;
  }
  return DialogDefault(w, message, wParam, lParam);
}

// The `live` table owns the new window, while the parent's child list holds a plain pointer.
// Children are appended, so their order is the order of creation.
ZelWindow* NewWindow(ZelWindowKind kind, ZelWndProc proc, ZelWindow* parent) {
  auto owned = std::unique_ptr<ZelWindow>(new (std::nothrow) ZelWindow{});
  if (!owned) return nullptr;
  ZelWindow* w = owned.get();
  w->kind = kind;
  w->proc = proc;
  w->parent = parent;
  Windows().live.emplace(w, std::move(owned));
  if (parent) parent->children.push_back(w);
  return w;
}

// Takes the window out of its parent and out of `live`. From then on Lookup fails for it, though
// the record stays readable in the graveyard.
void Unlink(ZelWindow* w) {
  if (w->parent) {
    auto& siblings = w->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), w), siblings.end());
  }
  ThreadWindows& t = Windows();
  auto it = t.live.find(w);
  if (it != t.live.end()) {
    t.graveyard.push_back(std::move(it->second));
    t.live.erase(it);
  }
}

// WM_DESTROY reaches a parent before its children, and WM_NCDESTROY after they are gone. Only
// Unlink ends the window's life as a handle, so handlers of both messages can still use it.
void DestroyTree(ZelWindow* w) {
  w->destroying = true;
  Send(w, WM_DESTROY);
  // A copy, because each child removes itself from `w->children` in Unlink.
  std::vector<ZelWindow*> children = w->children;
  // A handler may already have destroyed this child, or be in the middle of doing so; Lookup comes
  // first so that only a live record is read.
  for (ZelWindow* c : children)
    if (Lookup(c) && !c->destroying) DestroyTree(c);
  Send(w, WM_NCDESTROY);
  Unlink(w);
}

}  // namespace

// Returns null for null, destroyed and unknown handles. Call it again after any send before going
// on with a window, since handlers may destroy it.
ZelWindow* Lookup(HWND h) {
  if (!h) return nullptr;
  ThreadWindows& t = Windows();
  auto it = t.live.find(h);
  return it == t.live.end() ? nullptr : it->second.get();
}

// Calls the window procedure directly and frees nothing afterwards, because internal callers may
// still hold window pointers. Entry points that send from outside follow it with CollectGarbage.
LRESULT Send(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!w) return 0;
  ThreadWindows& t = Windows();
  ++t.depth;
  LRESULT r = w->proc(w, message, wParam, lParam);
  --t.depth;
  return r;
}

// Tells the parent through WM_COMMAND, with the id in the low word and the code in the high word:
// id 5 with code 2 gives 0x00020005. A control without a parent notifies nobody.
void Notify(ZelWindow* control, WORD code) {
  if (!control->parent) return;
  Send(control->parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control->id), code),
       reinterpret_cast<LPARAM>(control));
}

void NotifyScroll(ZelWindow* trackbar, WORD code, int position) {
  if (!trackbar->parent) return;
  UINT message = (trackbar->style & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
  // Only the two thumb codes carry a position, and just its low 16 bits; a receiver that needs the
  // full value has to ask the trackbar.
  WORD high = (code == TB_THUMBPOSITION || code == TB_THUMBTRACK) ? static_cast<WORD>(position) : 0;
  Send(trackbar->parent, message, MAKEWPARAM(code, high), reinterpret_cast<LPARAM>(trackbar));
}

// One hidden ancestor hides the whole subtree, whatever the window's own style says.
bool IsEffectivelyVisible(ZelWindow* w) {
  for (; w; w = w->parent)
    if (!(w->style & WS_VISIBLE)) return false;
  return true;
}

// Follows the parents in the same way: a disabled dialog disables its controls without changing
// their styles.
bool IsEffectivelyEnabled(ZelWindow* w) {
  for (; w; w = w->parent)
    if (w->style & WS_DISABLED) return false;
  return true;
}

// Each rectangle is relative to its parent, so all ancestors' origins are added: left 10 in a page
// at 5 in a dialog at 100 gives 115.
RECT AbsoluteRect(ZelWindow* w) {
  RECT r = w->rect;
  for (ZelWindow* p = w->parent; p; p = p->parent) {
    r.left += p->rect.left;
    r.right += p->rect.left;
    r.top += p->rect.top;
    r.bottom += p->rect.top;
  }
  return r;
}

// Hands out a reference so that input code can change the thread's modifier flags, which
// GetKeyState reports.
unsigned& KeyState() { return Windows().keyState; }

// Keeps windows destroyed during its lifetime allocated, for code that sends several messages and
// holds pointers between them. Scopes nest; the outermost one frees.
MessageScope::MessageScope() { ++Windows().depth; }
MessageScope::~MessageScope() {
  --Windows().depth;
  CollectGarbage();
}

}  // namespace zel::ui

using namespace zel::ui;

// Checks the template, builds the dialog and its controls while hidden, then sends WM_INITDIALOG,
// shows the dialog and sets the focus. It returns null when the dialog did not survive its own
// handlers.
ZEL_API HWND CreateDialogIndirectParam(HINSTANCE instance, const ZelDialogTemplate* dialog,
                                       HWND parent, DLGPROC proc, LPARAM init) try {
  if (!dialog) return nullptr;
  ZelWindow* parentWindow = Lookup(parent);
  // A parent that is given must be live, even for a popup that will not be attached to it.
  if (parent && !parentWindow) return nullptr;
  // All classes are checked before anything is created, so an unknown one fails without any window
  // having existed or any message having been sent.
  for (const ZelDialogItem& item : dialog->items) {
    ZelWindowKind kind;
    ZelWndProc itemProc;
    if (!ClassOf(item.className, item.style, &kind, &itemProc)) return nullptr;
  }
  // Top-level dialogs (popups) have no parent in the tree; an owner is ignored.
  ZelWindow* w = NewWindow(ZelWindowKind::kDialog, DialogProc,
                           (dialog->style & WS_CHILD) ? parentWindow : nullptr);
  if (!w) return nullptr;
  // Visibility is held back so that ShowWindow below sees a change and sends WM_SHOWWINDOW after
  // initialization.
  w->style = dialog->style & ~WS_VISIBLE;
  w->exStyle = dialog->exStyle | ((dialog->style & DS_CONTROL) ? WS_EX_CONTROLPARENT : 0);
  w->text = dialog->caption ? dialog->caption : "";
  w->dlgProc = proc;
  w->instance = instance;
  // Edges are converted rather than sizes, so two items that touch in the template still share an
  // edge after rounding.
  RECT r = {dialog->x, dialog->y, dialog->x + dialog->cx, dialog->y + dialog->cy};
  MapDialogRect(w, &r);
  w->rect = r;

  for (const ZelDialogItem& item : dialog->items) {
    ZelWindowKind kind;
    ZelWndProc itemProc;
    // The result needs no test, because the loop above has accepted each of these classes.
    ClassOf(item.className, item.style, &kind, &itemProc);
    ZelWindow* c = NewWindow(kind, itemProc, w);
    if (!c) {
      // Also takes down the controls made so far, since they are already children of the dialog.
      DestroyTree(w);
      CollectGarbage();
      return nullptr;
    }
    c->id = item.id;
    c->instance = instance;
    // Controls are made visible whatever the template says; they still do not count as visible
    // until the dialog is shown.
    c->style = item.style | WS_CHILD | WS_VISIBLE;
    c->exStyle = item.exStyle;
    c->text = item.text ? item.text : "";
    RECT cr = {item.x, item.y, item.x + item.cx, item.y + item.cy};
    MapDialogRect(w, &cr);
    c->rect = cr;
    if (kind == ZelWindowKind::kCombo) {
      // The template's height is that of the dropped list; the box itself is one
      // line high.
      c->listHeight = cr.bottom - cr.top;
      // A template height that maps to 80 pixels gives a box of 21 and a list of 80; one that maps
      // to 15 keeps the box at 15.
      c->rect.bottom = c->rect.top + std::min<LONG>(21, c->listHeight);
    } else if (kind == ZelWindowKind::kButton && ButtonType(c) == BS_DEFPUSHBUTTON) {
      // With several default push buttons in the template, the last one sets the id.
      w->defId = item.id;
    }
  }

  HWND h = w;
  HWND first = GetNextDlgTabItem(h, nullptr, 0);
  // The handler gets the first tab stop in `wParam`. Returning nonzero accepts it as the focus;
  // zero leaves the focus as the handler set it.
  INT_PTR setFocus = Send(w, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), init);
  if (!Lookup(h)) {
    CollectGarbage();
    return nullptr;
  }
  if (dialog->style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
  // `first` is looked up again, since the handlers for initialization and showing may have
  // destroyed it.
  if (setFocus && first && Lookup(first)) SetFocus(first);
  CollectGarbage();
  return Lookup(h) ? h : nullptr;
} catch (...) {
  return nullptr;
}

// The checked way in: resolves the handle, sends, then frees destroyed windows if no outer message
// is running. An unknown window answers 0, which callers cannot tell from a real zero result.
ZEL_API LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) try {
  LRESULT r = Send(Lookup(window), message, wParam, lParam);
  CollectGarbage();
  return r;
} catch (...) {
  return 0;
}

ZEL_API LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam,
                                   LPARAM lParam) try {
  return SendMessage(GetDlgItem(dialog, id), message, wParam, lParam);
} catch (...) {
  return 0;
}

ZEL_API BOOL IsWindow(HWND window) { return Lookup(window) != nullptr; }

// Searches direct children only, unlike FindDescendant, so controls inside a nested dialog need
// that dialog's handle. With duplicate ids the first child wins.
ZEL_API HWND GetDlgItem(HWND dialog, int id) try {
  ZelWindow* w = Lookup(dialog);
  if (!w) return nullptr;
  for (ZelWindow* c : w->children)
    if (c->id == id) return c;
  return nullptr;
} catch (...) {
  return nullptr;
}

ZEL_API int GetDlgCtrlID(HWND window) try {
  ZelWindow* w = Lookup(window);
  return w ? w->id : 0;
} catch (...) {
  return 0;
}

ZEL_API HWND GetParent(HWND window) try {
  ZelWindow* w = Lookup(window);
  return w ? w->parent : nullptr;
} catch (...) {
  return nullptr;
}

// Moves a window in the tree, or makes it top-level when `parent` is null. Rectangle and styles
// stay as they are and no message is sent, so its place on screen follows the new parent's origin.
ZEL_API HWND SetParent(HWND window, HWND parent) try {
  ZelWindow* w = Lookup(window);
  ZelWindow* p = Lookup(parent);
  if (!w || (parent && !p)) return nullptr;
  // The walk starts at the new parent itself, so making a window its own parent is refused too.
  for (ZelWindow* a = p; a; a = a->parent)
    if (a == w) return nullptr;  // a window cannot become its own descendant
  ZelWindow* old = w->parent;
  if (old) {
    auto& siblings = old->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), w), siblings.end());
  }
  w->parent = p;
  // Goes to the end of the child list, even when the parent is the same as before.
  if (p) p->children.push_back(w);
  // The platform answers the desktop for a top-level window; here that is null.
  return old;
} catch (...) {
  return nullptr;
}

ZEL_API BOOL SetWindowText(HWND window, const char* text) try {
  ZelWindow* w = Lookup(window);
  if (!w) return 0;
  LRESULT r = SendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : ""));
  // CB_ERR is nonzero and would otherwise pass for success, so it is turned into failure by name.
  return r == CB_ERR ? 0 : (r ? 1 : 0);
} catch (...) {
  return 0;
}

ZEL_API int GetWindowText(HWND window, char* text, int capacity) try {
  if (!text || capacity <= 0) return 0;
  // Set before the lookup, so the caller has a valid empty string even when the window is unknown
  // or its procedure writes nothing.
  text[0] = '\0';
  if (!Lookup(window)) return 0;
  return static_cast<int>(SendMessage(window, WM_GETTEXT, static_cast<WPARAM>(capacity),
                                      reinterpret_cast<LPARAM>(text)));
} catch (...) {
  return 0;
}

ZEL_API int GetWindowTextLength(HWND window) try {
  return static_cast<int>(SendMessage(window, WM_GETTEXTLENGTH, 0, 0));
} catch (...) {
  return 0;
}

ZEL_API BOOL SetDlgItemText(HWND dialog, int id, const char* text) try {
  return SetWindowText(GetDlgItem(dialog, id), text);
} catch (...) {
  return 0;
}

ZEL_API UINT GetDlgItemText(HWND dialog, int id, char* text, int capacity) try {
  return static_cast<UINT>(GetWindowText(GetDlgItem(dialog, id), text, capacity));
} catch (...) {
  return 0;
}

ZEL_API BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) try {
  // The same bits give different text: 0xFFFFFFFF becomes "-1" when signed and "4294967295" when
  // not.
  std::string text =
      isSigned ? std::to_string(static_cast<std::int32_t>(value)) : std::to_string(value);
  return SetDlgItemText(dialog, id, text.c_str());
} catch (...) {
  return 0;
}

// Accepts spaces, an optional minus sign when signed, digits and trailing spaces. A return of 0
// may be a value or a failure; only `translated` tells them apart.
ZEL_API UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) try {
  if (translated) *translated = 0;
  ZelWindow* w = Lookup(GetDlgItem(dialog, id));
  if (!w) return 0;
  char buffer[64];
  GetWindowText(w, buffer, sizeof buffer);
  const char* p = buffer;
  while (*p == ' ') ++p;
  bool negative = false;
  // When unsigned, a minus sign is left in place and fails the digit test below.
  if (isSigned && *p == '-') {
    negative = true;
    ++p;
  }
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  unsigned long long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    // Tested after each digit, so `v` never grows past what 64 bits hold, however many digits
    // follow.
    if (v > 0xFFFFFFFFull) return 0;
  }
  while (*p == ' ') ++p;
  // Anything left over makes the whole text fail: "12 " gives 12, but "12a" gives 0 with
  // `translated` unset.
  if (*p) return 0;
  // The negative range reaches one further, so -2147483648 is accepted while 2147483648 is not.
  if (isSigned && v > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return 0;
  if (translated) *translated = 1;
  // Negated in 64 bits, where even the lowest value fits, then returned as its 32-bit pattern: -5
  // comes back as 4294967291.
  return negative ? static_cast<UINT>(-static_cast<long long>(v)) : static_cast<UINT>(v);
} catch (...) {
  return 0;
}

// Returns 1 once the control is found, whatever the control made of the message.
ZEL_API BOOL CheckDlgButton(HWND dialog, int id, UINT check) try {
  HWND b = GetDlgItem(dialog, id);
  if (!b) return 0;
  SendMessage(b, BM_SETCHECK, check, 0);
  return 1;
} catch (...) {
  return 0;
}

ZEL_API UINT IsDlgButtonChecked(HWND dialog, int id) try {
  return static_cast<UINT>(SendDlgItemMessage(dialog, id, BM_GETCHECK, 0, 0));
} catch (...) {
  return 0;
}

// Both ends of the range count: with 10 to 12 and `check` 11, the buttons 10 and 12 are cleared
// and 11 is set. A `check` outside the range clears them all.
ZEL_API BOOL CheckRadioButton(HWND dialog, int first, int last, int check) try {
  ZelWindow* w = Lookup(dialog);
  if (!w) return 0;
  std::vector<ZelWindow*> children = w->children;
  for (ZelWindow* c : children)
    if (c->id >= first && c->id <= last && Lookup(c))
      SendMessage(c, BM_SETCHECK, c->id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  return 1;
} catch (...) {
  return 0;
}

// Returns whether the window was disabled before, not whether the call worked. WM_ENABLE is sent
// only when the state changes.
ZEL_API BOOL EnableWindow(HWND window, BOOL enable) try {
  ZelWindow* w = Lookup(window);
  if (!w) return 0;
  BOOL wasDisabled = (w->style & WS_DISABLED) ? 1 : 0;
  if (enable && wasDisabled) {
    w->style &= ~WS_DISABLED;
    SendMessage(window, WM_ENABLE, 1, 0);
  } else if (!enable && !wasDisabled) {
    ZelWindow* focus = Windows().focus;
    // The focus leaves while the window is still enabled, so a disabled window or a control inside
    // it does not keep it.
    if (focus && (focus == w || IsDescendant(focus, w))) SetFocus(nullptr);
    // Handlers of the focus change may have destroyed the window, so the pointer is fetched again
    // before the style is written.
    if (!(w = Lookup(window))) return wasDisabled;
    w->style |= WS_DISABLED;
    SendMessage(window, WM_ENABLE, 0, 0);
  }
  return wasDisabled;
} catch (...) {
  return 0;
}

// Looks at the window's own style only; a control in a disabled dialog still reports enabled here,
// though SetFocus refuses it.
ZEL_API BOOL IsWindowEnabled(HWND window) try {
  ZelWindow* w = Lookup(window);
  return w && !(w->style & WS_DISABLED);
} catch (...) {
  return 0;
}

// Any command other than SW_HIDE shows the window. The old state is returned, taken from the
// window's own style and not from its ancestors.
ZEL_API BOOL ShowWindow(HWND window, int command) try {
  ZelWindow* w = Lookup(window);
  if (!w) return 0;
  BOOL wasVisible = (w->style & WS_VISIBLE) ? 1 : 0;
  bool show = command != SW_HIDE;
  // Without a change there is no WM_SHOWWINDOW and the focus is left alone.
  if (show == static_cast<bool>(wasVisible)) return wasVisible;
  if (!show) {
    ZelWindow* focus = Windows().focus;
    if (focus && (focus == w || IsDescendant(focus, w))) SetFocus(nullptr);
    if (!(w = Lookup(window))) return wasVisible;
    w->style &= ~WS_VISIBLE;
  } else {
    w->style |= WS_VISIBLE;
  }
  SendMessage(window, WM_SHOWWINDOW, show ? 1 : 0, 0);
  return wasVisible;
} catch (...) {
  return 0;
}

// Takes the ancestors into account, so it can answer false right after ShowWindow has shown a
// control in a hidden dialog.
ZEL_API BOOL IsWindowVisible(HWND window) try {
  ZelWindow* w = Lookup(window);
  return w && IsEffectivelyVisible(w);
} catch (...) {
  return 0;
}

ZEL_API BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) try {
  ZelWindow* w = Lookup(window);
  if (!w) return 0;
  // Negative sizes become zero, so right and bottom never lie before left and top.
  w->rect = {x, y, x + std::max(width, 0), y + std::max(height, 0)};
  // Coordinates are cut to 16 bits, so -5 travels as 0xFFFB and must be read back as a signed
  // value. Both messages go out even when nothing moved.
  SendMessage(window, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)));
  SendMessage(
      window, WM_SIZE, 0,
      MAKELPARAM(static_cast<WORD>(std::max(width, 0)), static_cast<WORD>(std::max(height, 0))));
  return 1;
} catch (...) {
  return 0;
}

ZEL_API BOOL ZelGetWindowRectInParent(HWND window, RECT* rect) try {
  ZelWindow* w = Lookup(window);
  if (!w || !rect) return 0;
  *rect = w->rect;
  return 1;
} catch (...) {
  return 0;
}

ZEL_API BOOL GetClientRect(HWND window, RECT* rect) try {
  ZelWindow* w = Lookup(window);
  // The client area is the whole rectangle moved to the origin; no room is taken off for borders
  // or a caption.
  if (!w || !rect) return 0;
  *rect = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  return 1;
} catch (...) {
  return 0;
}

ZEL_API BOOL DestroyWindow(HWND window) try {
  ZelWindow* w = Lookup(window);
  // A handler that destroys its window again during destruction gets 0 and does not start a second
  // pass.
  if (!w || w->destroying) return 0;
  ZelWindow* focus = Windows().focus;
  // Done before the teardown, so the control losing the focus gets WM_KILLFOCUS while its window
  // is still whole.
  if (focus && (focus == w || IsDescendant(focus, w))) SetFocus(nullptr);
  if (!(w = Lookup(window)) || w->destroying) return 0;
  // Held across the whole tree, so no record is freed until the last window in it has been
  // unlinked.
  ++Windows().depth;
  DestroyTree(w);
  --Windows().depth;
  CollectGarbage();
  return 1;
} catch (...) {
  return 0;
}

ZEL_API LONG_PTR GetWindowLongPtr(HWND window, int index) try {
  ZelWindow* w = Lookup(window);
  if (!w) return 0;
  switch (index) {
    case GWLP_ID: return w->id;
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_USERDATA: return w->userData;
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
  }
  // These indexes have a meaning for dialogs only; for a control they answer 0, like an unknown
  // index.
  if (w->kind == ZelWindowKind::kDialog) {
    switch (index) {
      case DWLP_MSGRESULT: return w->msgResult;
      case DWLP_DLGPROC: return reinterpret_cast<LONG_PTR>(w->dlgProc);
      case DWLP_USER: return w->dlgUser;
    }
  }
  return 0;
} catch (...) {
  return 0;
}

// Returns the old value, so 0 can mean either a failure or a previous value of zero. The instance
// can be read through GetWindowLongPtr but not set here.
ZEL_API LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value) try {
  ZelWindow* w = Lookup(window);
  if (!w) return 0;
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_ID:
      old = w->id;
      w->id = static_cast<int>(value);
      return old;
    case GWL_STYLE:
    case GWL_EXSTYLE: {
      DWORD& field = index == GWL_STYLE ? w->style : w->exStyle;
      STYLESTRUCT change = {field, static_cast<DWORD>(value)};
      old = static_cast<LONG_PTR>(field);
      // The handler may edit `change.styleNew`, and the edited value is what gets stored. Changing
      // WS_VISIBLE or WS_DISABLED this way does not move the focus or send the messages of
      // ShowWindow and EnableWindow.
      SendMessage(window, WM_STYLECHANGING, static_cast<WPARAM>(index),
                  reinterpret_cast<LPARAM>(&change));
      if (!(w = Lookup(window))) return old;
      (index == GWL_STYLE ? w->style : w->exStyle) = change.styleNew;
      SendMessage(window, WM_STYLECHANGED, static_cast<WPARAM>(index),
                  reinterpret_cast<LPARAM>(&change));
      return old;
    }
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
  }
  if (w->kind == ZelWindowKind::kDialog) {
    switch (index) {
      // How a dialog procedure gives a message its result: it sets this, then returns nonzero, and
      // DialogProc passes the value on.
      case DWLP_MSGRESULT:
        old = w->msgResult;
        w->msgResult = value;
        return old;
      case DWLP_DLGPROC:
        old = reinterpret_cast<LONG_PTR>(w->dlgProc);
        w->dlgProc = reinterpret_cast<DLGPROC>(value);
        return old;
      case DWLP_USER:
        old = w->dlgUser;
        w->dlgUser = value;
        return old;
    }
  }
  return 0;
} catch (...) {
  return 0;
}

// A null window clears the focus. The old focus is returned, so null can also mean that there was
// none or that the target was refused.
ZEL_API HWND SetFocus(HWND window) try {
  ThreadWindows& t = Windows();
  ZelWindow* w = Lookup(window);
  // Disabled windows, and those inside a disabled ancestor, are refused; visibility is not
  // checked.
  if (window && (!w || !IsEffectivelyEnabled(w))) return nullptr;
  ZelWindow* old = t.focus;
  if (old == w) return old;
  // Keeps the old and new windows allocated across both messages, even if a handler destroys one
  // of them.
  ++t.depth;
  if (old && Lookup(old)) Send(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(w), 0);
  // The old window's handler may have destroyed the target; the recorded focus is then left
  // unchanged.
  if (window && !(w = Lookup(window))) {
    --t.depth;
    CollectGarbage();
    return old;
  }
  t.focus = w;
  // Every dialog around the control remembers it, not just the nearest. Clearing the focus leaves
  // these records as they were.
  for (ZelWindow* p = w ? w->parent : nullptr; p; p = p->parent)
    if (p->kind == ZelWindowKind::kDialog) p->lastFocus = w;
  if (w) Send(w, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  --t.depth;
  CollectGarbage();
  return old;
} catch (...) {
  return nullptr;
}

ZEL_API HWND GetFocus() try {
  ThreadWindows& t = Windows();
  // Forgets a destroyed window here, so callers get null instead of a stale handle.
  if (t.focus && !Lookup(t.focus)) t.focus = nullptr;
  return t.focus;
} catch (...) {
  return nullptr;
}

ZEL_API std::int16_t GetKeyState(int virtualKey) try {
  unsigned state = Windows().keyState;
  bool down = (virtualKey == static_cast<int>(VK_SHIFT) && (state & kZelShift)) ||
              (virtualKey == static_cast<int>(VK_CONTROL) && (state & kZelControl)) ||
              (virtualKey == static_cast<int>(VK_MENU) && (state & kZelAlt));
  // -128 sets the high bit, so callers can test for a negative value. The low bit, the toggle
  // state, is not reported.
  return down ? static_cast<std::int16_t>(-128) : 0;
} catch (...) {
  return 0;
}

// Four horizontal units make kDialogBaseUnitX pixels and eight vertical ones kDialogBaseUnitY. The
// dialog is only checked for being live; the scale is the same for all, and null is accepted.
ZEL_API BOOL MapDialogRect(HWND dialog, RECT* rect) try {
  if (!rect || (dialog && !Lookup(dialog))) return 0;
  rect->left = MulDivRound(rect->left, kDialogBaseUnitX, 4);
  rect->right = MulDivRound(rect->right, kDialogBaseUnitX, 4);
  rect->top = MulDivRound(rect->top, kDialogBaseUnitY, 8);
  rect->bottom = MulDivRound(rect->bottom, kDialogBaseUnitY, 8);
  return 1;
} catch (...) {
  return 0;
}

// Rounds a size by itself, while MapDialogRect rounds edges, so the two need not agree to the
// pixel.
ZEL_API void ZelDialogUnitsToPixels(SIZE* size) try {
  if (!size) return;
  size->cx = MulDivRound(size->cx, kDialogBaseUnitX, 4);
  size->cy = MulDivRound(size->cy, kDialogBaseUnitY, 8);
} catch (...) {
}

ZEL_API LRESULT DispatchMessage(const MSG* message) try {
  if (!message) return 0;
  return SendMessage(message->hwnd, message->message, message->wParam, message->lParam);
} catch (...) {
  return 0;
}
