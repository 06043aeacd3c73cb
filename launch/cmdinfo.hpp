// The command information: everything a launched test process needs to know
// about its test, handed over as one word after "-execute" and kept in
// ZV_CMDINFO for the test's own processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/config_table.hpp"
#include "common/items.hpp"
#include "platform/value.hpp"

namespace launch {

// The entries in the order they are written. The launcher fills them in.
struct CmdInfo {
  std::string testpath;                  // the test's source directory
  std::string transport;                 // the transport's name
  std::string toppath;                   // the run area's top directory
  std::optional<std::string> work_area;  // the test's work area
  std::string test_name;
  std::optional<std::string> runscript;  // [setup] runscript of the test
  std::int64_t run_id = 0;
  std::int64_t test_id = 0;
  items::Combination itemdat;           // (VARIABLE value) pairs
  std::string zelvar;                   // the harness program to use
  bool ezsteps = false;                 // the test has [ezsteps] entries
  std::string target;                   // key values joined by "/"
  std::optional<std::int64_t> runtlim;  // run-time limit in seconds
  configf::EntryList env_ovrd;          // [env-override] of the area
  std::optional<std::string> set_vars;  // the -setvars option
  std::string runname;
  std::optional<std::string> zv_bindir_path;  // directory part of zelvar

  // The list of (key value) entries; a deferred [env-override] value is
  // written as the text it produces.
  zv::Value to_value() const;
};

// The word after "-execute": the written list, compressed, in Base64.
std::string encode_cmdinfo(const CmdInfo& info);

// launch:get-cmdinfo-assoc-list: the decoded entries of encoded_cmd, else of
// ZV_CMDINFO; the empty list when there is neither; false (after an ERROR
// line) when the text cannot be decoded.
zv::Value get_cmdinfo_assoc_list(const std::optional<std::string>& encoded_cmd = std::nullopt);

// The run-time limit: [requirements] runtimelim of the test, else [setup]
// runtimelim of the area, in seconds; nothing when neither is set. A value
// with parts that are not durations gets a WARNING naming its file; one
// with no part that is gives no limit (its 0 would kill every test at once).
std::optional<std::int64_t> cmdinfo_runtlim(const configf::ConfigTable* testconf,
                                            const configf::ConfigTable* areaconf,
                                            const std::string& test_file = "testconfig",
                                            const std::string& area_file = "zelvar.config");

// The directory part of the harness program's path; nothing for a bare name.
std::optional<std::string> cmdinfo_bindir(const std::string& zelvar);

}  // namespace launch
