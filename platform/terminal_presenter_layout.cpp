// The terminal presenter's drawing: windows placed from their pixel rectangles
// (themselves from dialog units) onto character cells.
#include <algorithm>

#include "platform/dialog_internal.h"
#include "platform/terminal_presenter.h"

namespace zel::ui {
namespace {

// Draws a dialog frame into a grid of character cells and maps a cell back to a tab, control or
// list item. DrawFrame paints in layers, each over the last: border and caption, tabs, the tree of
// visible controls, dropped lists, help, and the key line. CellsOf turns pixel rectangles into
// cells for both drawing and hit testing, and Tabs, ListRows and ListFirst are shared in the same
// way, so a click lands on what was drawn. Drawing adds the canvas origin; hit tests take cells
// relative to the frame.
constexpr int kTabRow = 1;

// Removes mnemonic markers and reports where the first marked letter lands in the result, or -1.
// "Sa&ve" gives "Save" with 2, "A&&B" gives "A&B" with -1, and an ampersand at the very end stays
// as text.
std::string Strip(const std::string& text, int* mnemonicAt) {
  std::string out;
  *mnemonicAt = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) {
      ++i;
      if (text[i] != '&' && *mnemonicAt < 0) *mnemonicAt = static_cast<int>(out.size());
    }
    out += text[i];
  }
  return out;
}

// Text with its mnemonic letter underlined.
void Label(Canvas& c, int row, int col, const std::string& text, int width, unsigned attr) {
  int m;
  std::string s = Strip(text, &m);
  c.Text(row, col, s, width, attr);
  // Put clips to the canvas but not to the label's width, so a mnemonic beyond the width must be
  // left out here.
  if (m >= 0 && m < width)
    c.Put(row, col + m, s[static_cast<std::size_t>(m)], attr | kAttrUnderline);
}

// The corner letters follow the VT100 line-drawing set: l and k on top, m and j below. They count
// as line drawing only together with kAttrLine; without it they are ordinary letters. Under two
// cells in either direction nothing is drawn.
void Box(Canvas& c, int row, int col, int width, int height, unsigned attr = kAttrNone) {
  if (width < 2 || height < 2) return;
  int r2 = row + height - 1, c2 = col + width - 1;
  for (int x = col + 1; x < c2; ++x) {
    c.Put(row, x, '-', attr | kAttrLine);
    c.Put(r2, x, '-', attr | kAttrLine);
  }
  for (int y = row + 1; y < r2; ++y) {
    c.Put(y, col, '|', attr | kAttrLine);
    c.Put(y, c2, '|', attr | kAttrLine);
  }
  c.Put(row, col, 'l', attr | kAttrLine);
  c.Put(row, c2, 'k', attr | kAttrLine);
  c.Put(r2, col, 'm', attr | kAttrLine);
  c.Put(r2, c2, 'j', attr | kAttrLine);
}

bool IsBox(const ZelWindow* w) {
  return w->kind == ZelWindowKind::kDialog ||
         (w->kind == ZelWindowKind::kButton && ButtonType(w) == BS_GROUPBOX);
}

// Subtracts two converted columns instead of converting the offset alone, so the result follows
// the grid the control itself sits on. With the left edge at pixel 4 and an offset of 1, this
// gives 25 / 24 - 20 / 24 = 1, while the offset alone would give 0.
int ColumnOfPosition(ZelWindow* w, int position) {
  RECT r = AbsoluteRect(w);
  return CellColumn(static_cast<int>(r.left) + TrackbarPixelOf(w, position)) -
         CellColumn(static_cast<int>(r.left));
}

