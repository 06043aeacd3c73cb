// promptel-old: the evaluator's console with the prompt "zelvar> " and its
// history in $HOME/.zelvar_history. Arguments are ignored.
#include "platform/fatal.hpp"
#include "tools/console/console.hpp"
#include "tools/console/history.hpp"

namespace {
// The program's wiring function: it installs no seam, the libraries'
// defaults serve it (docs/architecture.md).
void wire_promptel_old() {}
}  // namespace

int main() {
  wire_promptel_old();
  console::Options o;
  o.prompt = "zelvar> ";
  o.history_file = console::old_history_file();
  o.history_first = true;
  return zv::run_main([&] { return console::run(o); });
}
