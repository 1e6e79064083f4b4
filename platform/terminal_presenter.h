// The terminal presenter's layout: the open frame drawn into a grid of
// character cells. Private to platform/ and its tests.
#pragma once

#include <zelimgio/ui.h>

#include <string>
#include <vector>

namespace zel::ui {

// One dialog-unit column is 5/16 of a cell and one dialog-unit row 1/8 of a
// cell: a cell is 3.2 dialog units wide (monospaced text needs a little more
// room than the proportional font the templates were drawn for) and 8 high.
inline int CellColumn(int pixelX) { return pixelX * 5 / 24; }
inline int CellRow(int pixelY) { return pixelY / 13; }
inline int PixelOfColumn(int column) { return column * 24 / 5 + 2; }  // the cell's middle

enum CellAttr : unsigned {
  kAttrNone = 0,
  kAttrReverse = 1,
  kAttrUnderline = 2,
  kAttrBold = 4,
  kAttrDim = 8,
  kAttrLine = 16,  // ch is a line-drawing letter: '-', '|', '+' or a corner
};

struct Cell {
  char ch = ' ';
  unsigned attr = kAttrNone;
};

struct Canvas {
  int cols = 0;
  int rows = 0;
  std::vector<Cell> cells;
  int cursorRow = -1;  // the caret of the focused edit box, or -1
  int cursorCol = -1;
  int originRow = 0;  // where the frame's top-left corner was drawn
  int originCol = 0;

  Canvas(int c, int r)
      : cols(c), rows(r), cells(static_cast<std::size_t>(c > 0 && r > 0 ? c * r : 0)) {}
  void Put(int row, int col, char ch, unsigned attr = kAttrNone);
  void Text(int row, int col, const std::string& text, int width, unsigned attr = kAttrNone);
  std::vector<std::string> Lines() const;  // plain text, line drawing as - | +
};

// Where a window appears, in cells relative to the frame's top-left corner.
struct CellRect {
  int row, col, width, height;
};
CellRect CellsOf(HWND window);

// Draws the frame (border and caption, tab strip, the visible controls, the
// dropped list of a combo box last, the page's help over the page while the
// frame shows it) and the line of keys below it.
void DrawFrame(ZelFrameView& frame, Canvas& canvas);

// The line of keys under the frame: the keys that fit in `width` cells, page
// keys only when there are several pages, F4 only for a page with a list.
std::string KeyLine(ZelFrameView& frame, int width);

// Frame size in cells, the key line included.
void FrameCells(ZelFrameView& frame, int* cols, int* rows);

// The control under a cell (relative to the frame), preferring the smallest;
// statics and group boxes are not hit.
HWND ControlAt(ZelFrameView& frame, int row, int col);
// The page tab under a cell of the tab strip, or -1.
int TabAt(ZelFrameView& frame, int row, int col);
// The item of a dropped list under a cell, or -1; `combo` receives the box.
int ListItemAt(ZelFrameView& frame, int row, int col, HWND* combo);

}  // namespace zel::ui
