/*
 * Keeps a matrix's texts and colours in one flat vector, line after line. Reads and writes go
 * through at(), which turns a line and column into an index and gives nullptr outside the matrix,
 * so callers there get an empty text, no colour or false. The index depends on columns_, so
 * resize() has to move the kept cells.
 */
#include "gui/matrix_cells.hpp"

#include <algorithm>

namespace gui {

namespace {
// value() returns a reference, so its answer outside the matrix needs storage that outlives the
// call.
const std::string empty_text;
}

void MatrixCells::resize(int lines, int columns) {
  lines = std::max(lines, 0);
  columns = std::max(columns, 0);
  if (lines == lines_ && columns == columns_) return;
  // The titles take one more line and column: 2 lines by 3 columns need 3 * 4 = 12 cells.
  std::vector<Cell> next(static_cast<std::size_t>(lines + 1) * (columns + 1));
  const int keep_lines = std::min(lines, lines_);
  const int keep_columns = std::min(columns, columns_);
  // at() still indexes by the old columns_, so the members change only after this loop. When 3
  // columns grow to 5, cell 1:2 moves from index 6 to 8.
  for (int l = 0; l <= keep_lines; ++l)
    for (int c = 0; c <= keep_columns; ++c)
      next[static_cast<std::size_t>(l) * (columns + 1) + c] = std::move(*at(l, c));
  cells_ = std::move(next);
  lines_ = lines;
  columns_ = columns;
}

MatrixCells::Cell* MatrixCells::at(int line, int column) {
  if (!contains(line, column)) return nullptr;
  return &cells_[static_cast<std::size_t>(line) * (columns_ + 1) + column];
}

const MatrixCells::Cell* MatrixCells::at(int line, int column) const {
  if (!contains(line, column)) return nullptr;
  return &cells_[static_cast<std::size_t>(line) * (columns_ + 1) + column];
}

const std::string& MatrixCells::value(int line, int column) const {
  const Cell* c = at(line, column);
  return c ? c->value : empty_text;
}

bool MatrixCells::set_value(int line, int column, std::string value) {
  Cell* c = at(line, column);
  if (!c) return false;
  c->value = std::move(value);
  return true;
}

const std::string* MatrixCells::colour_text(int line, int column) const {
  const Cell* c = at(line, column);
  return c && c->has_colour ? &c->colour_text : nullptr;
}

bool MatrixCells::has_colour(int line, int column) const {
  const Cell* c = at(line, column);
  return c && c->has_colour;
}

std::uint32_t MatrixCells::colour(int line, int column) const {
  const Cell* c = at(line, column);
  return c ? c->rgb : 0;
}

bool MatrixCells::set_colour(int line, int column, std::string text, std::uint32_t rgb) {
  Cell* c = at(line, column);
  if (!c) return false;
  c->colour_text = std::move(text);
  c->rgb = rgb;
  c->has_colour = true;
  return true;
}

void MatrixCells::clear_values(bool titles_too) {
  for (int l = 0; l <= lines_; ++l)
    for (int c = 0; c <= columns_; ++c)
      if (titles_too || (l > 0 && c > 0)) at(l, c)->value.clear();
}

void MatrixCells::clear_colours(bool titles_too) {
  for (int l = 0; l <= lines_; ++l)
    for (int c = 0; c <= columns_; ++c)
      if (titles_too || (l > 0 && c > 0)) {
        Cell* cell = at(l, c);
        cell->has_colour = false;
        cell->colour_text.clear();
      }
}

}  // namespace gui
