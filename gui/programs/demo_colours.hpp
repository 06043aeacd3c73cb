// The colours of the demo's grid buttons, shared with its tests.
#pragma once

#include <string>

namespace gui_demo {

constexpr int lines = 40, columns = 50;

// Button "b_L_C" (from 1) after `round` recolourings.
inline std::string colour(int line, int column, int round) {
  int r = (line * 6 + round * 40) % 256;
  int g = (column * 5 + round * 70) % 256;
  int b = (line * column * 3 + round * 90 + 60) % 256;
  return std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b);
}

inline std::string name(int line, int column) {
  return "b_" + std::to_string(line) + "_" + std::to_string(column);
}

}  // namespace gui_demo
