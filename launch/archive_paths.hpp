// What archiving and restoring both derive of a test: its place in the link
// tree and in the archive, and the running of one bup command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace archive::detail {

// The area's link tree: the set-up's absolute one, else [setup] linktree.
std::string linktree_of(const zelvar::area& area);

// The top-level record of an iterated test that has items: never archived
// itself, its items are.
bool is_toplevel_with_items(const db::test& t, const zelvar::area& area);

// The run's key values joined by "/" (the record's own run).
std::string target_of(const db::test& t, const zelvar::area& area);

// target/run name/test name[/item path]; nothing (after an ERROR line) when
// a part cannot stand as a directory name.
std::optional<std::string> partial_path(const db::test& t, const std::string& run_name,
                                        const zelvar::area& area);

// The path after following symbolic links from it for as long as they lead
// to another link; the path itself when it is no link.
std::string resolve_links(const std::string& path);

// The log of an archive (a block's repository) that bup's own output goes to.
std::string archive_log(const std::string& archive_path);

// Runs bup with the arguments, without a shell, and gives its exit code
// (128 plus the signal when it was killed, 127 when it could not start).
// With a log, bup's output and errors are appended to it.
int run_bup_step(const std::string& bup, const std::vector<std::string>& args,
                 const std::optional<std::string>& log = std::nullopt);

}  // namespace archive::detail
