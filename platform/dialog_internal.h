// The dialog manager's window records, shared by the controls, navigation, the
// property frame and the presenters. Private to platform/.
#pragma once

#include <zelimgio/ui.h>

#include <string>
#include <vector>

enum class ZelWindowKind { kDialog, kStatic, kButton, kCombo, kEdit, kTrackbar };

struct ZelWindow;
using ZelWndProc = LRESULT (*)(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam);

struct ZelWindow {
  ZelWindowKind kind;
  ZelWndProc proc;
  ZelWindow* parent = nullptr;
  std::vector<ZelWindow*> children;  // tab and z order
  int id = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::string text;
  RECT rect{};  // pixels, in the parent's client coordinates
  LONG_PTR userData = 0;
  HINSTANCE instance = nullptr;  // of the dialog template it came from
  bool destroying = false;

  // Dialogs.
  DLGPROC dlgProc = nullptr;
  LONG_PTR msgResult = 0;
  LONG_PTR dlgUser = 0;
  int defId = IDOK;
  HWND lastFocus = nullptr;

  // Buttons.
  UINT check = BST_UNCHECKED;
  bool pushed = false;  // held down by the mouse or the space bar

  // Combo boxes.
  std::vector<std::string> items;
  std::vector<LPARAM> itemData;
  int selection = -1;
  bool dropped = false;
  int highlight = -1;        // the item under the cursor while the list is down
  int selectionAtOpen = -1;  // what Escape in the dropped list restores
  int listHeight = 0;        // pixels of the dropped list (the template's height)

  // Edit boxes.
  int selStart = 0;  // selection [selStart, selEnd) with the caret at selEnd
  int selEnd = 0;
  int limit = 0x7FFFFFFE;
  bool modified = false;

  // Trackbars.
  int rangeMin = 0;
  int rangeMax = 100;
  int position = 0;
  int pageSize = 20;
  int lineSize = 1;
  int ticFrequency = 1;
  std::vector<int> tics;  // set with TBM_SETTIC
  bool dragging = false;
};

namespace zel::ui {

ZelWindow* Lookup(HWND h);  // null when `h` is not a live window of this thread
// The first window with that id below `w`, children before grandchildren.
ZelWindow* FindDescendant(ZelWindow* w, int id);
bool IsDescendant(ZelWindow* w, ZelWindow* ancestor);
// Held while a message is handled: windows destroyed meanwhile are freed only
// when the outermost scope ends, so no caller is left with freed memory.
class MessageScope {
 public:
  MessageScope();
  ~MessageScope();
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;
};
inline HWND Handle(ZelWindow* w) { return w; }

LRESULT Send(ZelWindow* w, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
// WM_COMMAND from a control to its parent.
void Notify(ZelWindow* control, WORD code);
// WM_HSCROLL or WM_VSCROLL from a trackbar to its parent.
void NotifyScroll(ZelWindow* trackbar, WORD code, int position);

bool IsEffectivelyVisible(ZelWindow* w);  // it and every ancestor visible
bool IsEffectivelyEnabled(ZelWindow* w);  // it and every ancestor enabled
// The outermost dialog reached through child dialogs with WS_EX_CONTROLPARENT.
ZelWindow* NavigationRoot(ZelWindow* w);
// Rectangle relative to the outermost ancestor.
RECT AbsoluteRect(ZelWindow* w);
// Sets the focus as dialog navigation does: an edit box gets its text selected.
void FocusForNavigation(ZelWindow* w);
// Delivers a key message as the thread's message loop would.
void DeliverInput(MSG& message);
// Modifier keys held by the user-input API (kZelShift, kZelControl, kZelAlt).
unsigned& KeyState();
LRESULT DefaultProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam);

// Control window procedures (dialog_controls.cpp).
LRESULT StaticProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ButtonProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ComboProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT EditProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT TrackbarProc(ZelWindow* w, UINT message, WPARAM wParam, LPARAM lParam);

// Private control messages for the user-input API (not platform messages).
constexpr UINT kZwmChooseItem = 0x7F01;  // wParam: item index from the dropped list
constexpr UINT kZwmCancelList = 0x7F02;  // the dropped list closes without a choice

// Trackbar geometry in client pixels, shared by input and rendering.
struct TrackGeometry {
  int left;   // pixel of the minimum
  int right;  // pixel of the maximum
};
TrackGeometry TrackbarGeometry(const ZelWindow* w);
int TrackbarPixelOf(const ZelWindow* w, int position);
int TrackbarPositionAt(const ZelWindow* w, int pixel);

bool IsAutoRadio(const ZelWindow* w);
DWORD ButtonType(const ZelWindow* w);

}  // namespace zel::ui
