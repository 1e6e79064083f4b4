// The standard controls: static text, buttons (push, check, radio, group box),
// drop-down list combo boxes, edit boxes and trackbars, with the notifications
// each sends on the platform.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/dialog_internal.h"
#include "platform/text.h"

namespace zel::ui {
namespace {

// Message procedures for the standard controls: each takes a window and a message, changes the
// state kept in that window, and reports user actions with Notify or NotifyScroll. Messages a
// procedure does not handle go to DefaultProc. A notification or a focus change runs other code
// that may destroy the window, so code that needs the window afterwards keeps its handle in h and
// calls Lookup(h) before touching w again. The helpers hold steps shared by several messages, and
// the geometry functions convert between trackbar positions and pixels.
int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---- Buttons -------------------------------------------------------------------

void UncheckGroupRadios(ZelWindow* w) {
  // Groups exist only among siblings, so a window with no parent has nothing to clear.
  if (!w->parent) return;
  const auto& siblings = w->parent->children;
  auto pos = std::find(siblings.begin(), siblings.end(), w) - siblings.begin();
  // The group starts at the nearest WS_GROUP sibling at or before w, or at the first child if
  // there is none. With WS_GROUP on children 0 and 3 and w at 2, first becomes 0 and the loop
  // below stops at 3.
  std::ptrdiff_t first = pos;
  while (first > 0 && !(siblings[static_cast<std::size_t>(first)]->style & WS_GROUP)) --first;
  for (std::size_t i = static_cast<std::size_t>(first); i < siblings.size(); ++i) {
    ZelWindow* s = siblings[i];
    // The comparison with first lets the group's own leading WS_GROUP pass; only a later one ends
    // the group.
    if (static_cast<std::ptrdiff_t>(i) > first && (s->style & WS_GROUP)) break;
    // The check is cleared directly, so the siblings send no notification of their own. Plain
    // BS_RADIOBUTTON siblings keep their state.
    if (s != w && s->kind == ZelWindowKind::kButton && IsAutoRadio(s)) s->check = BST_UNCHECKED;
  }
}

// Shared end of a mouse click and a space bar press. The check state changes before BN_CLICKED
// goes out, so a handler that asks for BM_GETCHECK sees the new value. Types without an automatic
// state only notify.
void ButtonClicked(ZelWindow* w) {
  switch (ButtonType(w)) {
    // Anything other than checked, including an indeterminate value stored by BM_SETCHECK, becomes
    // checked.
    case BS_AUTOCHECKBOX: w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED; break;
    // Cycles unchecked, checked, indeterminate: 0 to 1, 1 to 2, 2 back to 0.
    case BS_AUTO3STATE: w->check = (w->check + 1) % 3; break;
    case BS_AUTORADIOBUTTON:
      w->check = BST_CHECKED;
      UncheckGroupRadios(w);
      break;
  }
  Notify(w, BN_CLICKED);
}

bool IsCheckable(DWORD type) {
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE ||
         type == BS_AUTO3STATE || type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

// ---- Combo boxes -------------------------------------------------------------------

void OpenList(ZelWindow* w) {
  HWND h = w;
  // CBN_DROPDOWN goes out before any state is read, so a handler may still fill the list or change
  // the selection; the highlight and the saved selection then start from the result.
  Notify(w, CBN_DROPDOWN);
  if (!(w = Lookup(h))) return;
  w->dropped = true;
  w->highlight = w->selection;
  // Escape returns to this index, because arrow keys change the selection while the list is open.
  w->selectionAtOpen = w->selection;
}

// Leaves the selection alone; accept only chooses which notification precedes CBN_CLOSEUP. The
// dropped flag is cleared first, so a handler that moves the focus away does not make WM_KILLFOCUS
// close the list a second time.
void CloseList(ZelWindow* w, bool accept) {
  HWND h = w;
  w->dropped = false;
  Notify(w, accept ? CBN_SELENDOK : CBN_SELENDCANCEL);
  if ((w = Lookup(h))) Notify(w, CBN_CLOSEUP);
}

// Selects an item as the user does: CBN_SELCHANGE only when it changes.
void UserSelect(ZelWindow* w, int index) {
  // Callers rely on this range check: Up on item 0 passes -1 and Down on the last item passes the
  // item count, and both are ignored.
  if (index < 0 || index >= static_cast<int>(w->items.size()) || index == w->selection) return;
  w->selection = index;
  w->highlight = index;
  Notify(w, CBN_SELCHANGE);
}

// Searches circularly from the item after start and tests start itself last. With 3 items and
// start 1 the order is 2, 0, 1. Answers CB_ERR when nothing matches, the list is empty or text is
// null.
int FindItem(const ZelWindow* w, WPARAM start, const char* text, bool exact) {
  const int n = static_cast<int>(w->items.size());
  if (!text || n == 0) return static_cast<int>(CB_ERR);
  int from = static_cast<int>(static_cast<LONG_PTR>(start));
  // A start outside the list counts as -1, which makes item 0 the first one tested and keeps the
  // index below from going negative.
  if (from < -1 || from >= n) from = -1;
  for (int step = 1; step <= n; ++step) {
    int i = (from + step) % n;
    if (exact ? EqualNoCase(w->items[static_cast<std::size_t>(i)], text)
              : StartsWithNoCase(w->items[static_cast<std::size_t>(i)], text))
      return i;
  }
  return static_cast<int>(CB_ERR);
}

// A negative index means "choose the place": the end of the list, or the sorted position under
// CBS_SORT. An explicit index is used as given, even in a sorted list. Null text is stored as an
// empty string.
int InsertItem(ZelWindow* w, int index, const char* text) {
  const int n = static_cast<int>(w->items.size());
  std::string s = text ? text : "";
  if (index < 0) {
    index = n;
    if (w->style & CBS_SORT) {
      // Passing over equal items as well puts a new duplicate after the existing ones.
      index = 0;
      while (index < n && CompareNoCase(w->items[static_cast<std::size_t>(index)], s) <= 0) ++index;
    }
  }
  if (index > n) return static_cast<int>(CB_ERR);
  w->items.insert(w->items.begin() + index, std::move(s));
  // itemData runs parallel to items, so each insertion or removal must be made in both.
  w->itemData.insert(w->itemData.begin() + index, 0);
  // Keeps the selection on the same item: with item 2 selected, an insertion at 1 moves the
  // selection to 3. A selection of -1 stays, since index is not negative here.
  if (w->selection >= index) ++w->selection;
  return index;
}

// ---- Edit boxes -----------------------------------------------------------------

void EditChanged(ZelWindow* w) {
  // Call after the text has changed. EN_UPDATE comes before EN_CHANGE, and the second is sent only
  // if the window outlives the first.
  HWND h = w;
  w->modified = true;
  Notify(w, EN_UPDATE);
  if ((w = Lookup(h))) Notify(w, EN_CHANGE);
}

// selEnd is the caret and may lie before selStart, so code that needs an ordered range goes
// through SelLow and SelHigh.
int SelLow(const ZelWindow* w) { return std::min(w->selStart, w->selEnd); }
int SelHigh(const ZelWindow* w) { return std::max(w->selStart, w->selEnd); }

// Replaces the selection; answers whether the text changed.
bool ReplaceSelection(ZelWindow* w, const std::string& insert) {
  int lo = SelLow(w), hi = SelHigh(w);
  // With nothing to remove or insert the answer is false, which lets callers skip the change
  // notifications, as for Backspace at the start of the text.
  if (lo == hi && insert.empty()) return false;
  // lo must lie within the text, or std::string::replace throws.
  w->text.replace(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo), insert);
  // The caret lands behind the inserted text with no selection left. Replacing 1 to 3 of "abcd"
  // with "X" gives "aXd" and caret 2.
  w->selStart = w->selEnd = lo + static_cast<int>(insert.size());
  return true;
}

void ClampSelection(ZelWindow* w) {
  int n = static_cast<int>(w->text.size());
  w->selStart = Clamp(w->selStart, 0, n);
  w->selEnd = Clamp(w->selEnd, 0, n);
}

// ---- Trackbars -------------------------------------------------------------------

void SetTrackPosition(ZelWindow* w, int position) {
  // The two range ends can be set by separate messages, so the maximum may be below the minimum
  // for a while. The inner max then collapses the range to rangeMin: minimum 50 with maximum 10
  // gives position 50.
  w->position = Clamp(position, w->rangeMin, std::max(w->rangeMin, w->rangeMax));
}

// Moves the position by a key or a page click; notifies only a change.
void TrackStep(ZelWindow* w, WORD code, int target) {
  // The comparison is made after clamping, so a step beyond the end of the range sends nothing.
  int old = w->position;
  SetTrackPosition(w, target);
  if (w->position != old) NotifyScroll(w, code, w->position);
}

// The thumb spans its centre and 5 pixels on either side, 11 in all. Both the track margins and
// the mouse hit test depend on this value.
constexpr int kThumbHalfWidth = 5;

}  // namespace

bool IsAutoRadio(const ZelWindow* w) {
  return w->kind == ZelWindowKind::kButton && ButtonType(w) == BS_AUTORADIOBUTTON;
}

DWORD ButtonType(const ZelWindow* w) { return w->style & BS_TYPEMASK; }

// Answers the first and last pixel, both inclusive, that the thumb's centre can reach. A width of
// 100 gives a margin of 8 and a track from 8 to 91.
TrackGeometry TrackbarGeometry(const ZelWindow* w) {
  int width = static_cast<int>(w->rect.right - w->rect.left);
  int margin = kThumbHalfWidth + 3;
  // Below 17 pixels the margins would cross, so the track takes the full width; a width of 0 gives
  // 0 to 0.
  if (width < 2 * margin + 1) return {0, std::max(width - 1, 0)};
  return {margin, width - 1 - margin};
}

int TrackbarPixelOf(const ZelWindow* w, int position) {
  TrackGeometry g = TrackbarGeometry(w);
  int range = w->rangeMax - w->rangeMin;
  if (range <= 0) return g.left;
  // The product of range and track length can exceed an int, so it is computed as long long.
  long long offset =
      static_cast<long long>(Clamp(position, w->rangeMin, w->rangeMax) - w->rangeMin) *
      (g.right - g.left);
  // Adding half the divisor rounds to the nearest pixel. For a track of 8 to 91, a range of 0 to
  // 10 and position 5, this is 8 + (415 + 5) / 10 = 50.
  return g.left + static_cast<int>((offset + range / 2) / range);
}

// Inverse of TrackbarPixelOf. With the same track and range, pixel 50 gives (420 + 41) / 83 = 5.
// Pixels beyond the track are clamped, so they yield the range ends.
int TrackbarPositionAt(const ZelWindow* w, int pixel) {
  TrackGeometry g = TrackbarGeometry(w);
  int range = w->rangeMax - w->rangeMin;
  int span = g.right - g.left;
  // An empty range or track has only one usable answer, and returning here also avoids dividing by
  // zero.
  if (range <= 0 || span <= 0) return w->rangeMin;
  long long offset = static_cast<long long>(Clamp(pixel, g.left, g.right) - g.left) * range;
  return w->rangeMin + static_cast<int>((offset + span / 2) / span);
}

LRESULT StaticProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_GETDLGCODE) return DLGC_STATIC;
  return DefaultProc(w, message, wParam, lParam);
}

