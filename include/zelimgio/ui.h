// User-interface services for hosts and property pages: windows, dialogs built
// from templates held as data, the standard controls, dialog navigation, a
// user-input API that acts as a person would, and the modal property frame.
// Provided by libzelplatform.so.
//
// Windows live on the thread that created them: a handle is valid only there.
//
// Dialog units convert to pixels with fixed base units, whatever the template's
// font: kDialogBaseUnitX = 6 and kDialogBaseUnitY = 13 pixels (those of
// "MS Sans Serif" 8 points at 96 dots per inch), so x pixels = x units * 6 / 4
// and y pixels = y units * 13 / 8, rounded to the nearest pixel.
#pragma once

#include <zelimgio/zelimgio.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using UINT = std::uint32_t;
using WORD = std::uint16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;
using LONG_PTR = std::intptr_t;
using LCID = DWORD;
using HINSTANCE = struct ZelModule*;  // as in registry.h; accepted and ignored here

struct POINT {
  LONG x;
  LONG y;
};
struct SIZE {
  LONG cx;
  LONG cy;
};
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPCRECT = const RECT*;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// A dialog procedure answers non-zero for a message it handled; the result of a
// handled message other than WM_INITDIALOG is then its DWLP_MSGRESULT.
using DLGPROC = INT_PTR (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

struct STYLESTRUCT {
  DWORD styleOld;
  DWORD styleNew;
};

constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
  return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
constexpr LONG MAKELONG(WORD low, WORD high) {
  return static_cast<LONG>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

inline constexpr int kDialogBaseUnitX = 6;
inline constexpr int kDialogBaseUnitY = 13;

// ---- Window styles --------------------------------------------------------------
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;

constexpr DWORD WS_EX_CONTROLPARENT = 0x00010000;

constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_CONTROL = 0x0400;  // implies WS_EX_CONTROLPARENT

// Button styles; check boxes, radio buttons and group boxes are buttons.
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_CHECKBOX = 0x2;
constexpr DWORD BS_AUTOCHECKBOX = 0x3;
constexpr DWORD BS_RADIOBUTTON = 0x4;
constexpr DWORD BS_3STATE = 0x5;
constexpr DWORD BS_AUTO3STATE = 0x6;
constexpr DWORD BS_GROUPBOX = 0x7;
constexpr DWORD BS_AUTORADIOBUTTON = 0x9;
constexpr DWORD BS_TYPEMASK = 0xF;
constexpr DWORD BS_NOTIFY = 0x4000;

constexpr DWORD SS_LEFT = 0x0;
constexpr DWORD SS_CENTER = 0x1;
constexpr DWORD SS_RIGHT = 0x2;

constexpr DWORD CBS_SIMPLE = 0x1;
constexpr DWORD CBS_DROPDOWN = 0x2;
constexpr DWORD CBS_DROPDOWNLIST = 0x3;
constexpr DWORD CBS_SORT = 0x100;
constexpr DWORD CBS_HASSTRINGS = 0x200;

constexpr DWORD ES_LEFT = 0x0;
constexpr DWORD ES_AUTOHSCROLL = 0x80;
constexpr DWORD ES_READONLY = 0x800;
constexpr DWORD ES_NUMBER = 0x2000;

constexpr DWORD TBS_AUTOTICKS = 0x1;
constexpr DWORD TBS_VERT = 0x2;
constexpr DWORD TBS_HORZ = 0x0;
constexpr DWORD TBS_NOTICKS = 0x10;

// Class names a template may name (compared without regard to case).
inline constexpr const char* WC_STATIC = "Static";
inline constexpr const char* WC_BUTTON = "Button";
inline constexpr const char* WC_COMBOBOX = "ComboBox";
inline constexpr const char* WC_EDIT = "Edit";
inline constexpr const char* TRACKBAR_CLASS = "msctls_trackbar32";

// ---- Dialog templates as data -----------------------------------------------------
// Positions and sizes are in dialog units; controls are listed in tab order.
struct ZelDialogItem {
  const char* className;
  int id;  // IDC_STATIC for a control nothing refers to
  const char* text;
  DWORD style;  // WS_CHILD | WS_VISIBLE are implied
  short x, y, cx, cy;
  DWORD exStyle = 0;
};

struct ZelDialogTemplate {
  DWORD style;
  DWORD exStyle;
  short x, y, cx, cy;
  const char* caption;
  const char* fontName;
  WORD pointSize;
  std::span<const ZelDialogItem> items;
};

constexpr int IDC_STATIC = -1;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDHELP = 9;
constexpr int ID_APPLY_NOW = 0x3021;  // the property frame's Apply button

// ---- Messages ------------------------------------------------------------------
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_NEXTDLGCTL = 0x0028;
constexpr UINT WM_STYLECHANGING = 0x007C;
constexpr UINT WM_STYLECHANGED = 0x007D;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_GETDLGCODE = 0x0087;
constexpr UINT WM_KEYFIRST = 0x0100;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_SYSCHAR = 0x0106;
constexpr UINT WM_KEYLAST = 0x0108;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_MOUSEFIRST = 0x0200;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT WM_MOUSELAST = 0x020A;
constexpr UINT WM_USER = 0x0400;

constexpr WPARAM MK_LBUTTON = 0x0001;

// Dialog messages.
constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
constexpr WORD DC_HASDEFID = 0x534B;

// Dialog codes (WM_GETDLGCODE).
constexpr LRESULT DLGC_WANTARROWS = 0x0001;
constexpr LRESULT DLGC_WANTTAB = 0x0002;
constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
constexpr LRESULT DLGC_WANTMESSAGE = 0x0004;
constexpr LRESULT DLGC_HASSETSEL = 0x0008;
constexpr LRESULT DLGC_DEFPUSHBUTTON = 0x0010;
constexpr LRESULT DLGC_UNDEFPUSHBUTTON = 0x0020;
constexpr LRESULT DLGC_RADIOBUTTON = 0x0040;
constexpr LRESULT DLGC_WANTCHARS = 0x0080;
constexpr LRESULT DLGC_STATIC = 0x0100;
constexpr LRESULT DLGC_BUTTON = 0x2000;

// Notifications sent with WM_COMMAND (high word of wParam).
constexpr WORD BN_CLICKED = 0;
constexpr WORD BN_SETFOCUS = 6;
constexpr WORD BN_KILLFOCUS = 7;
constexpr WORD CBN_SELCHANGE = 1;
constexpr WORD CBN_SETFOCUS = 3;
constexpr WORD CBN_KILLFOCUS = 4;
constexpr WORD CBN_DROPDOWN = 7;
constexpr WORD CBN_CLOSEUP = 8;
constexpr WORD CBN_SELENDOK = 9;
constexpr WORD CBN_SELENDCANCEL = 10;
constexpr WORD EN_SETFOCUS = 0x0100;
constexpr WORD EN_KILLFOCUS = 0x0200;
constexpr WORD EN_CHANGE = 0x0300;
constexpr WORD EN_UPDATE = 0x0400;
constexpr WORD EN_MAXTEXT = 0x0501;

// Trackbar scroll codes (low word of WM_HSCROLL's wParam; the high word carries
// the position for TB_THUMBPOSITION and TB_THUMBTRACK; lParam is the trackbar).
constexpr WORD TB_LINEUP = 0;
constexpr WORD TB_LINEDOWN = 1;
constexpr WORD TB_PAGEUP = 2;
constexpr WORD TB_PAGEDOWN = 3;
constexpr WORD TB_THUMBPOSITION = 4;
constexpr WORD TB_THUMBTRACK = 5;
constexpr WORD TB_TOP = 6;
constexpr WORD TB_BOTTOM = 7;
constexpr WORD TB_ENDTRACK = 8;

// Button messages and states.
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_GETSTATE = 0x00F2;
constexpr UINT BM_SETSTATE = 0x00F3;
constexpr UINT BM_SETSTYLE = 0x00F4;
constexpr UINT BM_CLICK = 0x00F5;
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;
constexpr UINT BST_INDETERMINATE = 2;
constexpr UINT BST_PUSHED = 4;
constexpr UINT BST_FOCUS = 8;

// Combo box messages.
constexpr UINT CB_GETEDITSEL = 0x0140;
constexpr UINT CB_LIMITTEXT = 0x0141;
constexpr UINT CB_SETEDITSEL = 0x0142;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_FINDSTRING = 0x014C;
constexpr UINT CB_SELECTSTRING = 0x014D;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_SHOWDROPDOWN = 0x014F;
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr LRESULT CB_ERR = -1;

// Edit control messages.
constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_GETMODIFY = 0x00B8;
constexpr UINT EM_SETMODIFY = 0x00B9;
constexpr UINT EM_REPLACESEL = 0x00C2;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;

// Trackbar messages.
constexpr UINT TBM_GETPOS = WM_USER;
constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
constexpr UINT TBM_GETTIC = WM_USER + 3;
constexpr UINT TBM_SETTIC = WM_USER + 4;
constexpr UINT TBM_SETPOS = WM_USER + 5;
constexpr UINT TBM_SETRANGE = WM_USER + 6;
constexpr UINT TBM_SETRANGEMIN = WM_USER + 7;
constexpr UINT TBM_SETRANGEMAX = WM_USER + 8;
constexpr UINT TBM_CLEARTICS = WM_USER + 9;
constexpr UINT TBM_GETNUMTICS = WM_USER + 16;
constexpr UINT TBM_SETTICFREQ = WM_USER + 20;
constexpr UINT TBM_SETPAGESIZE = WM_USER + 21;
constexpr UINT TBM_GETPAGESIZE = WM_USER + 22;
constexpr UINT TBM_SETLINESIZE = WM_USER + 23;
constexpr UINT TBM_GETLINESIZE = WM_USER + 24;

// Window data indexes. DWLP_ indexes are for dialogs.
constexpr int GWLP_HINSTANCE = -6;  // the module a dialog was created from
constexpr int GWLP_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_DLGPROC = 8;
constexpr int DWLP_USER = 16;

// Show commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_SHOWNA = 8;

// Virtual keys.
constexpr UINT VK_BACK = 0x08;
constexpr UINT VK_TAB = 0x09;
constexpr UINT VK_RETURN = 0x0D;
constexpr UINT VK_SHIFT = 0x10;
constexpr UINT VK_CONTROL = 0x11;
constexpr UINT VK_MENU = 0x12;  // Alt
constexpr UINT VK_ESCAPE = 0x1B;
constexpr UINT VK_SPACE = 0x20;
constexpr UINT VK_PRIOR = 0x21;
constexpr UINT VK_NEXT = 0x22;
constexpr UINT VK_END = 0x23;
constexpr UINT VK_HOME = 0x24;
constexpr UINT VK_LEFT = 0x25;
constexpr UINT VK_UP = 0x26;
constexpr UINT VK_RIGHT = 0x27;
constexpr UINT VK_DOWN = 0x28;
constexpr UINT VK_DELETE = 0x2E;
constexpr UINT VK_F1 = 0x70;
constexpr UINT VK_F4 = 0x73;

// ---- Window functions ---------------------------------------------------------------
// Creates a modeless dialog from a template, sends WM_INITDIALOG with `init` as
// lParam; answers null when the template names an unknown class or parent is
// not a window.
ZEL_API HWND CreateDialogIndirectParam(HINSTANCE instance, const ZelDialogTemplate* dialog,
                                       HWND parent, DLGPROC proc, LPARAM init);
ZEL_API LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
ZEL_API LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
ZEL_API BOOL IsWindow(HWND window);
ZEL_API HWND GetDlgItem(HWND dialog, int id);
ZEL_API int GetDlgCtrlID(HWND window);
ZEL_API HWND GetParent(HWND window);
ZEL_API HWND SetParent(HWND window, HWND parent);
ZEL_API BOOL SetWindowText(HWND window, const char* text);
ZEL_API int GetWindowText(HWND window, char* text, int capacity);
ZEL_API int GetWindowTextLength(HWND window);
ZEL_API BOOL SetDlgItemText(HWND dialog, int id, const char* text);
ZEL_API UINT GetDlgItemText(HWND dialog, int id, char* text, int capacity);
ZEL_API BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
ZEL_API UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned);
ZEL_API BOOL CheckDlgButton(HWND dialog, int id, UINT check);
ZEL_API UINT IsDlgButtonChecked(HWND dialog, int id);
ZEL_API BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
// Answers whether the window was disabled before.
ZEL_API BOOL EnableWindow(HWND window, BOOL enable);
ZEL_API BOOL IsWindowEnabled(HWND window);
// Answers whether the window was visible before.
ZEL_API BOOL ShowWindow(HWND window, int command);
ZEL_API BOOL IsWindowVisible(HWND window);
ZEL_API BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
// Window rectangle in the coordinates of the parent's client area.
ZEL_API BOOL ZelGetWindowRectInParent(HWND window, RECT* rect);
ZEL_API BOOL GetClientRect(HWND window, RECT* rect);
ZEL_API BOOL DestroyWindow(HWND window);
ZEL_API LONG_PTR GetWindowLongPtr(HWND window, int index);
// GWL_STYLE and GWL_EXSTYLE send WM_STYLECHANGING (whose handler may alter
// styleNew) and WM_STYLECHANGED.
ZEL_API LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value);
ZEL_API HWND SetFocus(HWND window);
ZEL_API HWND GetFocus();
// Down (negative) while a user-input call holds the key.
ZEL_API std::int16_t GetKeyState(int virtualKey);
ZEL_API BOOL MapDialogRect(HWND dialog, RECT* rect);
// The same conversion without a window, for sizes asked before one exists.
ZEL_API void ZelDialogUnitsToPixels(SIZE* size);
ZEL_API HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
ZEL_API HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous);
// Handles Tab and Shift-Tab, arrows within a group, Enter (IDOK or the default
// button), Escape (IDCANCEL) and mnemonics for the dialog and, through child
// dialogs with WS_EX_CONTROLPARENT, for the dialog that contains them; every
// other message for the dialog or its controls is dispatched. Answers non-zero
// when the message was for that dialog.
ZEL_API BOOL IsDialogMessage(HWND dialog, MSG* message);
inline BOOL IsDialogMessageA(HWND dialog, MSG* message) { return IsDialogMessage(dialog, message); }
ZEL_API LRESULT DispatchMessage(const MSG* message);

