// Names the calling thread for ps and the debugger.
#pragma once

#include <string_view>

namespace zv {

// The kernel keeps 15 characters of a thread's name: a longer name is cut
// there (it would otherwise be refused and the thread keep the program's).
void name_thread(std::string_view name);

}  // namespace zv
