// Reference data directories: a list of sheet names (sheet-names.cfg) and,
// per sheet, a configuration-format file (NAME.dat) whose sections and keys
// are the sheet's rows, read into sheets of sections of entries and walked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config_table.hpp"

namespace configf {

// A section of a sheet: its name and its entries as the reader stored them.
struct RefSection {
  std::string name;
  EntryList entries;
};
// A sheet: its name and its sections.
struct RefSheet {
  std::string name;
  std::vector<RefSection> sections;
};
using RefData = std::vector<RefSheet>;

// configf:read-refdb: the sheets, last listed first, with "NO ERRORS"; or
// nothing with "ERROR: no refdb found at DIR" (or "... not readable at DIR")
// when the directory has no readable sheet-names.cfg. A sheet without its
// .dat file is empty. Commands in the .dat files run while they are read.
struct RefdbResult {
  std::optional<RefData> data;
  std::string message;
};
RefdbResult read_refdb(const std::string& refdb_path);

// configf:map-all-hier-alist: proc(sheet, section, variable, value) for
// every variable; initproc1(sheet) before a sheet's sections and
// initproc2(sheet, section) before a section's variables. A name repeated
// at any level stands for its first occurrence.
using RefProc = std::function<void(const std::string& sheet, const std::string& section,
                                   const std::string& var, const std::optional<std::string>& val)>;
using RefSheetProc = std::function<void(const std::string& sheet)>;
using RefSectionProc = std::function<void(const std::string& sheet, const std::string& section)>;
void map_all_hier_alist(const RefData& data, const RefProc& proc,
                        const RefSheetProc& initproc1 = nullptr,
                        const RefSectionProc& initproc2 = nullptr);

}  // namespace configf
