// Shared pieces of the user-interface tests: a dialog procedure that records the
// notifications it receives, and small templates.
#pragma once

#include <zelimgio/ui.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zel::test {

struct Event {
  UINT message;
  int id;     // control id (WM_COMMAND) or 0
  WORD code;  // notification or scroll code
  WORD high;  // high word of a scroll notification
  bool operator==(const Event&) const = default;
};

inline std::string Describe(const Event& e) {
  return std::to_string(e.message) + "/" + std::to_string(e.id) + "/" + std::to_string(e.code) +
         "/" + std::to_string(e.high);
}

inline void PrintTo(const Event& e, std::ostream* os) { *os << Describe(e); }

inline Event Command(int id, WORD code) { return {WM_COMMAND, id, code, 0}; }
inline Event Scroll(WORD code, WORD high = 0) { return {WM_HSCROLL, 0, code, high}; }

// Records WM_COMMAND and WM_HSCROLL; `onEvent` may act on them.
struct Recorder {
  std::vector<Event> events;
  std::vector<UINT> lifecycle;  // WM_INITDIALOG, WM_DESTROY, WM_NCDESTROY
  WPARAM initFocus = 0;
  INT_PTR initResult = 0;
  bool addControlParent = false;
  std::function<void(HWND, const Event&)> onEvent;

  static INT_PTR Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtr(dialog, DWLP_USER, lParam);
      auto* self = reinterpret_cast<Recorder*>(lParam);
      self->lifecycle.push_back(message);
      self->initFocus = wParam;
      return self->initResult;
    }
    auto* self = reinterpret_cast<Recorder*>(GetWindowLongPtr(dialog, DWLP_USER));
    if (!self) return 0;
    Event e{};
    switch (message) {
      case WM_COMMAND:
        e = {message, LOWORD(wParam), HIWORD(wParam), 0};
        break;
      case WM_HSCROLL:
        e = {message, 0, LOWORD(wParam), HIWORD(wParam)};
        break;
      case WM_STYLECHANGING:
        if (wParam == static_cast<WPARAM>(GWL_EXSTYLE) && self->addControlParent)
          reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew |= WS_EX_CONTROLPARENT;
        return 0;
      case WM_DESTROY:
      case WM_NCDESTROY:
        self->lifecycle.push_back(message);
        return 0;
      default:
        return 0;
    }
    self->events.push_back(e);
    if (self->onEvent) self->onEvent(dialog, e);
    return 1;
  }

  void Clear() { events.clear(); }
};

inline std::string Text(HWND window) {
  char buffer[256];
  GetWindowText(window, buffer, sizeof buffer);
  return buffer;
}

}  // namespace zel::test