void DrawControl(Canvas& c, ZelWindow* w, bool focused) {
  CellRect cr = CellsOf(w);
  int row = cr.row + c.originRow, col = cr.col + c.originCol;
  unsigned base = IsEffectivelyEnabled(w) ? kAttrNone : kAttrDim;
  switch (w->kind) {
    case ZelWindowKind::kStatic: Label(c, row, col, w->text, cr.width, base); break;
    case ZelWindowKind::kButton: {
      DWORD type = ButtonType(w);
      if (type == BS_GROUPBOX) {
        Box(c, row, col, cr.width, cr.height, base);
        int m;
        std::string s = Strip(w->text, &m);
        // Written over the top border just drawn, with a blank on either side; with no caption the
        // border stays unbroken.
        if (!s.empty()) Label(c, row, col + 1, " " + w->text + " ", cr.width - 2, base);
        break;
      }
      unsigned attr = base | (focused ? kAttrReverse : kAttrNone);
      if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) {
        int m;
        int len = static_cast<int>(Strip(w->text, &m).size());
        // Centres the caption between the brackets: a button 12 cells wide with "OK" gets a pad of
        // (12 - 2 - 2) / 2 = 4, so the text starts at cell 5. A caption too long for the button
        // gets 0 and is cut on the right.
        int pad = std::max(0, (cr.width - 2 - len) / 2);
        std::string blank(static_cast<std::size_t>(std::max(cr.width, 0)), ' ');
        // Fills the whole width first, so that focus shows as one solid reversed bar and not just
        // behind the letters.
        c.Text(row, col, blank, cr.width, attr);
        c.Put(row, col, '[', attr);
        c.Put(row, col + cr.width - 1, ']', attr);
        Label(c, row, col + 1 + pad, w->text, cr.width - 2 - pad,
              attr | (type == BS_DEFPUSHBUTTON ? kAttrBold : kAttrNone));
        break;
      }
      bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
      char mark = w->check == BST_CHECKED         ? (radio ? '*' : 'x')
                  : w->check == BST_INDETERMINATE ? '-'
                                                  : ' ';
      std::string box = radio ? std::string("(") + mark + ") " : std::string("[") + mark + "] ";
      c.Text(row, col, box, cr.width, base);
      // The mark and its trailing blank take four cells. Only the text after them is reversed on
      // focus.
      Label(c, row, col + 4, w->text, cr.width - 4, attr);
      break;
    }
    case ZelWindowKind::kCombo: {
      unsigned attr = base | (focused ? kAttrReverse : kAttrNone);
      std::string text = w->selection >= 0 ? w->items[static_cast<std::size_t>(w->selection)] : "";
      // Three cells go to "[", "v" and "]"; the field is padded or cut to the rest, which keeps
      // the arrow at the right edge whatever the selection. A negative selection shows an empty
      // field.
      std::string field(static_cast<std::size_t>(std::max(cr.width - 3, 0)), ' ');
      field.replace(0, std::min(field.size(), text.size()), text.substr(0, field.size()));
      c.Text(row, col, "[" + field + "v]", cr.width, attr);
      break;
    }
    case ZelWindowKind::kEdit: {
      // "[text]": the brackets show the box on terminals without underline.
      int width = std::max(cr.width - 2, 1);
      int caret = std::clamp(w->selEnd, 0, static_cast<int>(w->text.size()));
      // Scrolls just far enough to keep the caret in the last cell: with 10 cells and the caret at
      // 25 the text starts at 16, and the caret falls on cell 9. Without focus the text shows from
      // its beginning.
      int scroll = focused && caret >= width ? caret - width + 1 : 0;
      int lo = std::min(w->selStart, w->selEnd), hi = std::max(w->selStart, w->selEnd);
      c.Put(row, col, '[', base);
      for (int i = 0; i < width; ++i) {
        int at = scroll + i;
        char ch =
            at < static_cast<int>(w->text.size()) ? w->text[static_cast<std::size_t>(at)] : ' ';
        // The selection is half open: the character at `hi` is not part of it, and equal ends
        // select nothing.
        bool selected = focused && at >= lo && at < hi;
        c.Put(row, col + 1 + i, ch, base | kAttrUnderline | (selected ? kAttrReverse : kAttrNone));
      }
      c.Put(row, col + 1 + width, ']', base);
      if (focused) {
        // Canvas coordinates, origin included. No other control sets the cursor, so it keeps its
        // -1 unless a focused edit box is drawn.
        c.cursorRow = row;
        c.cursorCol = col + 1 + std::min(caret - scroll, width - 1);
      }
      break;
    }
    case ZelWindowKind::kTrackbar: {
      for (int i = 0; i < cr.width; ++i) c.Put(row, col + i, '-', base | kAttrLine);
      if (!(w->style & TBS_NOTICKS)) {
        std::vector<int> tics = w->tics;
        // The two ends get a tick even without automatic ticks; the loop below therefore adds only
        // positions strictly between them.
        tics.push_back(w->rangeMin);
        tics.push_back(w->rangeMax);
        if (w->style & TBS_AUTOTICKS)
          for (int p = w->rangeMin + w->ticFrequency; p < w->rangeMax; p += w->ticFrequency)
            tics.push_back(p);
        for (int p : tics) {
          int x = ColumnOfPosition(w, p);
          if (x >= 0 && x < cr.width) c.Put(row, col + x, '+', base | kAttrLine);
        }
      }
      // Drawn after the ticks so the thumb stays visible on top of one. It is clamped into the
      // bar, whereas a tick outside the bar is dropped.
      int x = std::clamp(ColumnOfPosition(w, w->position), 0, std::max(cr.width - 1, 0));
      c.Put(row, col + x, '#', base | (focused ? kAttrReverse : kAttrBold));
      break;
    }
    case ZelWindowKind::kDialog: break;
  }
}