// ---- User input ----------------------------------------------------------------------
// Each call acts as a person would and makes the controls send what they send on
// the platform. Input to a disabled or hidden control, or one inside a disabled
// or hidden window, goes nowhere (the call answers false). Keys go to the focus
// window through the thread's input filter (the open property frame's), else
// through IsDialogMessage of the dialog that holds the focus window.

// Mouse click: buttons (check boxes toggle, radio buttons check), focus into an
// edit box (caret at the end), a drop-down list opens or closes.
ZEL_EXPORT bool ZelUserClick(HWND control);
// Opens the drop-down list if it is closed and clicks item `index`.
ZEL_EXPORT bool ZelUserChooseItem(HWND combo, int index);
ZEL_EXPORT bool ZelUserChooseItem(HWND combo, std::string_view text);
// Clicks into an edit box unless it has the focus, then types each character.
ZEL_EXPORT bool ZelUserType(HWND edit, std::string_view text);
// Focuses an edit box, selects its text and presses Delete.
ZEL_EXPORT bool ZelUserClearText(HWND edit);
// Presses the thumb, moves the mouse through each position and releases it.
ZEL_EXPORT bool ZelUserDragTrackbar(HWND trackbar, std::span<const int> positions);
inline bool ZelUserDragTrackbar(HWND trackbar, std::initializer_list<int> positions) {
  return ZelUserDragTrackbar(trackbar, std::span<const int>(positions.begin(), positions.size()));
}
// Clicks the trackbar's channel beside the thumb: a page towards `towardsMax`.
ZEL_EXPORT bool ZelUserClickTrackbarChannel(HWND trackbar, bool towardsMax);
// Presses and releases a key for the focus window; printable keys also type
// their character. Modifiers: kZelShift, kZelControl, kZelAlt.
inline constexpr unsigned kZelShift = 1, kZelControl = 2, kZelAlt = 4;
ZEL_EXPORT bool ZelUserKey(UINT virtualKey, unsigned modifiers = 0);
// Types one character for the focus window (WM_KEYDOWN, WM_CHAR, WM_KEYUP).
ZEL_EXPORT bool ZelUserChar(char c, unsigned modifiers = 0);
// Moves the focus as Tab would reach the control (an edit box's text selected).
ZEL_EXPORT bool ZelUserFocus(HWND control);

