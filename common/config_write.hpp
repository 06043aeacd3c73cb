// A configuration table leaving the process: rewritten into its
// configuration file (comments, blank lines and order kept), or saved as one
// printed list that read_alist turns back into a table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/config_table.hpp"
#include "platform/value.hpp"

namespace configf {

// configf:config->alist: ((section (key value) ...) ...) in the table's
// section order. A key written without a value gives #f; a deferred value
// is written as the text it produces.
zv::Value config_to_alist(const ConfigTable& cfgdat);

// configf:alist->config: one section per element, a later element of the
// same name replacing an earlier one. Throws std::invalid_argument when adat
// is not such a list.
std::shared_ptr<ConfigTable> alist_to_config(const zv::Value& adat);

// configf:write-alist: the list of cdat, pretty-printed, replacing fname.
// Throws std::system_error when the file cannot be written whole.
void write_alist(const ConfigTable& cdat, const std::string& fname);

// configf:read-alist: the table of the first datum of fname. A missing or
// unreadable file throws std::system_error, a malformed one zv::ReadError or
// std::invalid_argument.
std::shared_ptr<ConfigTable> read_alist(const std::string& fname);

// configf:write-config: rewrites fname (missing: written anew) so that its
// values match indat: unchanged lines stay, changed values rewrite their
// line, keys without a value in indat lose theirs, and variables the file
// lacks are added at its end, the sections of require_sections first.
// Throws std::system_error when the file cannot be written.
void write_config(const ConfigTable& indat, const std::string& fname,
                  const std::vector<std::string>& require_sections = {});

}  // namespace configf