// Hidden children are skipped together with everything under them. Dropped combo boxes are only
// gathered here, because a list drawn at once would be overwritten by controls that come later in
// the tree.
void DrawTree(Canvas& c, ZelWindow* w, ZelWindow* focus, std::vector<ZelWindow*>& dropped) {
  for (ZelWindow* child : w->children) {
    if (!(child->style & WS_VISIBLE)) continue;
    DrawControl(c, child, child == focus);
    if (child->kind == ZelWindowKind::kCombo && child->dropped) dropped.push_back(child);
    if (child->kind == ZelWindowKind::kDialog) DrawTree(c, child, focus, dropped);
  }
}

// Rows of a dropped list: below the box, as many as the template's height holds.
int ListRows(const ZelWindow* combo) {
  // One row less than the height holds, but at least one: 78 pixels are 6 rows, which leaves 5. An
  // empty list still gets 0 rows from the minimum below.
  int fit = std::max(1, CellRow(combo->listHeight) - 1);
  return std::min(static_cast<int>(combo->items.size()), fit);
}

// The first item shown, worked out from the highlight alone, with no stored scroll position. Of 10
// items in 5 rows, highlight 7 gives 3, so items 3 to 7 show; highlight 2 or none gives 0.
int ListFirst(const ZelWindow* combo) {
  int rows = ListRows(combo);
  int h = std::max(combo->highlight, 0);
  return std::clamp(h - rows + 1, 0, std::max(0, static_cast<int>(combo->items.size()) - rows));
}

// The list in a box under the field, the highlighted item in reverse video.
void DrawList(Canvas& c, ZelWindow* combo) {
  CellRect cr = CellsOf(combo);
  int rows = ListRows(combo), first = ListFirst(combo);
  int row = c.originRow + cr.row + 1, col = c.originCol + cr.col;
  int inner = std::max(cr.width - 2, 0);
  for (int i = 0; i < rows; ++i) {
    int item = first + i;
    std::string text = combo->items[static_cast<std::size_t>(item)];
    // Padding to the full inner width makes each row cover the controls underneath it.
    text.resize(static_cast<std::size_t>(inner), ' ');
    c.Put(row + i, col, '|', kAttrLine);
    c.Text(row + i, col + 1, text, inner, item == combo->highlight ? kAttrReverse : kAttrNone);
    c.Put(row + i, col + cr.width - 1, '|', kAttrLine);
  }
  c.Put(row + rows, col, 'm', kAttrLine);
  for (int x = 1; x < cr.width - 1; ++x) c.Put(row + rows, col + x, '-', kAttrLine);
  c.Put(row + rows, col + cr.width - 1, 'j', kAttrLine);
}

// Word-wrapped lines of `text` at most `width` wide.
std::vector<std::string> Wrap(const std::string& text, int width) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string para = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    while (static_cast<int>(para.size()) > width && width > 0) {
      // The search includes index `width` itself, so a line that fills the width exactly is kept
      // whole: at width 10, "alpha beta gamma" is cut at 10 into "alpha beta" and "  gamma".
      std::size_t cut = para.rfind(' ', static_cast<std::size_t>(width));
      if (cut == std::string::npos || cut == 0) cut = static_cast<std::size_t>(width);
      out.push_back(para.substr(0, cut));
      para.erase(0, cut < para.size() && para[cut] == ' ' ? cut + 1 : cut);
      para.insert(0, "  ");  // a description goes on indented
    }
    out.push_back(para);
  }
  return out;
}