// A click has two halves: pressing the mouse button or space sets pushed, and the release sends
// BN_CLICKED only if pushed is still set. Losing the focus in between clears it and so cancels the
// click.
LRESULT ButtonProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND h = w;
  DWORD type = ButtonType(w);
  switch (message) {
    case WM_GETDLGCODE:
      switch (type) {
        case BS_PUSHBUTTON: return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        case BS_DEFPUSHBUTTON: return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: return DLGC_BUTTON | DLGC_RADIOBUTTON;
        case BS_GROUPBOX: return DLGC_STATIC;
      }
      return DLGC_BUTTON;
    case WM_LBUTTONDOWN:
      if (type == BS_GROUPBOX) return 0;
      SetFocus(h);
      // pushed is set only after the focus change, whose handlers may have destroyed the window.
      if ((w = Lookup(h))) w->pushed = true;
      return 0;
    case WM_LBUTTONUP:
      if (type == BS_GROUPBOX || !w->pushed) return 0;
      // Cleared before the notification, so a handler sees the button released and w is not
      // touched after ButtonClicked.
      w->pushed = false;
      ButtonClicked(w);
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_SPACE && type != BS_GROUPBOX) w->pushed = true;
      return 0;
    case WM_KEYUP:
      if (wParam == VK_SPACE && w->pushed) {
        w->pushed = false;
        ButtonClicked(w);
      }
      return 0;
    case WM_SETFOCUS:
      if (w->style & BS_NOTIFY) Notify(w, BN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      w->pushed = false;
      if (w->style & BS_NOTIFY) Notify(w, BN_KILLFOCUS);
      return 0;
    // Replays a press and release at the button's centre, so the focus, the check state and
    // BN_CLICKED behave as for a real click.
    case BM_CLICK: {
      RECT r = w->rect;
      LPARAM at = MAKELPARAM(static_cast<WORD>((r.right - r.left) / 2),
                             static_cast<WORD>((r.bottom - r.top) / 2));
      Send(w, WM_LBUTTONDOWN, MK_LBUTTON, at);
      if ((w = Lookup(h))) Send(w, WM_LBUTTONUP, 0, at);
      return 0;
    }
    case BM_GETCHECK: return IsCheckable(type) ? w->check : 0;
    // Sets the state silently and leaves the other radio buttons of the group alone. Values above
    // BST_INDETERMINATE are stored as checked; types that cannot be checked ignore the message.
    case BM_SETCHECK:
      if (IsCheckable(type))
        w->check =
            static_cast<UINT>(wParam) > BST_INDETERMINATE ? BST_CHECKED : static_cast<UINT>(wParam);
      return 0;
    case BM_GETSTATE:
      return (IsCheckable(type) ? w->check : 0) | (w->pushed ? BST_PUSHED : 0) |
             (GetFocus() == h ? BST_FOCUS : 0);
    case BM_SETSTATE: w->pushed = wParam != 0; return 0;
    case BM_SETSTYLE:
      // Only the type bits change; other style bits such as BS_NOTIFY survive.
      w->style = (w->style & ~BS_TYPEMASK) | (static_cast<DWORD>(wParam) & BS_TYPEMASK);
      return 0;
  }
  return DefaultProc(w, message, wParam, lParam);
}

