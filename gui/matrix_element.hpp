// The matrix element: a table of text cells addressed "L:C", line 0 the
// column titles and column 0 the line titles, kept in the layer's own cell
// store, which the FLTK table draws from.
#pragma once

#include <optional>
#include <string>

#include "gui/element.hpp"
#include "gui/matrix_cells.hpp"

namespace gui::detail {

// The pixels the matrix adds around a cell's text, and its scroll bars.
constexpr int matrix_cell_pad = 4;
constexpr int matrix_scrollbar = 16;
// Widths in size units unless WIDTHDEF says otherwise.
constexpr int matrix_default_width = 40;

// What the matrix's widget (its peer) offers besides a peer's calls.
class MatrixView {
 public:
  virtual ~MatrixView() = default;
  // A cell's rectangle as shown now, from the matrix's top left corner.
  virtual Rect cell_rect(int line, int column) = 0;
};

enum class CellAlign { left, center, right };

class MatrixElement : public Element {
 public:
  MatrixElement() : Element("matrix") {}
  bool check(const AttrName& n, const std::string& v) override;
  bool write(const AttrName& n, const std::string& v) override;
  bool is_action(const AttrName& n) const override;
  std::optional<std::string> read(const AttrName& n) const override;
  Size content_size(Metrics& m) override;
  int fire(const std::string& cb, const testing::Fields& f) override;
  std::unique_ptr<Peer> make_fltk_peer(void* parent_group) override;

  // A click on a cell (titles included): CLICK_CB with its line, column and
  // the mouse status. Nothing for a cell outside the matrix.
  int user_click(int line, int column, const std::string& status);

  // Column c's width in pixels (0 for a hidden line-title column).
  int column_width(int column, Metrics& m);
  // The height of every line, titles included.
  int line_height(Metrics& m);
  CellAlign alignment(int column) const;
  bool scrollbar() const;
  bool resizable() const;
  // A cell's rectangle within the element, nothing scrolled.
  Rect cell_offset(int line, int column, Metrics& m);

  MatrixCells cells;
};

}  // namespace gui::detail
