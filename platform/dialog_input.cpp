// The user-input API: mouse and keyboard actions as a person makes them, turned
// into the messages the controls receive.
#include <cctype>

#include "platform/dialog_internal.h"

namespace zel::ui {
namespace {

// A person can reach only what is shown and enabled.
ZelWindow* Reachable(HWND h) {
  ZelWindow* w = Lookup(h);
  if (!w || !IsEffectivelyVisible(w) || !IsEffectivelyEnabled(w)) return nullptr;
  return w;
}

// Each coordinate is cut to 16 bits, so a negative x such as -3 becomes 0xFFFD in the low word and
// leaves the y in the high word alone.
LPARAM Point(int x, int y) { return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)); }

// Uses only the width and height, since mouse messages carry coordinates relative to the control
// itself: a rect from (10, 20) to (110, 40) gives (50, 10).
LPARAM Centre(const ZelWindow* w) {
  return Point(static_cast<int>(w->rect.right - w->rect.left) / 2,
               static_cast<int>(w->rect.bottom - w->rect.top) / 2);
}

// Keys a person presses; the modifiers are held for the duration.
class HeldModifiers {
 public:
  // Replaces the whole modifier state instead of adding to it; the destructor puts the earlier
  // state back, so nested presses unwind correctly.
  explicit HeldModifiers(unsigned modifiers) : saved_(KeyState()) { KeyState() = modifiers; }
  ~HeldModifiers() { KeyState() = saved_; }
  HeldModifiers(const HeldModifiers&) = delete;
  HeldModifiers& operator=(const HeldModifiers&) = delete;

 private:
  unsigned saved_;
};

// Looks the focus up for each message, so when a key-down moves the focus, the character and
// key-up go to the newly focused control.
bool DeliverToFocus(UINT message, WPARAM wParam) {
  HWND focus = GetFocus();
  if (!focus) return false;
  MSG m{focus, message, wParam, 0, 0, {0, 0}};
  DeliverInput(m);
  return true;
}

// The character a key types, or 0.
int CharOfKey(UINT vk, unsigned modifiers) {
  if (modifiers & kZelControl) return 0;
  if (vk >= '0' && vk <= '9') return static_cast<int>(vk);
  // Letter key codes equal the uppercase ASCII codes, so adding 32 gives lowercase: 'A' is 65 and
  // becomes 97, 'a'.
  if (vk >= 'A' && vk <= 'Z')
    return (modifiers & kZelShift) ? static_cast<int>(vk) : static_cast<int>(vk) + 32;
  switch (vk) {
    case VK_SPACE: return ' ';
    case VK_BACK: return 8;
    case VK_TAB: return '\t';
    case VK_RETURN: return '\r';
    case VK_ESCAPE: return 0x1B;
  }
  return 0;
}

UINT KeyOfChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return static_cast<UINT>(std::toupper(u));
  if (std::isdigit(u)) return u;
  if (c == ' ') return VK_SPACE;
  return 0xBA;  // a punctuation key
}

// The focus is required only at the start; a handler may drop it midway and the result is still
// true. The modifiers stay held across all three messages because dialog navigation reads them,
// for instance Shift when Tab arrives.
bool Press(UINT vk, int ch, unsigned modifiers) {
  if (!GetFocus()) return false;
  HeldModifiers held(modifiers);
  bool alt = (modifiers & kZelAlt) != 0;
  DeliverToFocus(alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk);
  if (ch) DeliverToFocus(alt ? WM_SYSCHAR : WM_CHAR, static_cast<WPARAM>(ch));
  DeliverToFocus(alt ? WM_SYSKEYUP : WM_KEYUP, vk);
  return true;
}

}  // namespace
}  // namespace zel::ui

using namespace zel::ui;

ZEL_EXPORT bool ZelUserClick(HWND control) {
  ZelWindow* w = Reachable(control);
  if (!w) return false;
  LPARAM at = Centre(w);
  SendMessage(control, WM_LBUTTONDOWN, MK_LBUTTON, at);
  // Handling the button-down may destroy the control, so the release is sent only if it still
  // exists.
  if (Lookup(control)) SendMessage(control, WM_LBUTTONUP, 0, at);
  return true;
}

