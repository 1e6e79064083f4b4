// The interactive terminal presenter: draws the frame with curses on the
// controlling terminal and turns keys and mouse events into user input. Built
// as libzelplatform-terminal.so, which ZelCreateTerminalPresenter loads.
#include "platform/terminal_presenter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/dialog_internal.h"

#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>  // last: it names its capabilities as macros (lines, tab, ...)

namespace zel::ui {
namespace {

// Plain ASCII lines: they read the same on every terminal, in every locale, and
// in a captured screen.
chtype LineChar(char c) { return c == '-' || c == '|' ? static_cast<chtype>(c) : '+'; }

// Whether curses can draw the frame on the terminal that TERM names, asked of
// the terminal database before anything is written to the terminal.
HRESULT CheckTerminal(int fd) {
  const char* term = std::getenv("TERM");
  if (!term || !*term) return ZEL_E_TERMUNSET;
  int error = 0;
  if (setupterm(term, fd, &error) != OK) return error == 0 ? ZEL_E_TERMUNKNOWN : ZEL_E_TERMUNUSABLE;
  // The frame needs cursor addressing and a way to clear; a printing or dumb
  // terminal has neither and would show the frame as a stream of lines.
  auto has = [](const char* capability) {
    char* s = tigetstr(capability);
    return s && s != reinterpret_cast<char*>(-1);
  };
  bool usable = tigetflag("hc") <= 0 && has("cup") && has("clear");
  del_curterm(cur_term);
  return usable ? S_OK : ZEL_E_TERMUNUSABLE;
}

class TerminalPresenter final : public ZelFramePresenter {
 public:
  HRESULT Present(ZelFrameView& frame) override {
    // The controlling terminal, so that the host's standard output stays its own.
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty) return ZEL_E_NOTERMINAL;
    if (HRESULT hr = CheckTerminal(fileno(tty)); FAILED(hr)) {
      std::fclose(tty);
      return hr;
    }
    SCREEN* screen = newterm(nullptr, tty, tty);
    if (!screen) {
      std::fclose(tty);
      return ZEL_E_TERMUNUSABLE;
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
    altDown_ = KeyCode("kDN3");
    altUp_ = KeyCode("kUP3");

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
      canvas.Text(0, 0,
                  "The terminal is too small for this frame: " + std::to_string(cols) + "x" +
                      std::to_string(rows) + " needed.",
                  COLS, kAttrReverse);
    werase(stdscr);
    for (int r = 0; r < canvas.rows; ++r)
      for (int c = 0; c < canvas.cols; ++c) {
        const Cell& cell = canvas.cells[static_cast<std::size_t>(r) * canvas.cols + c];
        chtype ch = (cell.attr & kAttrLine)
                        ? LineChar(cell.ch)
                        : static_cast<chtype>(static_cast<unsigned char>(cell.ch));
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
    if ((altDown_ > 0 && ch == altDown_) || (altUp_ > 0 && ch == altUp_)) {
      ZelUserKey(ch == altDown_ ? VK_DOWN : VK_UP, kZelAlt);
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
    if (ch == KEY_F(4) || ch == KEY_F(1)) {
      ZelUserKey(ch == KEY_F(4) ? VK_F4 : VK_F1);
      return;
    }
    if (ch > ' ' && ch < 0x7F) ZelUserChar(static_cast<char>(ch));
  }

  void Mouse(ZelFrameView& frame) {
    MEVENT e;
    if (getmouse(&e) != OK) return;
    int row = e.y - originRow_, col = e.x - originCol_;
    if ((e.bstate & BUTTON1_PRESSED) && !frame.HelpText().empty()) {
      frame.ShowHelp(false);  // a click anywhere goes back to the page
      return;
    }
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
      int page = TabAt(frame, row, col);
      if (page >= 0) {
        frame.SelectPage(page);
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
      if (IsWindow(capture_))
        SendMessage(capture_, WM_MOUSEMOVE, MK_LBUTTON, PointIn(capture_, row, col));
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
  int altDown_ = 0;
  int altUp_ = 0;
  HWND capture_ = nullptr;
};

}  // namespace
}  // namespace zel::ui

// The plug-in's entry: a new presenter, for libzelplatform to own.
ZEL_API ZelFramePresenter* ZelNewTerminalPresenter() {
  return new (std::nothrow) zel::ui::TerminalPresenter();
}
