#include "common/expand.hpp"

namespace configf {

// Placeholder until the evaluator bridge lands: lines pass unchanged.
std::string process_line(const std::string& l, ConfigTable&, bool) { return l; }

}  // namespace configf
