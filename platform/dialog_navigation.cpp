// Keyboard navigation in dialogs: the tab and group order, mnemonics, the
// dialog keys of IsDialogMessage, and the delivery of key input through the
// thread's input filter.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/dialog_internal.h"
#include "platform/entry.h"

namespace zel::ui {
namespace {

// Each thread has its own filter, empty until one is set. The reference lets ZelSetInputFilter
// replace it in place.
ZelInputFilter& InputFilter() {
  thread_local ZelInputFilter filter;
  return filter;
}

// Every window below `root` in tab order; child dialogs with
// WS_EX_CONTROLPARENT contribute their controls instead of themselves.
void Flatten(ZelWindow* root, std::vector<ZelWindow*>& out) {
  // Walks depth first, so a nested dialog's controls take the place in the order that the dialog
  // itself holds among its siblings.
  for (ZelWindow* c : root->children) {
    if (c->exStyle & WS_EX_CONTROLPARENT) {
      if ((c->style & WS_VISIBLE) && !(c->style & WS_DISABLED)) Flatten(c, out);
    } else {
      out.push_back(c);
    }
  }
}

// As on the platform, navigation looks at a control's own visible and disabled
// styles (the dialog itself may not be shown yet); Flatten already left out
// hidden or disabled child dialogs.
bool CanTakeFocus(ZelWindow* w) { return (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED); }

// Only the first single ampersand counts, and a doubled one is skipped as literal text: in "Save
// && E&xit" the mnemonic is x. The loop stops one short of the end, so a trailing ampersand has no
// effect.
bool HasMnemonic(const std::string& text, char c) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    return std::tolower(static_cast<unsigned char>(text[i + 1])) ==
           std::tolower(static_cast<unsigned char>(c));
  }
  return false;
}

// A control whose text carries `c` as its mnemonic: buttons are clicked, a label
// passes the focus to the next control in tab order.
bool HandleMnemonic(ZelWindow* root, char c) {
  std::vector<ZelWindow*> all;
  Flatten(root, all);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ZelWindow* w = all[i];
    if (!CanTakeFocus(w) || !HasMnemonic(w->text, c)) continue;
    if (w->kind == ZelWindowKind::kButton && ButtonType(w) != BS_GROUPBOX) {
      // Returns straight after the click, since its handler may destroy windows that the collected
      // list still points to.
      Send(w, BM_CLICK);
      return true;
    }
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      if (CanTakeFocus(all[j]) && all[j]->kind != ZelWindowKind::kStatic &&
          !(all[j]->kind == ZelWindowKind::kButton && ButtonType(all[j]) == BS_GROUPBOX)) {
        FocusForNavigation(all[j]);
        return true;
      }
    }
    // A matching label with no focusable control after it still uses up the key.
    return true;
  }
  return false;
}

}  // namespace

// Climbs from a child dialog to the dialog that hosts it, so that Tab and the default button work
// across both. It stops at the first dialog lacking either style or a dialog parent; null gives
// null.
ZelWindow* NavigationRoot(ZelWindow* w) {
  while (w && w->kind == ZelWindowKind::kDialog && (w->style & WS_CHILD) &&
         (w->exStyle & WS_EX_CONTROLPARENT) && w->parent &&
         w->parent->kind == ZelWindowKind::kDialog)
    w = w->parent;
  return w;
}

void FocusForNavigation(ZelWindow* w) {
  HWND h = Handle(w);
  SetFocus(h);
  // SetFocus runs handlers that may destroy the window, so the handle is checked before the record
  // is used again.
  if (Lookup(h) && (Send(w, WM_GETDLGCODE) & DLGC_HASSETSEL)) Send(w, EM_SETSEL, 0, -1);
}

