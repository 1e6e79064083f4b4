// The interactive terminal presenter: draws the frame with curses on the
// controlling terminal and turns keys and mouse events into user input. Built
// as libzelplatform-terminal.so, which ZelCreateTerminalPresenter loads.
#include "platform/terminal_presenter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>

#include "platform/dialog_internal.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace zel::ui {
namespace {

// Plain ASCII lines: they read the same on every terminal, in every locale, and
// in a captured screen.
chtype LineChar(char c) { return c == '-' || c == '|' ? static_cast<chtype>(c) : '+'; }

class TerminalPresenter final : public ZelFramePresenter {
 public:
  HRESULT Present(ZelFrameView& frame) override {
    // The controlling terminal, so that the host's standard output stays its own.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) return E_FAIL;
    SCREEN* screen = newterm(nullptr, tty, tty);
    if (!screen) {
      std::fclose(tty);
      return E_FAIL;
    }
    set_term(screen);
    raw();  // Ctrl+C cancels the frame instead of ending the host with the terminal in disarray
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(25);
    mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED | REPORT_MOUSE_POSITION, nullptr);
    mouseinterval(0);
    ctrlPageDown_ = KeyCode("kNXT5");
    ctrlPageUp_ = KeyCode("kPRV5");

    while (!frame.Closed()) {
      Draw(frame);
      int ch = wgetch(stdscr);
      if (ch == ERR) continue;
      Handle(frame, ch);
    }
    endwin();
    delscreen(screen);
    std::fclose(tty);
    return S_OK;
  }

 private:
  void Draw(ZelFrameView& frame) {
    int cols, rows;
    FrameCells(frame, &cols, &rows);
    Canvas canvas(COLS, LINES);
    canvas.originCol = std::max(0, (COLS - cols) / 2);
    canvas.originRow = std::max(0, (LINES - rows) / 2);
    originRow_ = canvas.originRow;
    originCol_ = canvas.originCol;
    DrawFrame(frame, canvas);
    if (cols > COLS || rows > LINES)
      canvas.Text(0, 0, "The terminal is too small for this frame: " + std::to_string(cols) + "x" +
                            std::to_string(rows) + " needed.", COLS, kAttrReverse);
    werase(stdscr);
    for (int r = 0; r < canvas.rows; ++r)
      for (int c = 0; c < canvas.cols; ++c) {
        const Cell& cell = canvas.cells[static_cast<std::size_t>(r * canvas.cols + c)];
        chtype ch = (cell.attr & kAttrLine) ? LineChar(cell.ch) : static_cast<chtype>(static_cast<unsigned char>(cell.ch));
        if (cell.attr & kAttrReverse) ch |= A_REVERSE;
        if (cell.attr & kAttrUnderline) ch |= A_UNDERLINE;
        if (cell.attr & kAttrBold) ch |= A_BOLD;
        if (cell.attr & kAttrDim) ch |= A_DIM;
        if (r == canvas.rows - 1 && c == canvas.cols - 1) {
          mvwinsch(stdscr, r, c, ch);  // the last cell, without scrolling
        } else {
          mvwaddch(stdscr, r, c, ch);
        }
      }
    if (canvas.cursorRow >= 0) {
      curs_set(1);
      wmove(stdscr, canvas.cursorRow, canvas.cursorCol);
    } else {
      curs_set(0);
    }
    wrefresh(stdscr);
  }

  // The key code curses gives an extended key capability, or 0.
  static int KeyCode(const char* capability) {
    char* sequence = tigetstr(capability);
    if (!sequence || sequence == reinterpret_cast<char*>(-1)) return 0;
    int code = key_defined(sequence);
    return code > 0 ? code : 0;
  }

  void EnsureFocus(ZelFrameView& frame) {
    if (!GetFocus()) SetFocus(GetDlgItem(frame.FrameWindow(), IDOK));
  }

