// Small pieces that the run database's queries and the server share: user
// pattern lists as SQL conditions, column positions and the login check.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// db:patt->like: "field LIKE 'a%' OR field GLOB 'b*'" from "a%,b*". Each
// pattern is written as a quoted SQL literal; nothing means "%".
// A field given in double quotes (zv::sqlite::quote_identifier) is kept so.
std::string patt_to_like(const std::string& field, const std::optional<std::string>& patt,
                         const std::string& comparator = " OR ");
// The same condition with "?" in place of each pattern, and the patterns to
// bind in order.
std::pair<std::string, zv::sqlite::Row> patt_to_like_params(const std::string& field,
                                                            const std::optional<std::string>& patt,
                                                            const std::string& comparator = " OR ");

// db:field->number: 0-based position of the first equal name.
std::optional<std::size_t> field_to_number(const std::string& field,
                                           const std::vector<std::string>& fields);

// db:login: (#t "successful login") or (#f "Login failed due to ..." ...).
zv::Value login(dbstruct& h, const zelvar::area& area, const zv::Value& calling_path,
                const zv::Value& calling_version, const zv::Value& run_id,
                const zv::Value& client_signature);

}  // namespace db