void DeliverInput(MSG& message) {
  if (InputFilter()) {
    ZelInputFilter filter = InputFilter();  // the filter may replace itself
    if (filter(message)) return;
  }
  ZelWindow* w = Lookup(message.hwnd);
  ZelWindow* dialog = w;
  while (dialog && dialog->kind != ZelWindowKind::kDialog) dialog = dialog->parent;
  // IsDialogMessage sends on the messages it does not consume and still returns nonzero, so
  // dispatching after that would deliver the key twice.
  if (dialog && IsDialogMessage(dialog, &message)) return;
  DispatchMessage(&message);
}

}  // namespace zel::ui

using namespace zel::ui;

ZEL_API HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) try {
  ZelWindow* root = Lookup(dialog);
  if (!root) return nullptr;
  std::vector<ZelWindow*> all;
  Flatten(root, all);
  if (all.empty()) return nullptr;
  auto candidate = [](ZelWindow* w) { return (w->style & WS_TABSTOP) && CanTakeFocus(w); };
  ZelWindow* c = Lookup(control);
  auto it = c ? std::find(all.begin(), all.end(), c) : all.end();
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(all.size());
  // With no known starting control, the start is chosen so that the first step lands on an end:
  // forward from n - 1 reaches 0, backward from 0 reaches n - 1.
  std::ptrdiff_t start = it == all.end() ? (previous ? 0 : n - 1) : it - all.begin();
  for (std::ptrdiff_t step = 1; step <= n; ++step) {
    // Adding n * 2 keeps the left side of % from going negative, as start - step can be as low as
    // -n. The last step, n, comes back to the starting control itself.
    std::ptrdiff_t i = previous ? (start - step + n * 2) % n : (start + step) % n;
    if (candidate(all[static_cast<std::size_t>(i)])) return all[static_cast<std::size_t>(i)];
  }
  return c;
} catch (...) {
  return nullptr;
}

ZEL_API HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) try {
  ZelWindow* root = Lookup(dialog);
  ZelWindow* c = Lookup(control);
  if (!root || !c || !c->parent) return c;
  const std::vector<ZelWindow*>& siblings = c->parent->children;
  auto pos = std::find(siblings.begin(), siblings.end(), c) - siblings.begin();
  // The group runs from the nearest WS_GROUP sibling at or before the control up to the next one.
  // With WS_GROUP on siblings 1 and 4 and the control at 3, first is 1 and end is 4; moving
  // forward from 3 wraps to 1.
  std::ptrdiff_t first = pos;
  while (first > 0 && !(siblings[static_cast<std::size_t>(first)]->style & WS_GROUP)) --first;
  std::ptrdiff_t end = first + 1;
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(siblings.size());
  while (end < count && !(siblings[static_cast<std::size_t>(end)]->style & WS_GROUP)) ++end;
  std::ptrdiff_t n = end - first;
  for (std::ptrdiff_t step = 1; step < n; ++step) {
    std::ptrdiff_t off = previous ? (pos - first - step + n * 2) % n : (pos - first + step) % n;
    ZelWindow* w = siblings[static_cast<std::size_t>(first + off)];
    if (CanTakeFocus(w) && w->kind != ZelWindowKind::kStatic) return w;
  }
  return c;
} catch (...) {
  return nullptr;
}