// The thread's input filter: sees each key message first and answers whether it
// consumed it. The property frame installs one while it is open. Returns the
// previous filter.
using ZelInputFilter = std::function<bool(MSG&)>;
ZEL_EXPORT ZelInputFilter ZelSetInputFilter(ZelInputFilter filter);

// ---- Property pages ---------------------------------------------------------------------
constexpr DWORD PROPPAGESTATUS_DIRTY = 0x1;
constexpr DWORD PROPPAGESTATUS_VALIDATE = 0x2;
constexpr DWORD PROPPAGESTATUS_CLEAN = 0x4;

struct PROPPAGEINFO {
  ULONG cb;
  LPOLESTR pszTitle;  // the three texts: task allocator, freed by the caller
  SIZE size;          // pixels
  LPOLESTR pszDocString;
  LPOLESTR pszHelpFile;
  DWORD dwHelpContext;
};

struct IPropertyPageSite : IUnknown {
  ZEL_INTERFACE_ID(0xB196B28C, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
  virtual HRESULT OnStatusChange(DWORD flags) = 0;
  virtual HRESULT GetLocaleID(LCID* locale) = 0;
  virtual HRESULT GetPageContainer(IUnknown** container) = 0;
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;

 protected:
  ~IPropertyPageSite() = default;
};

struct IPropertyPage : IUnknown {
  ZEL_INTERFACE_ID(0xB196B28D, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
  virtual HRESULT SetPageSite(IPropertyPageSite* site) = 0;
  virtual HRESULT Activate(HWND parent, LPCRECT rect, BOOL modal) = 0;
  virtual HRESULT Deactivate() = 0;
  virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
  virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
  virtual HRESULT Show(UINT command) = 0;
  virtual HRESULT Move(LPCRECT rect) = 0;
  virtual HRESULT IsPageDirty() = 0;
  virtual HRESULT Apply() = 0;
  virtual HRESULT Help(LPCOLESTR helpDirectory) = 0;
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;

 protected:
  ~IPropertyPage() = default;
};

// ---- Property frame ------------------------------------------------------------------------
// The modal property frame. Creates each page by class identifier (through the
// page factory), gives it a page site and all objects, asks its page
// information, and shows the pages through the frame presenter, one at a time:
// a page is activated when first shown, hidden while another is shown, and
// deactivated when the frame closes. OK and Apply call Apply on every page that
// has been activated (a page never shown has no controls to read). The result is
// S_OK after OK and after Cancel alike. Help (its button, F1) calls the page's
// Help and shows the "HELPTEXT" resource that the request names, from the
// module the page's dialog came from.
ZEL_API HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption,
                                       ULONG objectCount, IUnknown** objects, ULONG pageCount,
                                       const CLSID* pages, LCID locale, DWORD reserved,
                                       void* reserved2);

// Creates pages for the frame. Without one, the frame asks CoCreateInstance
// (in-process server).
using ZelPageFactory = std::function<HRESULT(REFCLSID clsid, IPropertyPage** page)>;
ZEL_EXPORT ZelPageFactory ZelSetPropertyPageFactory(ZelPageFactory factory);

// What a presenter sees and drives of the open frame.
class ZelFrameView {
 public:
  virtual std::string Caption() const = 0;  // UTF-8
  virtual int PageCount() const = 0;
  virtual std::string PageTitle(int index) const = 0;  // UTF-8, '&' before the mnemonic
  virtual int CurrentPage() const = 0;
  virtual HRESULT SelectPage(int index) = 0;
  virtual HWND FrameWindow() const = 0;
  virtual HWND PageWindow() const = 0;  // the current page's window, or null
  virtual bool Closed() const = 0;
  virtual bool Accepted() const = 0;  // closed with OK
  virtual bool Applied() const = 0;   // OK or Apply has applied the pages
  // The current page's help while the frame shows it in place of the page
  // (its Help button or F1; any key hides it), else empty. Lines end in '\n'.
  virtual std::string HelpText() const = 0;
  virtual void ShowHelp(bool show) = 0;

