// Locating the run area's main configuration file and reading it with the
// area's top directory as the current directory.
#pragma once

#include <optional>
#include <string>

#include "common/zelvar.hpp"

namespace configf {

// Where a configuration file was found: its directory, its path (that
// directory, "/" and the name) and the name asked for.
struct FoundConfig {
  std::string toppath;
  std::string path;
  std::string name;
};

// find-config: with toppath, only that directory is tried; without it, the
// current directory and then each parent, the root itself excepted (unless
// the search starts there). Nothing when the file is not found.
std::optional<FoundConfig> find_config(const std::string& configname,
                                       const std::optional<std::string>& toppath = std::nullopt);

struct FindReadOptions {
  // The environment-section pattern handed to the reader.
  std::optional<std::string> environ_patt;
  // The only directory to search, when set.
  std::optional<std::string> given_toppath;
  // The environment variable that receives the top directory.
  std::optional<std::string> pathenvvar;
};

// find-and-read-config: finds fname, reads it (commands run while reading)
// from inside its directory and returns to the directory it started in.
// When not found, only the name is set and nothing is changed. It changes
// the process's directory for the read, so it belongs to a program's
// start-up on the main thread, before any thread that uses relative paths
// starts.
ConfigInfo find_and_read_config(const std::string& fname, const FindReadOptions& opts = {});

}  // namespace configf
