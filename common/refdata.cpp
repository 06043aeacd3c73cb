/*
 * Loads a directory of reference sheets into memory and walks the result through callbacks.
 * read_refdb takes the sheet names from one list file, then reads a table per name and copies its
 * sections. map_all_hier_alist works on that data alone and touches no files.
 */
#include "common/refdata.hpp"

#include <sys/stat.h>

#include <fstream>

#include "common/configf.hpp"

namespace configf {

RefdbResult read_refdb(const std::string& refdb_path) {
  const std::string names_file = refdb_path + "/sheet-names.cfg";
  struct stat st;
  if (::stat(names_file.c_str(), &st) != 0)
    return {std::nullopt, "ERROR: no refdb found at " + refdb_path};
  std::ifstream in(names_file);
  // A directory can open as a stream without an error on Linux, so the mode from stat is tested as
  // well.
  if (!in || S_ISDIR(st.st_mode))
    return {std::nullopt, "ERROR: refdb file not readable at " + refdb_path};
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line);

  RefData sheets;
  for (const auto& name : names) {
    RefSheet sheet{name, {}};
    if (auto table = read_file(refdb_path + "/" + name + ".dat", nullptr, AllowSystem::yes))
      for (const auto& section : table->section_names())
        sheet.sections.push_back(RefSection{section, get_section(*table, section)});
    // Inserting at the front reverses the list: names a, b, c end up as c, b, a.
    sheets.insert(sheets.begin(), std::move(sheet));
  }
  return {std::move(sheets), "NO ERRORS"};
}

void map_all_hier_alist(const RefData& data, const RefProc& proc, const RefSheetProc& initproc1,
                        const RefSectionProc& initproc2) {
  auto first_sheet = [&](const std::string& name) -> const RefSheet* {
    for (const auto& s : data)
      if (s.name == name) return &s;
    return nullptr;
  };
  // Repeated names are not skipped: each occurrence gets its own calls, but with the first one's
  // contents. Entries x=1 and x=2 in one section call proc twice, both times with x and 1.
  for (const auto& listed : data) {
    const RefSheet* sheet = first_sheet(listed.name);
    if (initproc1) initproc1(listed.name);
    if (!sheet) continue;
    for (const auto& sec : sheet->sections) {
      const RefSection* section = nullptr;
      // This searches the list that sec itself comes from, so a match is certain and section is
      // not null below.
      for (const auto& s : sheet->sections)
        if (s.name == sec.name) {
          section = &s;
          break;
        }
      if (initproc2) initproc2(listed.name, sec.name);
      for (const auto& entry : section->entries) {
        const std::string& var = entry.first;
        std::optional<std::string> val = std::string();
        for (const auto& [k, v] : section->entries)
          if (k == var) {
            val = v.resolve();
            break;
          }
        if (proc) proc(listed.name, sec.name, var, val);
      }
    }
  }
}

}  // namespace configf
