// promptel: the evaluator's console with the loop's own prompt and its
// history in ~/.quarn.history. Arguments are ignored.
#include "platform/fatal.hpp"
#include "tools/console/console.hpp"
#include "tools/console/history.hpp"

int main() {
  console::Options o;
  o.history_file = console::home_history_file();
  o.history_first = false;
  return zv::run_main([&] { return console::run(o); });
}