 protected:
  ~ZelFrameView() = default;
};

class ZelFramePresenter {
 public:
  virtual ~ZelFramePresenter() = default;
  // Runs until the frame is closed or there is nothing more to do; a frame
  // left open is closed as with Cancel.
  virtual HRESULT Present(ZelFrameView& frame) = 0;
};

// The presenter every frame of the process uses; null restores the default: the
// terminal presenter when standard input and output are a terminal, otherwise
// none (the frame then answers E_FAIL).
ZEL_EXPORT void ZelSetFramePresenter(std::shared_ptr<ZelFramePresenter> presenter);
// The curses presenter, from libzelplatform-terminal.so beside libzelplatform,
// loaded on the first call. When that cannot be loaded, a presenter whose
// Present answers HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND). Present answers one
// of the ZEL_E_TERM values below, drawing nothing, when the terminal is unfit.
constexpr HRESULT ZEL_E_NOTERMINAL = static_cast<HRESULT>(0x80040301u);  // no /dev/tty
constexpr HRESULT ZEL_E_TERMUNSET = static_cast<HRESULT>(0x80040302u);   // TERM empty or unset
constexpr HRESULT ZEL_E_TERMUNKNOWN =
    static_cast<HRESULT>(0x80040303u);  // no terminfo entry for TERM
// TERM names a terminal that cannot move the cursor (dumb, a printing terminal).
constexpr HRESULT ZEL_E_TERMUNUSABLE = static_cast<HRESULT>(0x80040304u);
ZEL_EXPORT std::shared_ptr<ZelFramePresenter> ZelCreateTerminalPresenter();

// A recorded user action for the scripted presenter. Controls are named by id on
// the current page, then on the frame (IDOK, IDCANCEL, ID_APPLY_NOW).
struct ZelUserAction {
  enum Kind {
    kPage,     // value: page index from 0
    kClick,    // id
    kChoose,   // id, value: item index
    kType,     // id, text
    kClear,    // id
    kDrag,     // id, positions
    kChannel,  // id, value: non-zero towards the maximum
    kKey,      // value: virtual key, modifiers
    kFocus,    // id
    kOk,
    kCancel,
    kApply,
  };
  Kind kind = kOk;
  int line = 0;  // of the script, from 1; 0 when not from a script
  int id = 0;
  int value = 0;
  unsigned modifiers = 0;
  std::string text;
  std::vector<int> positions;
};
// Where a replayed script stopped: the line of the action that failed and why.
struct ZelScriptFault {
  int line = 0;
  std::string why;
};
// A control that is missing or an item or page that does not exist fails the
// script (Present answers E_INVALIDARG and fills `fault` when given one).
ZEL_EXPORT std::shared_ptr<ZelFramePresenter> ZelCreateScriptedPresenter(
    std::vector<ZelUserAction> actions, std::shared_ptr<ZelScriptFault> fault = nullptr);

// Parses the script format, one action per line ('#' starts a comment):
//   page N | page NAME     the page by number from 1, or by title or mnemonic letter
//   click ID | focus ID | clear ID
//   choose ID INDEX        item by number from 0
//   type ID TEXT           the rest of the line, as typed
//   drag ID POS [POS...]   trackbar thumb through the positions
//   channel ID up|down     a page towards the maximum (down) or minimum (up)
//   key KEY [KEY...]       tab, shift+tab, space, enter, esc, left, right, up, down,
//                          home, end, pgup, pgdn, backspace, delete, f1, f4, alt+X, or one character
//   ok | cancel | apply
// Answers false with a message naming the line on the first fault.
ZEL_EXPORT bool ZelParseUserScript(std::string_view text, std::vector<ZelUserAction>* actions,
                                   std::string* error);