// User actions report a new selection with CBN_SELCHANGE, while the CB_ messages that select an
// item do so silently. count is read on entry, so it may be stale once a notification handler has
// run.
LRESULT ComboProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND h = w;
  const int count = static_cast<int>(w->items.size());
  switch (message) {
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTARROWS | DLGC_WANTCHARS;
      auto* m = reinterpret_cast<const MSG*>(lParam);
      // While the list is open, Enter and Escape are claimed for it, so that a dialog does not
      // take them as its own OK and Cancel. lParam may be null when no particular message is being
      // asked about.
      if (w->dropped && m && m->message == WM_KEYDOWN &&
          (m->wParam == VK_RETURN || m->wParam == VK_ESCAPE))
        code |= DLGC_WANTMESSAGE;
      return code;
    }
    case WM_LBUTTONDOWN:
      SetFocus(h);
      if (!(w = Lookup(h))) return 0;
      if (w->dropped)
        CloseList(w, false);
      else
        OpenList(w);
      return 0;
    // The list is marked closed before the selection changes; then come CBN_SELCHANGE,
    // CBN_SELENDOK and CBN_CLOSEUP. Choosing the current item closes the list without
    // CBN_SELCHANGE.
    case kZwmChooseItem: {
      if (!w->dropped) return 0;
      int index = static_cast<int>(wParam);
      w->dropped = false;
      UserSelect(w, index);
      if ((w = Lookup(h))) {
        Notify(w, CBN_SELENDOK);
        if ((w = Lookup(h))) Notify(w, CBN_CLOSEUP);
      }
      return 0;
    }
    case kZwmCancelList:
      if (w->dropped) CloseList(w, false);
      return 0;
    case WM_SYSKEYDOWN:
      // Alt+Down and Alt+Up arrive as system keys; they open and close the list as F4 does.
      if (wParam != VK_DOWN && wParam != VK_UP) return DefaultProc(w, message, wParam, lParam);
      [[fallthrough]];
    case WM_KEYDOWN: {
      bool alt = message == WM_SYSKEYDOWN || (KeyState() & kZelAlt) != 0;
      if (wParam == VK_F4 || (alt && (wParam == VK_DOWN || wParam == VK_UP))) {
        if (w->dropped)
          CloseList(w, true);
        else
          OpenList(w);
        return 0;
      }
      if (w->dropped && wParam == VK_RETURN) {
        CloseList(w, true);
        return 0;
      }
      if (w->dropped && wParam == VK_ESCAPE) {
        // The item chosen before the list opened comes back.
        int before = w->selectionAtOpen;
        if (before != w->selection) {
          // Items may have been removed while the list was open, so a saved index that no longer
          // exists becomes "no selection".
          w->selection = before >= 0 && before < count ? before : -1;
          w->highlight = w->selection;
          Notify(w, CBN_SELCHANGE);
          if (!(w = Lookup(h))) return 0;
        }
        CloseList(w, false);
        return 0;
      }
      if (count == 0) return 0;
      int sel = w->selection;
      switch (wParam) {
        case VK_UP:
        case VK_LEFT: UserSelect(w, sel < 0 ? 0 : sel - 1); break;
        case VK_DOWN:
        case VK_RIGHT: UserSelect(w, sel + 1); break;
        case VK_HOME: UserSelect(w, 0); break;
        case VK_END: UserSelect(w, count - 1); break;
        // Paging moves 8 items and stops at the ends: from item 3, Page Up selects item 0.
        case VK_PRIOR: UserSelect(w, std::max(0, sel - 8)); break;
        case VK_NEXT: UserSelect(w, std::min(count - 1, sel + 8)); break;
      }
      return 0;
    }
    case WM_CHAR: {
      if (wParam <= ' ' || wParam >= 0x7F) return 0;
      char prefix[2] = {static_cast<char>(wParam), '\0'};
      // The search begins after the current item, so repeating a letter steps through the items
      // that start with it and wraps around.
      int found = FindItem(w, static_cast<WPARAM>(w->selection), prefix, false);
      if (found >= 0) UserSelect(w, found);
      return 0;
    }
    case WM_SETFOCUS: Notify(w, CBN_SETFOCUS); return 0;
    case WM_KILLFOCUS:
      // An open list is cancelled before the focus loss is reported, and the cancelling handlers
      // may destroy the window.
      if (w->dropped) CloseList(w, false);
      if ((w = Lookup(h))) Notify(w, CBN_KILLFOCUS);
      return 0;
    case CB_ADDSTRING: return InsertItem(w, -1, reinterpret_cast<const char*>(lParam));
    case CB_INSERTSTRING: {
      int index = static_cast<int>(static_cast<LONG_PTR>(wParam));
      // A negative index is turned into the end here because InsertItem would take it as a request
      // for the sorted position.
      if (index < 0) index = count;
      return InsertItem(w, index, reinterpret_cast<const char*>(lParam));
    }
    case CB_DELETESTRING: {
      int index = static_cast<int>(static_cast<LONG_PTR>(wParam));
      if (index < 0 || index >= count) return CB_ERR;
      w->items.erase(w->items.begin() + index);
      w->itemData.erase(w->itemData.begin() + index);
      // Deleting the selected item leaves none selected; deleting an earlier one shifts the index,
      // so selection 4 becomes 3 when item 2 goes.
      if (w->selection == index)
        w->selection = -1;
      else if (w->selection > index)
        --w->selection;
      return count - 1;
    }
    case CB_GETCOUNT: return count;
    case CB_GETCURSEL: return w->selection;
    case CB_SETCURSEL: {
      int index = static_cast<int>(static_cast<LONG_PTR>(wParam));
      // An index of -1 is how a caller clears the selection, so CB_ERR is the expected answer in
      // that case.
      if (index < 0 || index >= count) {
        w->selection = -1;
        return CB_ERR;
      }
      w->selection = index;
      return index;
    }
    case CB_GETLBTEXT: {
      int index = static_cast<int>(static_cast<LONG_PTR>(wParam));
      if (index < 0 || index >= count || !lParam) return CB_ERR;
      const std::string& s = w->items[static_cast<std::size_t>(index)];
      // The caller's buffer needs CB_GETLBTEXTLEN plus one bytes: the terminator is copied but not
      // counted in the result.
      std::memcpy(reinterpret_cast<char*>(lParam), s.c_str(), s.size() + 1);
      return static_cast<LRESULT>(s.size());
    }
    case CB_GETLBTEXTLEN: {
      int index = static_cast<int>(static_cast<LONG_PTR>(wParam));
      if (index < 0 || index >= count) return CB_ERR;
      return static_cast<LRESULT>(w->items[static_cast<std::size_t>(index)].size());
    }
    case CB_RESETCONTENT:
      w->items.clear();
      w->itemData.clear();
      w->selection = -1;
      return 1;
    case CB_FINDSTRING: return FindItem(w, wParam, reinterpret_cast<const char*>(lParam), false);
    case CB_FINDSTRINGEXACT:
      return FindItem(w, wParam, reinterpret_cast<const char*>(lParam), true);
    case CB_SELECTSTRING: {
      int found = FindItem(w, wParam, reinterpret_cast<const char*>(lParam), false);
      if (found >= 0) w->selection = found;
      return found;
    }
    case CB_SHOWDROPDOWN:
      if (wParam && !w->dropped) {
        OpenList(w);
      } else if (!wParam && w->dropped) {
        // Closing by message sends CBN_CLOSEUP alone, with neither CBN_SELENDOK nor
        // CBN_SELENDCANCEL.
        w->dropped = false;
        Notify(w, CBN_CLOSEUP);
      }
      return 1;
    case CB_GETDROPPEDSTATE: return w->dropped ? 1 : 0;
    case CB_GETITEMDATA: {
      int index = static_cast<int>(static_cast<LONG_PTR>(wParam));
      if (index < 0 || index >= count) return CB_ERR;
      return w->itemData[static_cast<std::size_t>(index)];
    }
    case CB_SETITEMDATA: {
      int index = static_cast<int>(static_cast<LONG_PTR>(wParam));
      if (index < 0 || index >= count) return CB_ERR;
      w->itemData[static_cast<std::size_t>(index)] = lParam;
      return 1;
    }
    case WM_SETTEXT: {
      // Setting the text selects the item whose whole text matches, ignoring case; without a match
      // the selection stays as it was.
      int found = FindItem(w, static_cast<WPARAM>(-1), reinterpret_cast<const char*>(lParam), true);
      if (found < 0) return CB_ERR;
      w->selection = found;
      return 1;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      // Lends the selected item's text to the window so that DefaultProc can do the copying or
      // measuring, then puts the window's own text back.
      std::string saved = std::move(w->text);
      w->text = w->selection >= 0 ? w->items[static_cast<std::size_t>(w->selection)] : "";
      LRESULT r = DefaultProc(w, message, wParam, lParam);
      w->text = std::move(saved);
      return r;
    }
  }
  return DefaultProc(w, message, wParam, lParam);
}

