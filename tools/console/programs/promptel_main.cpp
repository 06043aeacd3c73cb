// promptel: the evaluator's console with the loop's own prompt and its
// history in ~/.quarn.history. Arguments are ignored.
#include "platform/fatal.hpp"
#include "tools/console/console.hpp"
#include "tools/console/history.hpp"

namespace {
// The program's wiring function: it installs no seam, the libraries'
// defaults serve it (docs/architecture.md).
void wire_promptel() {}
}  // namespace

int main() {
  wire_promptel();
  console::Options o;
  o.history_file = console::home_history_file();
  o.history_first = false;
  return zv::run_main([&] { return console::run(o); });
}
