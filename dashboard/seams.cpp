#include "dashboard/seams.hpp"

namespace dashboard {

stand_ins hooks;

int update_rundat(const std::string& runnamepatt, int numruns, const std::string& testnamepatt,
                  const key_patterns& keypatts) {
  if (hooks.update_rundat) return hooks.update_rundat(runnamepatt, numruns, testnamepatt, keypatts);
  return 0;
}

void run_update(int x) {
  if (hooks.run_update) hooks.run_update(x);
}

}  // namespace dashboard
