// The tests of an area: every directory named after a test that holds a
// "testconfig", looked for along the area's search path, and the reading of
// one test's configuration.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/config_table.hpp"
#include "common/configf.hpp"
#include "common/zelvar.hpp"

namespace tests {

// Test name to the test's directory.
using Registry = std::unordered_map<std::string, std::string>;

// tests:get-all: a fresh registry of every test along the search path.
Registry get_all(const zelvar::area& area_dat);

// tests:get-tests-search-path: the values of [tests-paths] in section
// order, then the area's "tests" directory.
std::vector<std::string> get_tests_search_path(const configf::ConfigTable* cfgdat,
                                               const zelvar::area& area_dat);

// tests:get-valid-tests: adds the tests found in the directories; a name
// already in the registry (from an earlier directory or the caller) keeps
// its entry. Missing directories are passed over.
Registry& get_valid_tests(Registry& test_registry, const std::vector<std::string>& tests_paths);

// tests:get-testconfig: the test's "testconfig" read anew with the reader's
// allow-system mode (exporting [pre-launch-env-vars] unless commands are not
// allowed); null when it is missing or unreadable. The result is also stored
// in the area's test configurations (common::area_state).
std::shared_ptr<configf::ConfigTable> get_testconfig(const std::string& test_name,
                                                     const Registry& test_registry,
                                                     configf::AllowSystem system_allowed,
                                                     const zelvar::area& area_dat);

// Why the test's "testconfig" cannot be read while it is there ("FILE:
// Permission denied"); empty when it can, or when there is no such file.
std::string testconfig_trouble(const std::string& test_name, const Registry& test_registry,
                               const zelvar::area& area_dat);

}  // namespace tests
