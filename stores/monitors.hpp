// The monitor registry (table monitors of the monitor database): one row per
// task-queue monitor window, kept alive by its heartbeat; the heartbeat of any
// monitor removes those silent for more than 700 s.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/records.hpp"

namespace tasks {

// A monitor as listed: times as local time texts ("%m/%d/%Y %H:%M" and
// "%m/%d/%Y %H:%M:%S").
struct monitor_row {
  std::int64_t id = 0;
  std::int64_t pid = 0;
  std::string start_time;
  std::string last_update;
  std::string hostname;
  std::string username;
  zv::Value to_value() const;
};

// Registers this process; a second registration raises the database error.
// The run database handle is accepted and not used.
void register_monitor(db::Connection* rundb, db::Connection& mdb);
// The heartbeat: refreshes this process's row and deletes stale ones.
void monitors_update(db::Connection& mdb);
std::vector<monitor_row> get_monitors(db::Connection& mdb);
// This user's monitors silent for more than 300 s.
int get_num_alive_monitors(db::Connection& mdb);
void remove_monitor_record(db::Connection& mdb);
std::string monitors_to_text_table(const std::vector<monitor_row>& rows);

}  // namespace tasks
