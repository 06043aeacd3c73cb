// The matrix over FLTK: an Fl_Table that draws every cell straight from the
// layer's cell store. A cell write asks for that cell's repaint only, and
// FLTK coalesces the repaints into one drawing pass.
#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Table.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>

#include "gui/fltk_mouse.hpp"
#include "gui/fltk_peer.hpp"
#include "gui/matrix_element.hpp"
#include "gui/mouse_status.hpp"

namespace gui::detail {

namespace {

constexpr std::uint32_t title_colour = 0xC0C0C0;
constexpr std::uint32_t cell_colour = 0xFFFFFF;

class Table : public Fl_Table {
 public:
  // The group is closed with end() at once, so that widgets made later do not land inside the
  // table; sync() then fills in the counts and sizes.
  explicit Table(MatrixElement& e) : Fl_Table(0, 0, 10, 10), e_(e) {
    end();
    box(FL_FLAT_BOX);
    color(FL_WHITE);
    col_header(1);
    row_header(1);
    sync();
  }

  // Counts, widths and heights from the element.
  void sync() {
    Metrics& m = state().backend.load()->metrics();
    rows(e_.cells.lines());
    cols(e_.cells.columns());
    const int h = e_.line_height(m);
    row_height_all(h);
    col_header_height(h);
    // FLTK counts columns from 0, while the element keeps the line titles in column 0: element
    // column 3 sets col_width(2). A title column of width 0 switches the row header off.
    const int w0 = e_.column_width(0, m);
    row_header(w0 > 0);
    if (w0 > 0) row_header_width(w0);
    for (int c = 1; c <= e_.cells.columns(); ++c) col_width(c - 1, e_.column_width(c, m));
    col_resize(e_.resizable());
    // Kept so that a drawing pass can set the font without working it out again.
    face_ = fl_face(e_.font());
    size_ = fl_size(e_.font());
    redraw();
  }

  // Cell 2:3 is row 1, column 2 for FLTK. Whatever lies outside the body takes a full redraw,
  // because redraw_range covers body cells only.
  void redraw_cell(int line, int column) {
    if (line >= 1 && column >= 1 && line <= rows() && column <= cols())
      redraw_range(line - 1, line - 1, column - 1, column - 1);
    else
      redraw();  // a title
  }

  // A cell's rectangle as shown now, from the table's top left corner.
  Rect cell_rect(int line, int column) {
    int X = 0, Y = 0, W = 0, H = 0;
    // find_cell has no context for the corner, so its rectangle is put together from the inner
    // origin and the two header sizes.
    if (line == 0 && column == 0) {
      X = wix;
      Y = wiy;
      W = row_header() ? row_header_width() : 0;
      H = col_header_height();
    } else {
      TableContext ctx = line == 0     ? CONTEXT_COL_HEADER
                         : column == 0 ? CONTEXT_ROW_HEADER
                                       : CONTEXT_CELL;
      // For a title, one index would be -1 and is raised to 0; a header's place depends on the
      // other index alone.
      find_cell(ctx, std::max(line - 1, 0), std::max(column - 1, 0), X, Y, W, H);
    }
    return Rect{X - x(), Y - y(), W, H};
  }

 protected:
  void draw() override {
    Fl_Table::draw();
    // The corner cell 0:0, which the table leaves to its owner.
    if (row_header() && col_header()) {
      const int w = row_header_width(), h = col_header_height();
      fl_push_clip(wix, wiy, w, h);
      // paint draws with whatever font is current, so it is set here too.
      fl_font(face_, size_);
      paint(0, 0, wix, wiy, w, h);
      fl_pop_clip();
    }
  }

  void draw_cell(TableContext ctx, int R, int C, int X, int Y, int W, int H) override {
    switch (ctx) {
      case CONTEXT_STARTPAGE:
        // FLTK starts a drawing pass with this context, so the font set here holds for the cells
        // that follow.
        fl_font(face_, size_);
        return;
      case CONTEXT_COL_HEADER:
        paint(0, C + 1, X, Y, W, H);
        return;
      case CONTEXT_ROW_HEADER:
        paint(R + 1, 0, X, Y, W, H);
        return;
      case CONTEXT_CELL:
        paint(R + 1, C + 1, X, Y, W, H);
        return;
      default:
        return;
    }
  }

