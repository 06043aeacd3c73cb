// The cells of a matrix, kept by the layer for both backends: line 0 holds
// the column titles and column 0 the line titles. The FLTK table draws
// straight from this store, so a cell write costs no widget call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gui {

class MatrixCells {
 public:
  // Lines and columns without the titles.
  int lines() const { return lines_; }
  int columns() const { return columns_; }
  // Drops the cells beyond the new counts; new cells start empty.
  void resize(int lines, int columns);

  bool contains(int line, int column) const {
    return line >= 0 && column >= 0 && line <= lines_ && column <= columns_;
  }
  // "" outside the matrix.
  const std::string& value(int line, int column) const;
  // False (and nothing changes) outside the matrix.
  bool set_value(int line, int column, std::string value);

  // The colour as last written, or nullptr when the cell has none.
  const std::string* colour_text(int line, int column) const;
  // 0xRRGGBB, meaningful when has_colour.
  bool has_colour(int line, int column) const;
  std::uint32_t colour(int line, int column) const;
  bool set_colour(int line, int column, std::string text, std::uint32_t rgb);

  // Empties every cell that is not a title (titles_too: every cell).
  void clear_values(bool titles_too);
  // Drops the cell colours the same way.
  void clear_colours(bool titles_too);

 private:
  struct Cell {
    std::string value;
    std::string colour_text;
    std::uint32_t rgb = 0;
    bool has_colour = false;
  };
  Cell* at(int line, int column);
  const Cell* at(int line, int column) const;

  int lines_ = 0;
  int columns_ = 0;
  std::vector<Cell> cells_ = std::vector<Cell>(1);  // (lines_ + 1) x (columns_ + 1), by line
};

}  // namespace gui
