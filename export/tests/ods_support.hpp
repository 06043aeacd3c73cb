// Reading spreadsheet files back in the tests with the outside readers of
// read_ods.py: python3's zip and XML modules, and LibreOffice when present.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace odstest {

inline std::string script() { return std::string(ZV_EXPORT_TESTS_DIR) + "/read_ods.py"; }

// What read_ods.py finds in the file, one fact a line.
inline std::vector<std::string> read_ods(const std::string& file) {
  auto r = zvtest::run_command("python3 " + zvtest::shell_quote(script()) + " " +
                               zvtest::shell_quote(file));
  EXPECT_EQ(r.code, 0) << r.out;
  return zvtest::split_lines(r.out);
}

// The lines of one kind ("member", "table" ...), the kind word kept.
inline std::vector<std::string> facts(const std::vector<std::string>& lines,
                                      const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    const std::string kind = l.substr(0, l.find(' '));
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) out.push_back(l);
  }
  return out;
}
// The table, column, row and cell lines: the sheets as read back.
inline std::vector<std::string> tables(const std::vector<std::string>& lines) {
  return facts(lines, {"table", "column", "row", "cell"});
}

// LibreOffice's CSV export of every sheet matches the cells; prints the
// SKIPPED line when LibreOffice is not installed.
inline void check_with_libreoffice(const std::string& file, const std::string& workdir) {
  auto r = zvtest::run_command("python3 " + zvtest::shell_quote(script()) + " --libreoffice " +
                               zvtest::shell_quote(file) + " " + zvtest::shell_quote(workdir));
  ASSERT_EQ(r.code, 0) << r.out;
  for (const auto& l : zvtest::split_lines(r.out)) {
    if (l.rfind("SKIPPED", 0) == 0) {
      std::cout << l << "\n";
      return;
    }
    EXPECT_TRUE(l.size() > 3 && l.substr(l.size() - 3) == " ok") << l;
  }
}

}  // namespace odstest