  int handle(int event) override {
    if (event == FL_PUSH) {
      int R = 0, C = 0;
      ResizeFlag resizing = RESIZE_NONE;
      const TableContext ctx = cursor2rowcol(R, C, resizing);
      // A press on a resize border stays with the table. Other presses are renumbered first: R =
      // 1, C = 2 in the body is cell 2:3, and in the column header it is 0:3.
      if (resizing == RESIZE_NONE &&
          (ctx == CONTEXT_CELL || ctx == CONTEXT_ROW_HEADER || ctx == CONTEXT_COL_HEADER)) {
        const int line = ctx == CONTEXT_COL_HEADER ? 0 : R + 1;
        const int column = ctx == CONTEXT_ROW_HEADER ? 0 : C + 1;
        // The table handles the press before the callback runs, so its own state is already up to
        // date in user_click. Returning at least 1 claims the event.
        const int used = Fl_Table::handle(event);
        e_.user_click(line, column, fltk_status(Fl::event_button()));
        return used ? used : 1;
      }
    }
    return Fl_Table::handle(event);
  }

 private:
  void paint(int line, int column, int X, int Y, int W, int H) {
    const MatrixCells& cells = e_.cells;
    const bool title = line == 0 || column == 0;
    const std::uint32_t rgb = cells.has_colour(line, column) ? cells.colour(line, column)
                              : title                        ? title_colour
                                                             : cell_colour;
    // The colour is packed as 0xRRGGBB: 0xC0C0C0 splits into 192, 192, 192.
    fl_color(fl_rgb_color(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF));
    fl_rectf(X, Y, W, H);
    const std::string& text = cells.value(line, column);
    if (!text.empty()) {
      fl_color(FL_BLACK);
      Fl_Align align = FL_ALIGN_CENTER;
      switch (e_.alignment(column)) {
        case CellAlign::left:
          align = FL_ALIGN_LEFT;
          break;
        case CellAlign::right:
          align = FL_ALIGN_RIGHT;
          break;
        case CellAlign::center:
          break;
      }
      // The final 0 turns off FLTK's symbol drawing, so a text that begins with @ is shown as it
      // is written. The clip flag keeps long text inside the cell.
      fl_draw(text.c_str(), X + matrix_cell_pad, Y, W - 2 * matrix_cell_pad, H,
              align | FL_ALIGN_CLIP, nullptr, 0);
    }
    // The grid: one line on the right and at the bottom of each cell.
    fl_color(FL_DARK3);
    fl_xyline(X, Y + H - 1, X + W - 1);
    fl_yxline(X + W - 1, Y, Y + H - 1);
  }

  MatrixElement& e_;
  int face_ = FL_HELVETICA, size_ = FL_NORMAL_SIZE;
};

class TablePeer : public WidgetPeer, public MatrixView {
 public:
  TablePeer(MatrixElement& e, Table* t, void* parent) : WidgetPeer(e, t, parent), table(t) {}

  void apply(const AttrName& n, const std::string& v) override {
    if (n.lin) {
      // paint takes only text and colour from the single cell, so other cell attributes need no
      // repaint.
      if (n.base.empty() || n.base == "BGCOLOR") table->redraw_cell(*n.lin, *n.col);
      return;
    }
    if (n.is("REDRAW") || n.is("CLEARVALUE") || n.is("CLEARATTRIB")) {
      // WIDTH and ALIGNMENT can carry a column number, so their base is compared, not the whole
      // name.
      table->redraw();
    } else if (n.is("NUMLIN") || n.is("NUMCOL") || n.base == "WIDTH" || n.is("WIDTHDEF") ||
               n.is("FONT") || n.is("RESIZEMATRIX") || n.base == "ALIGNMENT") {
      table->sync();
    } else if (n.is("BGCOLOR")) {
      WidgetPeer::apply(n, v);
    }
  }
  Rect cell_rect(int line, int column) override { return table->cell_rect(line, column); }

  Table* table;
};

}  // namespace

std::unique_ptr<Peer> MatrixElement::make_fltk_peer(void* parent) {
  // FLTK adds a new widget to the current group. Clearing it leaves the parent passed to the peer
  // as the only one.
  Fl_Group::current(nullptr);
  return std::make_unique<TablePeer>(*this, new Table(*this), parent);
}

}  // namespace gui::detail