// The current page's help in place of the page and the buttons.
void DrawHelp(ZelFrameView& frame, Canvas& c, int cols, int rows) {
  int top = c.originRow + kTabRow + 2, left = c.originCol + 1;
  // The rows left between the line under the tabs and the bottom border: of 20 rows, 15 remain,
  // from row 3 to row 17.
  int width = cols - 2, height = rows - kTabRow - 4;
  std::string blank(static_cast<std::size_t>(std::max(width, 0)), ' ');
  for (int r = 0; r < height; ++r) c.Text(top + r, left, blank, width);
  int m;
  c.Text(top, left + 2, "Help: " + Strip(frame.PageTitle(frame.CurrentPage()), &m), width - 4,
         kAttrBold);
  std::vector<std::string> lines = Wrap(frame.HelpText(), width - 4);
  // The title and the blank row after it take two rows; help that does not fit below them is cut
  // off.
  for (int i = 0; i < static_cast<int>(lines.size()) && i < height - 2; ++i)
    c.Text(top + 2 + i, left + 2, lines[static_cast<std::size_t>(i)], width - 4);
}

bool HasComboBox(ZelWindow* w) {
  for (ZelWindow* c : w->children)
    if ((c->style & WS_VISIBLE) && (c->kind == ZelWindowKind::kCombo || HasComboBox(c)))
      return true;
  return false;
}

struct TabSpan {
  int col, width;
};

// Column spans of the tabs, for drawing and for TabAt. Each is the stripped title plus two blanks,
// followed by one separator cell: "&General" takes columns 2 to 10, the separator 11, and the next
// tab starts at 12.
std::vector<TabSpan> Tabs(ZelFrameView& frame) {
  std::vector<TabSpan> spans;
  int col = 2;
  for (int i = 0; i < frame.PageCount(); ++i) {
    int m;
    int width = static_cast<int>(Strip(frame.PageTitle(i), &m).size()) + 2;
    spans.push_back({col, width});
    col += width + 1;
  }
  return spans;
}

// A box starts one cell after a label that ends where the box begins.
int LabelGap(ZelWindow* box, const CellRect& r) {
  if (!box->parent || (box->kind != ZelWindowKind::kEdit && box->kind != ZelWindowKind::kCombo))
    return 0;
  int shift = 0;
  for (ZelWindow* s : box->parent->children) {
    if (s->kind != ZelWindowKind::kStatic || !(s->style & WS_VISIBLE)) continue;
    // CellsOf calls LabelGap in turn, but for a static that returns 0 at once, so the recursion
    // stops there.
    CellRect l = CellsOf(s);
    if (l.row != r.row || l.col >= r.col) continue;
    int m;
    int end = l.col + std::min(static_cast<int>(Strip(s->text, &m).size()), l.width);
    // A label at column 2 with 8 letters ends at 10; a box starting at 10 moves by 10 + 1 - 10 =
    // 1. Labels ending earlier give zero or less and change nothing.
    shift = std::max(shift, end + 1 - r.col);
  }
  return shift;
}

// Lists visible windows, parents before children, by the same walk as DrawTree, so what is not
// drawn cannot be hit.
void Collect(ZelWindow* w, std::vector<ZelWindow*>& out) {
  for (ZelWindow* c : w->children) {
    if (!(c->style & WS_VISIBLE)) continue;
    out.push_back(c);
    if (c->kind == ZelWindowKind::kDialog) Collect(c, out);
  }
}

}  // namespace

// Cells outside the canvas are ignored, which lets the drawing code run past the edges without
// checks of its own. The attributes replace the old ones; they are not combined.
void Canvas::Put(int row, int col, char ch, unsigned attr) {
  if (row < 0 || col < 0 || row >= rows || col >= cols) return;
  cells[static_cast<std::size_t>(row) * cols + col] = {ch, attr};
}

