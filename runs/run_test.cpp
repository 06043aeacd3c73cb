#include "runs/run_test.hpp"

#include <stdexcept>

namespace run {
void test(int, const launch::RunInfo&, const keys::KeyValList&, const std::string&,
          const tests::testqueue&, const args::ArgTable&, bool, runs::TestRegistry&,
          const tests::Registry&, const zelvar::area&) {
  throw std::logic_error("run::test: not yet built");
}
}  // namespace run
