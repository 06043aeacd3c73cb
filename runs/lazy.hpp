// Caches in front of two costly reads: a test's parsed "testconfig" and the
// prerequisite query.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"
#include "platform/value.hpp"

namespace zv {

// How long a prerequisite answer is used again, in seconds.
inline constexpr std::int64_t prereqs_cache_seconds = 5;

// zv:lazy-read-test-config: the cached table, else the first readable
// "testconfig" along the test search path, read without running commands
// and with ZV_LINKTREE set to [setup] linktree for the read. Null (with an
// information line) when there is none; only a table is kept. Relative
// directories of the search path are taken below `base` when given, else
// below the process's directory.
std::shared_ptr<configf::ConfigTable> lazy_read_test_config(
    const std::string& test_name, const zelvar::area& area,
    const std::optional<std::string>& base = std::nullopt);

// zv:lazy-get-prereqs-not-met: rmt::get_prereqs_not_met, an answer reused
// for the same (area, run id, waitons, reference item path, mode) within
// five seconds. The item map is not part of the key (nor of the remote query).
Value lazy_get_prereqs_not_met(int run_id, const Value& waitons, const Value& ref_item_path,
                               const zelvar::area& area,
                               const Value& mode = Value::list({Value::symbol("normal")}),
                               const Value& itemmap = Value(false));

}  // namespace zv