ZEL_EXPORT bool ZelUserChooseItem(HWND combo, int index) {
  ZelWindow* w = Reachable(combo);
  if (!w || w->kind != ZelWindowKind::kCombo) return false;
  if (index < 0 || index >= static_cast<int>(w->items.size())) return false;
  if (!w->dropped) ZelUserClick(combo);
  // The click runs handlers that may destroy the combo or leave its list closed, so the record is
  // fetched again before an item is chosen.
  if (!(w = Lookup(combo)) || !w->dropped) return false;
  SendMessage(combo, kZwmChooseItem, static_cast<WPARAM>(index), 0);
  return true;
}

ZEL_EXPORT bool ZelUserChooseItem(HWND combo, std::string_view text) {
  ZelWindow* w = Reachable(combo);
  if (!w || w->kind != ZelWindowKind::kCombo) return false;
  // The match is exact and case-sensitive; with duplicate texts the lowest index wins.
  for (std::size_t i = 0; i < w->items.size(); ++i)
    if (w->items[i] == text) return ZelUserChooseItem(combo, static_cast<int>(i));
  return false;
}

ZEL_EXPORT bool ZelUserType(HWND edit, std::string_view text) {
  ZelWindow* w = Reachable(edit);
  if (!w) return false;
  if (GetFocus() != edit) ZelUserClick(edit);
  // Characters go to whichever control has the focus, so nothing is typed if the click did not
  // bring it to this one.
  if (GetFocus() != edit) return false;
  for (char c : text) ZelUserChar(c);
  return true;
}

ZEL_EXPORT bool ZelUserClearText(HWND edit) {
  if (!ZelUserFocus(edit)) return false;
  SendMessage(edit, EM_SETSEL, 0, -1);
  return ZelUserKey(VK_DELETE);
}

ZEL_EXPORT bool ZelUserDragTrackbar(HWND trackbar, std::span<const int> positions) {
  ZelWindow* w = Reachable(trackbar);
  if (!w || w->kind != ZelWindowKind::kTrackbar) return false;
  int y = static_cast<int>(w->rect.bottom - w->rect.top) / 2;
  int x = TrackbarPixelOf(w, w->position);
  // The drag starts at the pixel of the current position; an empty list of positions therefore
  // presses and releases in place.
  SendMessage(trackbar, WM_LBUTTONDOWN, MK_LBUTTON, Point(x, y));
  for (int p : positions) {
    if (!(w = Lookup(trackbar))) return false;
    x = TrackbarPixelOf(w, p);
    SendMessage(trackbar, WM_MOUSEMOVE, MK_LBUTTON, Point(x, y));
  }
  if (Lookup(trackbar)) SendMessage(trackbar, WM_LBUTTONUP, 0, Point(x, y));
  return true;
}

ZEL_EXPORT bool ZelUserClickTrackbarChannel(HWND trackbar, bool towardsMax) {
  ZelWindow* w = Reachable(trackbar);
  if (!w || w->kind != ZelWindowKind::kTrackbar) return false;
  int width = static_cast<int>(w->rect.right - w->rect.left);
  int x = TrackbarPixelOf(w, w->position) + (towardsMax ? 9 : -9);
  // Keeps the click inside the control: with a width of 100 and the position at pixel 95, 104
  // becomes 99.
  x = x < 0 ? 0 : (x >= width ? width - 1 : x);
  LPARAM at = Point(x, static_cast<int>(w->rect.bottom - w->rect.top) / 2);
  SendMessage(trackbar, WM_LBUTTONDOWN, MK_LBUTTON, at);
  if (Lookup(trackbar)) SendMessage(trackbar, WM_LBUTTONUP, 0, at);
  return true;
}

ZEL_EXPORT bool ZelUserKey(UINT virtualKey, unsigned modifiers) {
  return Press(virtualKey, CharOfKey(virtualKey, modifiers), modifiers);
}

ZEL_EXPORT bool ZelUserChar(char c, unsigned modifiers) {
  unsigned char u = static_cast<unsigned char>(c);
  // An uppercase letter implies Shift. With Alt held the character sent is lowercase, so 'F'
  // arrives as WM_SYSCHAR 'f' while its key code stays 'F'.
  if (std::isupper(u)) modifiers |= kZelShift;
  int ch = u;
  if (modifiers & kZelAlt) ch = std::tolower(u);
  return Press(KeyOfChar(c), ch & 0xFF, modifiers);
}

ZEL_EXPORT bool ZelUserFocus(HWND control) {
  ZelWindow* w = Reachable(control);
  if (!w) return false;
  FocusForNavigation(w);
  // Focus handlers may pass the focus on, so success is judged by where it ended up.
  return GetFocus() == control;
}