// Returns 1 for any message aimed at the dialog or a window below it, consumed or not, because
// unconsumed ones are sent to the target here. Zero leaves delivery to the caller.
ZEL_API BOOL IsDialogMessage(HWND dialog, MSG* message) try {
  ZelWindow* dlg = Lookup(dialog);
  if (!dlg || !message) return 0;
  ZelWindow* target = Lookup(message->hwnd);
  if (!target || (target != dlg && !IsDescendant(target, dlg))) return 0;
  ZelWindow* root = NavigationRoot(dlg);
  HWND rootHandle = root;
  HWND targetHandle = target;
  // Handlers run below may destroy windows. The scope keeps their memory valid until the end,
  // while Lookup on the saved handles tells whether they are still live.
  MessageScope scope;
  bool consumed = false;
  switch (message->message) {
    case WM_KEYDOWN: {
      LRESULT code =
          Send(target, WM_GETDLGCODE, message->wParam, reinterpret_cast<LPARAM>(message));
      // This and the similar breaks below leave consumed false, so the key reaches the target
      // after the outer switch.
      if (code & DLGC_WANTALLKEYS) break;
      switch (message->wParam) {
        case VK_TAB:
          if (code & DLGC_WANTTAB) break;
          // When the dialog itself is the target, no starting control is passed, and the search
          // begins at the first or last control.
          if (ZelWindow* next =
                  Lookup(GetNextDlgTabItem(rootHandle, target == root ? nullptr : targetHandle,
                                           (KeyState() & kZelShift) ? 1 : 0)))
            FocusForNavigation(next);
          consumed = true;
          break;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN: {
          if (code & DLGC_WANTARROWS) break;
          bool back = message->wParam == VK_LEFT || message->wParam == VK_UP;
          ZelWindow* next = Lookup(GetNextDlgGroupItem(rootHandle, targetHandle, back ? 1 : 0));
          if (next && next != target) {
            HWND nextHandle = next;
            FocusForNavigation(next);
            // Arrowing onto an automatic radio button also clicks it, so the choice follows the
            // focus. The lookup comes first because the focus change may have destroyed it.
            if ((next = Lookup(nextHandle)) && (Send(next, WM_GETDLGCODE) & DLGC_RADIOBUTTON) &&
                IsAutoRadio(next))
              Send(next, BM_CLICK);
          }
          consumed = true;
          break;
        }
        case VK_RETURN: {
          // A focused push button is clicked itself; from elsewhere, Return goes to the dialog's
          // default id, or to IDOK if the dialog reports none.
          if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
            Send(target, BM_CLICK);
          } else {
            LRESULT def = Send(root, DM_GETDEFID);
            int id = HIWORD(static_cast<std::uintptr_t>(def)) == DC_HASDEFID
                         ? LOWORD(static_cast<std::uintptr_t>(def))
                         : IDOK;
            ZelWindow* button = Lookup(rootHandle) ? FindDescendant(root, id) : nullptr;
            // A missing button still yields the command, with a null lParam. A hidden or disabled
            // one suppresses the command, yet the key is consumed.
            if (!button || CanTakeFocus(button))
              Send(Lookup(rootHandle), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                   reinterpret_cast<LPARAM>(button));
          }
          consumed = true;
          break;
        }
        case VK_ESCAPE: {
          ZelWindow* button = FindDescendant(root, IDCANCEL);
          if (!button || CanTakeFocus(button))
            Send(root, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
          consumed = true;
          break;
        }
      }
      break;
    }
    case WM_CHAR: {
      LRESULT code =
          Send(target, WM_GETDLGCODE, message->wParam, reinterpret_cast<LPARAM>(message));
      if (code & DLGC_WANTALLKEYS) break;
      WPARAM ch = message->wParam;
      // The key-down has already done the work of these keys, so their characters are swallowed
      // rather than passed to the control.
      if ((ch == '\t' && !(code & DLGC_WANTTAB)) || ch == '\r' || ch == 0x1B) {
        consumed = true;
      } else if (!(code & DLGC_WANTCHARS) && ch > ' ' && ch < 0x7F &&
                 HandleMnemonic(root, static_cast<char>(ch))) {
        consumed = true;
      }
      break;
    }
    case WM_SYSCHAR:
      // With Alt held, the mnemonic is tried without asking the target which keys it wants.
      if (message->wParam > ' ' && message->wParam < 0x7F)
        consumed = HandleMnemonic(root, static_cast<char>(message->wParam));
      break;
  }
  if (!consumed && Lookup(targetHandle))
    Send(target, message->message, message->wParam, message->lParam);
  return 1;
} catch (...) {
  return 0;
}

// Hands back the previous filter so that a caller can restore it later.
ZEL_EXPORT ZelInputFilter ZelSetInputFilter(ZelInputFilter filter) {
  ZelInputFilter old = std::move(InputFilter());
  InputFilter() = std::move(filter);
  return old;
}
