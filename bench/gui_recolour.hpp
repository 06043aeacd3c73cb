// What the two files of bench_gui_recolour share: the clock and median of
// its figures, and "until drawn" (a flush and an X sync).
#pragma once

#include <FL/Fl.H>
#include <FL/x.H>

#include <algorithm>
#include <chrono>
#include <vector>

namespace recolour {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline void drawn() {
  Fl::flush();
  XSync(fl_display, False);
}

}  // namespace recolour

// The matrix and canvas figures (gui_recolour_elements.cpp).
void element_figures(int rounds);
