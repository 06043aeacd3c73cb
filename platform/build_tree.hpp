// Whether this program runs from the build tree it was built in. The build
// marks its programs with a run path naming the tree's lib/ directory; the
// install takes that run path out, so an installed program never takes the
// build tree's helpers or modules, even while the tree (or something put
// where it was) exists.
#pragma once

#include <optional>
#include <string>

namespace zv::build_tree {

// The build tree's top directory when this program runs from it; nothing
// for an installed program.
const std::optional<std::string>& dir();

// Where a module of the programs (a shared object they load into
// themselves) is loaded from: `built`, where this build put it, for a
// program run from the build tree; else only the installed library
// directory beside the program's (bin/ and lib/zelvar/). Empty when
// neither can be told.
std::string module_path(const std::string& file_name, const std::string& built);

}  // namespace zv::build_tree