  void Handle(ZelFrameView& frame, int ch) {
    EnsureFocus(frame);
    if (ch == KEY_MOUSE) {
      Mouse(frame);
      return;
    }
    if (ch == KEY_RESIZE) return;
    if (ch == 3) {  // Ctrl+C
      SendMessage(frame.FrameWindow(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                  reinterpret_cast<LPARAM>(GetDlgItem(frame.FrameWindow(), IDCANCEL)));
      return;
    }
    if (ch == 27) {
      // Escape alone, or Alt with the next key.
      nodelay(stdscr, TRUE);
      int next = wgetch(stdscr);
      nodelay(stdscr, FALSE);
      if (next == ERR || next == 27) {
        ZelUserKey(VK_ESCAPE);
      } else if (next == KEY_DOWN || next == KEY_UP) {
        ZelUserKey(next == KEY_DOWN ? VK_DOWN : VK_UP, kZelAlt);
      } else if (next > ' ' && next < 0x7F) {
        ZelUserKey(static_cast<UINT>(std::toupper(next)), kZelAlt);
      }
      return;
    }
    if (ctrlPageDown_ > 0 && ch == ctrlPageDown_) {
      ZelUserKey(VK_NEXT, kZelControl);
      return;
    }
    if (ctrlPageUp_ > 0 && ch == ctrlPageUp_) {
      ZelUserKey(VK_PRIOR, kZelControl);
      return;
    }
    switch (ch) {
      case '\t': ZelUserKey(VK_TAB); return;
      case KEY_BTAB: ZelUserKey(VK_TAB, kZelShift); return;
      case '\r':
      case '\n':
      case KEY_ENTER: ZelUserKey(VK_RETURN); return;
      case KEY_LEFT: ZelUserKey(VK_LEFT); return;
      case KEY_RIGHT: ZelUserKey(VK_RIGHT); return;
      case KEY_UP: ZelUserKey(VK_UP); return;
      case KEY_DOWN: ZelUserKey(VK_DOWN); return;
      case KEY_HOME: ZelUserKey(VK_HOME); return;
      case KEY_END: ZelUserKey(VK_END); return;
      case KEY_PPAGE: ZelUserKey(VK_PRIOR); return;
      case KEY_NPAGE: ZelUserKey(VK_NEXT); return;
      case KEY_DC: ZelUserKey(VK_DELETE); return;
      case KEY_BACKSPACE:
      case 127:
      case 8: ZelUserKey(VK_BACK); return;
      case ' ': ZelUserKey(VK_SPACE); return;
    }
    if (ch == KEY_F(4)) {
      ZelUserKey(VK_F4);
      return;
    }
    if (ch > ' ' && ch < 0x7F) ZelUserChar(static_cast<char>(ch));
  }

  void Mouse(ZelFrameView& frame) {
    MEVENT e;
    if (getmouse(&e) != OK) return;
    int row = e.y - originRow_, col = e.x - originCol_;
    if (e.bstate & BUTTON1_PRESSED) {
      HWND combo;
      int item = ListItemAt(frame, row, col, &combo);
      if (combo) {
        if (item >= 0)
          SendMessage(combo, kZwmChooseItem, static_cast<WPARAM>(item), 0);
        else
          SendMessage(combo, kZwmCancelList, 0, 0);
        return;
      }
      int tab = TabAt(frame, row, col);
      if (tab >= 0) {
        frame.SelectPage(tab);
        return;
      }
      HWND target = ControlAt(frame, row, col);
      if (!target || !IsWindowVisible(target) || !IsWindowEnabled(target)) return;
      capture_ = target;
      SendMessage(target, WM_LBUTTONDOWN, MK_LBUTTON, PointIn(target, row, col));
    } else if (e.bstate & BUTTON1_RELEASED) {
      if (IsWindow(capture_)) SendMessage(capture_, WM_LBUTTONUP, 0, PointIn(capture_, row, col));
      capture_ = nullptr;
    } else if (e.bstate & REPORT_MOUSE_POSITION) {
      if (IsWindow(capture_)) SendMessage(capture_, WM_MOUSEMOVE, MK_LBUTTON, PointIn(capture_, row, col));
    }
  }

  // A cell as a point in the window's client pixels.
  static LPARAM PointIn(HWND window, int row, int col) {
    ZelWindow* w = Lookup(window);
    RECT r = AbsoluteRect(w);
    int x = PixelOfColumn(col) - static_cast<int>(r.left);
    int y = static_cast<int>(r.bottom - r.top) / 2;
    (void)row;
    return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y));
  }

  int originRow_ = 0;
  int originCol_ = 0;
  int ctrlPageDown_ = 0;
  int ctrlPageUp_ = 0;
  HWND capture_ = nullptr;
};

}  // namespace
}  // namespace zel::ui

// The plug-in's entry: a new presenter, for libzelplatform to own.
ZEL_API ZelFramePresenter* ZelNewTerminalPresenter() {
  return new (std::nothrow) zel::ui::TerminalPresenter();
}