// Positions and the limit count bytes of w->text. Typing, Backspace, Delete and EM_REPLACESEL all
// go through ReplaceSelection, followed by EditChanged if the text changed.
LRESULT EditProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND h = w;
  switch (message) {
    case WM_GETDLGCODE: return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    case WM_SETTEXT:
      // The text limit binds typing only.
      w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      w->selStart = w->selEnd = 0;
      EditChanged(w);
      // EditChanged sets the modified flag, but text set by the program counts as unmodified, so
      // the flag is cleared after the notifications.
      if ((w = Lookup(h))) w->modified = false;
      return 1;
    case EM_SETSEL: {
      int start = static_cast<int>(static_cast<LONG_PTR>(wParam));
      int end = static_cast<int>(lParam);
      int n = static_cast<int>(w->text.size());
      if (start < 0) {
        w->selStart = w->selEnd;  // deselect, caret stays
        return 0;
      }
      // A negative end means the end of the text, so 0 and -1 select everything.
      if (end < 0) end = n;
      w->selStart = Clamp(start, 0, n);
      w->selEnd = Clamp(end, 0, n);
      return 0;
    }
    case EM_GETSEL: {
      DWORD lo = static_cast<DWORD>(SelLow(w)), hi = static_cast<DWORD>(SelHigh(w));
      if (wParam) *reinterpret_cast<DWORD*>(wParam) = lo;
      if (lParam) *reinterpret_cast<DWORD*>(lParam) = hi;
      // The packed result has 16 bits for each end, so larger offsets are capped at 65535; the
      // pointers receive the full values.
      return MAKELONG(static_cast<WORD>(std::min<DWORD>(lo, 0xFFFF)),
                      static_cast<WORD>(std::min<DWORD>(hi, 0xFFFF)));
    }
    case EM_LIMITTEXT: {
      int n = static_cast<int>(std::min<WPARAM>(wParam, 0x7FFFFFFE));
      // Zero requests the largest limit.
      w->limit = n == 0 ? 0x7FFFFFFE : n;
      return 0;
    }
    case EM_GETLIMITTEXT: return w->limit;
    case EM_GETMODIFY: return w->modified ? 1 : 0;
    case EM_SETMODIFY: w->modified = wParam != 0; return 0;
    case EM_REPLACESEL: {
      std::string insert = lParam ? reinterpret_cast<const char*>(lParam) : "";
      // Room is the limit less the text that stays once the selection is gone: limit 10, length 8
      // and 3 selected leave 5. WM_SETTEXT can store more than the limit, and the inner min then
      // gives a room of 0 instead of an unsigned wraparound.
      std::size_t room =
          static_cast<std::size_t>(w->limit) -
          std::min<std::size_t>(w->text.size() - static_cast<std::size_t>(SelHigh(w) - SelLow(w)),
                                static_cast<std::size_t>(w->limit));
      bool truncated = insert.size() > room;
      if (truncated) insert.resize(room);
      if (ReplaceSelection(w, insert)) EditChanged(w);
      // A shortened insertion reports its change first and EN_MAXTEXT afterwards.
      if (truncated && (w = Lookup(h))) Notify(w, EN_MAXTEXT);
      return 0;
    }
    case WM_CHAR: {
      if (w->style & ES_READONLY) return 0;
      if (wParam == VK_BACK) {
        // With no selection, Backspace first selects the character before the caret, so one
        // removal path serves both cases.
        if (SelLow(w) == SelHigh(w) && SelLow(w) > 0) w->selStart = SelLow(w) - 1;
        if (ReplaceSelection(w, "")) EditChanged(w);
        return 0;
      }
      if (wParam < ' ' || wParam > 0xFF) return 0;
      char c = static_cast<char>(wParam);
      // A digits-only box refuses other characters without a notification.
      if ((w->style & ES_NUMBER) && !std::isdigit(static_cast<unsigned char>(c))) return 0;
      // Length after typing: the selection goes and one character comes. A full box of 5 with 1
      // selected still gives 5, so the character is accepted.
      std::size_t after = w->text.size() - static_cast<std::size_t>(SelHigh(w) - SelLow(w)) + 1;
      if (after > static_cast<std::size_t>(w->limit)) {
        Notify(w, EN_MAXTEXT);
        return 0;
      }
      ReplaceSelection(w, std::string(1, c));
      EditChanged(w);
      return 0;
    }
    case WM_KEYDOWN: {
      int n = static_cast<int>(w->text.size());
      int caret = w->selEnd;
      switch (wParam) {
        case VK_DELETE:
          if (w->style & ES_READONLY) return 0;
          // The mirror of Backspace: with no selection, the character after the caret is selected
          // and then removed.
          if (SelLow(w) == SelHigh(w) && SelHigh(w) < n) w->selEnd = SelHigh(w) + 1;
          if (ReplaceSelection(w, "")) EditChanged(w);
          return 0;
        // With a selection, the arrows collapse it to an edge instead of moving: for 2 to 5, Left
        // gives 2 and Right gives 5.
        case VK_LEFT: caret = SelLow(w) == SelHigh(w) ? caret - 1 : SelLow(w); break;
        case VK_RIGHT: caret = SelLow(w) == SelHigh(w) ? caret + 1 : SelHigh(w); break;
        case VK_HOME: caret = 0; break;
        case VK_END: caret = n; break;
        default: return 0;
      }
      w->selStart = w->selEnd = Clamp(caret, 0, n);
      return 0;
    }
    case WM_LBUTTONDOWN:
      SetFocus(h);
      // A click puts the caret at the end of the text, wherever the pointer was.
      if ((w = Lookup(h))) w->selStart = w->selEnd = static_cast<int>(w->text.size());
      return 0;
    case WM_SETFOCUS:
      ClampSelection(w);
      Notify(w, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS: Notify(w, EN_KILLFOCUS); return 0;
  }
  return DefaultProc(w, message, wParam, lParam);
}