void Canvas::Text(int row, int col, const std::string& text, int width, unsigned attr) {
  for (int i = 0; i < width && i < static_cast<int>(text.size()); ++i)
    Put(row, col + i, text[static_cast<std::size_t>(i)], attr);
}

std::vector<std::string> Canvas::Lines() const {
  std::vector<std::string> out;
  for (int r = 0; r < rows; ++r) {
    std::string line;
    for (int c = 0; c < cols; ++c) {
      const Cell& cell = cells[static_cast<std::size_t>(r) * cols + c];
      char ch = cell.ch;
      // Corners and junctions are stored as letters, so the attribute decides: an 'l' in a caption
      // stays 'l', an 'l' in a border becomes '+'.
      if (cell.attr & kAttrLine) ch = (ch == '-' || ch == '|') ? ch : '+';
      line += ch;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

CellRect CellsOf(HWND window) {
  ZelWindow* w = Lookup(window);
  if (!w) return {0, 0, 0, 0};
  RECT r = AbsoluteRect(w);
  int col = CellColumn(static_cast<int>(r.left));
  // Converting both edges, not the pixel width, makes neighbours that share a pixel edge meet
  // without a gap or an overlap.
  int width = std::max(1, CellColumn(static_cast<int>(r.right)) - col);
  if (IsBox(w)) {
    int row = CellRow(static_cast<int>(r.top));
    // The bottom edge is exclusive, hence the 1: from pixel 13 to 39 the box covers rows 1 and 2.
    // An empty rectangle still gets one row.
    int bottom = CellRow(static_cast<int>(std::max(r.bottom - 1, r.top)));
    return {row, col, width, bottom - row + 1};
  }
  // Every other control is one row high, on the row that holds its middle: pixels 20 to 46 have
  // their middle at 33, which is row 2.
  CellRect cells = {CellRow(static_cast<int>(r.top + (r.bottom - r.top) / 2)), col, width, 1};
  if (int shift = LabelGap(w, cells); shift > 0) {
    cells.col += shift;
    // The right edge stays in place as the left one moves, until the minimum of 3 cells, which is
    // what a combo box needs for its brackets and arrow.
    cells.width = std::max(3, cells.width - shift);
  }
  return cells;
}

std::string KeyLine(ZelFrameView& frame, int width) {
  if (!frame.HelpText().empty())
    return std::string("Any key: back to the page")
        .substr(0, static_cast<std::size_t>(std::max(width, 0)));
  ZelWindow* page = Lookup(frame.PageWindow());
  struct Key {
    const char* text;
    int rank;  // the first to go when the line is too long has the highest
    bool offered;
  };
  const Key keys[] = {
      {"Tab: next", 2, true},
      {"Space: toggle", 5, true},
      {"F4: list", 6, page && HasComboBox(page)},
      {"Alt+letter or Ctrl+PgDn: page", 4, frame.PageCount() > 1},
      {"F1: help", 3, true},
      {"Enter: OK", 1, true},
      {"Esc: cancel", 1, true},
  };
  // Each pass drops the keys with the highest remaining rank until the line fits. With all keys
  // offered the line takes 99 cells; at 80, F4 and Space go and 74 remain. Enter and Esc share
  // rank 1 and stay to the last; if even they do not fit, the line is empty.
  for (int dropFrom = 7; dropFrom >= 1; --dropFrom) {
    std::string line;
    for (const Key& k : keys) {
      if (!k.offered || k.rank >= dropFrom + 1) continue;
      line += (line.empty() ? "" : "  ") + std::string(k.text);
    }
    if (static_cast<int>(line.size()) <= width) return line;
  }
  return std::string();
}

// The extra column holds the right border; the two extra rows hold the bottom border and the key
// line. A frame of 480 by 390 pixels gives 101 by 32 cells. Without a frame window both are 0.
void FrameCells(ZelFrameView& frame, int* cols, int* rows) {
  ZelWindow* f = Lookup(frame.FrameWindow());
  if (!f) {
    *cols = *rows = 0;
    return;
  }
  *cols = CellColumn(static_cast<int>(f->rect.right - f->rect.left)) + 1;
  *rows = CellRow(static_cast<int>(f->rect.bottom - f->rect.top)) + 2;
}

void DrawFrame(ZelFrameView& frame, Canvas& c) {
  ZelWindow* f = Lookup(frame.FrameWindow());
  if (!f) return;
  int cols, rows;
  FrameCells(frame, &cols, &rows);
  int r0 = c.originRow, c0 = c.originCol;
  Box(c, r0, c0, cols, rows - 1);
  std::string caption = " " + frame.Caption() + " ";
  c.Text(r0, c0 + std::max(1, (cols - static_cast<int>(caption.size())) / 2), caption, cols - 2,
         kAttrBold);

  std::vector<TabSpan> tabs = Tabs(frame);
  for (int i = 0; i < frame.PageCount(); ++i) {
    unsigned attr = i == frame.CurrentPage() ? (kAttrReverse | kAttrBold) : kAttrNone;
    Label(c, r0 + kTabRow, c0 + tabs[static_cast<std::size_t>(i)].col,
          " " + frame.PageTitle(i) + " ", tabs[static_cast<std::size_t>(i)].width, attr);
    c.Put(r0 + kTabRow,
          c0 + tabs[static_cast<std::size_t>(i)].col + tabs[static_cast<std::size_t>(i)].width, '|',
          kAttrLine);
  }
  // Junctions replace the side borders here, so this must come after Box.
  c.Put(r0 + kTabRow + 1, c0, 't', kAttrLine);
  for (int x = 1; x < cols - 1; ++x) c.Put(r0 + kTabRow + 1, c0 + x, '-', kAttrLine);
  c.Put(r0 + kTabRow + 1, c0 + cols - 1, 'u', kAttrLine);

  std::vector<ZelWindow*> dropped;
  DrawTree(c, f, Lookup(GetFocus()), dropped);
  for (ZelWindow* combo : dropped) DrawList(c, combo);
  if (!frame.HelpText().empty()) DrawHelp(frame, c, cols, rows);
  c.Text(r0 + rows - 1, c0, KeyLine(frame, cols), cols, kAttrDim);
}

// Compares by area so that a small control wins over a larger one around it; on a tie the first in
// tree order stays. A combo box counts with its field only, so cells of its dropped list have to
// be looked up through ListItemAt.
HWND ControlAt(ZelFrameView& frame, int row, int col) {
  ZelWindow* f = Lookup(frame.FrameWindow());
  if (!f) return nullptr;
  std::vector<ZelWindow*> all;
  Collect(f, all);
  ZelWindow* best = nullptr;
  int bestArea = 0;
  for (ZelWindow* w : all) {
    if (IsBox(w) || w->kind == ZelWindowKind::kStatic) continue;
    CellRect r = CellsOf(w);
    if (row < r.row || row >= r.row + r.height || col < r.col || col >= r.col + r.width) continue;
    int area = r.width * r.height;
    if (!best || area < bestArea) {
      best = w;
      bestArea = area;
    }
  }
  return best;
}

// The separator after a tab belongs to neither neighbour and gives -1.
int TabAt(ZelFrameView& frame, int row, int col) {
  if (row != kTabRow) return -1;
  std::vector<TabSpan> tabs = Tabs(frame);
  for (std::size_t i = 0; i < tabs.size(); ++i)
    if (col >= tabs[i].col && col < tabs[i].col + tabs[i].width) return static_cast<int>(i);
  return -1;
}

// Only the first dropped box in tree order is considered. `combo` is set even when the cell misses
// its list, so a caller can tell a click beside an open list from having no open list at all.
int ListItemAt(ZelFrameView& frame, int row, int col, HWND* combo) {
  *combo = nullptr;
  ZelWindow* f = Lookup(frame.FrameWindow());
  if (!f) return -1;
  std::vector<ZelWindow*> all;
  Collect(f, all);
  for (ZelWindow* w : all) {
    if (w->kind != ZelWindowKind::kCombo || !w->dropped) continue;
    *combo = w;
    CellRect r = CellsOf(w);
    int line = row - r.row - 1;
    if (line >= 0 && line < ListRows(w) && col >= r.col && col < r.col + r.width)
      return ListFirst(w) + line;
    return -1;
  }
  return -1;
}

}  // namespace zel::ui
