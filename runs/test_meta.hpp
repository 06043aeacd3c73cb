// Each test's test_meta row brought in line with the [test_meta] section of
// its testconfig.
#pragma once

#include <string>

#include "common/config_table.hpp"
#include "common/zelvar.hpp"

namespace runs {

// runs:update-test_meta: writes each of author, owner, description,
// reviewed, tags and jobgroup whose configured value differs from the
// stored one, with an "Updating" line on standard output. A test without a
// row gets one first and is compared against a row of nothing.
void update_test_meta(const std::string& test_name, const configf::ConfigTable& test_conf,
                      const zelvar::area& area);

// runs:update-all-test_meta: the same for every test of the area that has a
// readable testconfig.
void update_all_test_meta(const zelvar::area& area);

// Whether this process found or made the test's row (and wrote its
// configured values) already.
bool test_meta_in_line(const std::string& test_name, const zelvar::area& area);

}  // namespace runs
