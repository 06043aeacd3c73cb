#include "dashboard/seams.hpp"

namespace dashboard {

stand_ins hooks;

}  // namespace dashboard
