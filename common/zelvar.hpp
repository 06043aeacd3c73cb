// The run-area record handed to nearly every procedure of the library.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common/config_table.hpp"
#include "platform/value.hpp"

namespace configf {
// What locating the area's configuration returns: the table, the top
// directory, the configuration file's path and its name; all but the name
// are empty when the file was not found.
struct ConfigInfo {
  std::shared_ptr<ConfigTable> table;
  std::optional<std::string> toppath;
  std::optional<std::string> filepath;
  std::string filename;
};
}  // namespace configf

namespace common {
// Run id to the remote layer's connection record (opaque here).
using RemoteTable = std::unordered_map<int, std::shared_ptr<void>>;
}  // namespace common

namespace zelvar {

struct area {
  std::string name;
  std::string path;
  std::string transport = "http";  // http, rpc or nmsg
  std::shared_ptr<configf::ConfigInfo> configinfo;
  std::shared_ptr<configf::ConfigTable> configdat;
  std::shared_ptr<std::unordered_map<std::string, zv::Value>> denoise;
  zv::Value client_signature;
  // The area's own remote table, or null for the process default.
  std::shared_ptr<common::RemoteTable> remote;
  zv::Value run_keys;
  zv::Value runs;
  zv::Value read_only;
  // The area's link tree as an absolute path, once the set-up has made it:
  // the units that need it take it from here, not from the exported
  // ZV_LINKTREE.
  std::string linktree;
};

}  // namespace zelvar