// TBM_ messages change the position silently; keys and the mouse report through NotifyScroll. A
// drag lasts from a press on the thumb until the release or the loss of focus, with dragging
// marking the time between.
LRESULT TrackbarProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND h = w;
  switch (message) {
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case TBM_GETPOS: return w->position;
    case TBM_SETPOS: SetTrackPosition(w, static_cast<int>(lParam)); return 0;
    case TBM_GETRANGEMIN: return w->rangeMin;
    case TBM_GETRANGEMAX: return w->rangeMax;
    case TBM_SETRANGE:
      // Both halves are sign-extended from 16 bits, so a low word of 0xFFF6 gives a minimum of
      // -10.
      w->rangeMin = static_cast<std::int16_t>(LOWORD(static_cast<std::uintptr_t>(lParam)));
      w->rangeMax = static_cast<std::int16_t>(HIWORD(static_cast<std::uintptr_t>(lParam)));
      SetTrackPosition(w, w->position);
      return 0;
    case TBM_SETRANGEMIN:
      w->rangeMin = static_cast<int>(lParam);
      SetTrackPosition(w, w->position);
      return 0;
    case TBM_SETRANGEMAX:
      w->rangeMax = static_cast<int>(lParam);
      SetTrackPosition(w, w->position);
      return 0;
    // A frequency below 1 would keep the automatic tick loop in TBM_GETNUMTICS from advancing.
    case TBM_SETTICFREQ: w->ticFrequency = std::max(1, static_cast<int>(wParam)); return 0;
    case TBM_SETTIC: {
      int p = static_cast<int>(lParam);
      if (p < w->rangeMin || p > w->rangeMax) return 0;
      w->tics.push_back(p);
      return 1;
    }
    case TBM_GETTIC: {
      int i = static_cast<int>(wParam);
      return i >= 0 && i < static_cast<int>(w->tics.size()) ? w->tics[static_cast<std::size_t>(i)]
                                                            : -1;
    }
    case TBM_CLEARTICS: w->tics.clear(); return 0;
    case TBM_GETNUMTICS: {
      if (w->style & TBS_NOTICKS) return 0;
      // Works on a copy, since TBM_GETTIC indexes w->tics in the order the ticks were added. Both
      // range ends count and duplicates count once: range 0 to 10, automatic ticks every 5 and an
      // added tick at 5 give 3.
      std::vector<int> all = w->tics;
      all.push_back(w->rangeMin);
      all.push_back(w->rangeMax);
      if (w->style & TBS_AUTOTICKS)
        for (int p = w->rangeMin + w->ticFrequency; p < w->rangeMax; p += w->ticFrequency)
          all.push_back(p);
      std::sort(all.begin(), all.end());
      return std::unique(all.begin(), all.end()) - all.begin();
    }
    case TBM_SETPAGESIZE: {
      LRESULT old = w->pageSize;
      w->pageSize = static_cast<int>(lParam);
      return old;
    }
    case TBM_GETPAGESIZE: return w->pageSize;
    case TBM_SETLINESIZE: {
      LRESULT old = w->lineSize;
      w->lineSize = static_cast<int>(lParam);
      return old;
    }
    case TBM_GETLINESIZE: return w->lineSize;
    case WM_KEYDOWN:
      switch (wParam) {
        case VK_LEFT:
        case VK_UP: TrackStep(w, TB_LINEUP, w->position - w->lineSize); break;
        case VK_RIGHT:
        case VK_DOWN: TrackStep(w, TB_LINEDOWN, w->position + w->lineSize); break;
        case VK_PRIOR: TrackStep(w, TB_PAGEUP, w->position - w->pageSize); break;
        case VK_NEXT: TrackStep(w, TB_PAGEDOWN, w->position + w->pageSize); break;
        case VK_HOME: TrackStep(w, TB_TOP, w->rangeMin); break;
        case VK_END: TrackStep(w, TB_BOTTOM, w->rangeMax); break;
      }
      return 0;
    case WM_KEYUP:
      switch (wParam) {
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_HOME:
        // The release closes the keyboard movement, even if the position did not change.
        case VK_END: NotifyScroll(w, TB_ENDTRACK, 0);
      }
      return 0;
    case WM_LBUTTONDOWN: {
      SetFocus(h);
      if (!(w = Lookup(h))) return 0;
      // The coordinate is signed 16-bit, so a pointer left of the control stays negative instead
      // of becoming a large number.
      int x = static_cast<std::int16_t>(LOWORD(static_cast<std::uintptr_t>(lParam)));
      int thumb = TrackbarPixelOf(w, w->position);
      if (x >= thumb - kThumbHalfWidth && x <= thumb + kThumbHalfWidth) {
        w->dragging = true;
      } else if (x < thumb) {
        TrackStep(w, TB_PAGEUP, w->position - w->pageSize);
      } else {
        TrackStep(w, TB_PAGEDOWN, w->position + w->pageSize);
      }
      return 0;
    }
    case WM_MOUSEMOVE: {
      if (!w->dragging) return 0;
      int p = TrackbarPositionAt(
          w, static_cast<std::int16_t>(LOWORD(static_cast<std::uintptr_t>(lParam))));
      // Several pixels can map to one position, so only a real change is reported during a drag.
      if (p != w->position) {
        w->position = p;
        NotifyScroll(w, TB_THUMBTRACK, p);
      }
      return 0;
    }
    case WM_LBUTTONUP:
      if (w->dragging) {
        w->dragging = false;
        NotifyScroll(w, TB_THUMBPOSITION, w->position);
        if (!(w = Lookup(h))) return 0;
      }
      // Also ends a page click on the track, which never set dragging; after a drag it follows
      // TB_THUMBPOSITION.
      NotifyScroll(w, TB_ENDTRACK, 0);
      return 0;
    // Ends a drag without notification and keeps the position reached so far.
    case WM_KILLFOCUS: w->dragging = false; return 0;
  }
  return DefaultProc(w, message, wParam, lParam);
}

}  // namespace zel::ui
