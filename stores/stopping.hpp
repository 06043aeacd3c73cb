// Stopping a server process, the running server of a run, and the processes
// that launch a run. Other hosts are reached through the outside program
// oprelay, which runs "kill <pid>" on the host named by TARGETHOST.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "stores/servers.hpp"
#include "stores/tasks_queue.hpp"

namespace tasks {

// Runs "oprelay kill <pid>" for the host; TARGETHOST and TARGETHOST_LOGF are
// set in the child's environment only.
void kill_server(const std::string& hostname, long long pid);

// Marks the run's running server "killed", stops it and retires its record
// as "defunct" followed by the tag.
void kill_server_run_id(int run_id, const zelvar::area& area, const std::string& tag = "default");

// The same for the server of one registry row, the one a caller found not
// answering: never another server that took the run over meanwhile.
void kill_server_of_row(const hostinfo& server, int run_id, const zelvar::area& area,
                        const std::string& tag = "default");

// The launcher tasks of a run as the main database's server finds them
// (rmt:tasks-find-task-queue-records). The remote layer installs its own; by
// default they are read in this process.
using FindTaskQueueRecords = std::function<std::vector<queue_record>(
    const std::string& target, const std::string& run_name, const std::string& test_patt,
    const std::string& state_patt, const std::string& action_patt, const zelvar::area& area)>;
// seam: tasks::set_find_task_queue_records
void set_find_task_queue_records(FindTaskQueueRecords find);

// Signals the running launchers of the run: SIGINT, and SIGKILL 5 s later
// when still alive, on this host; oprelay elsewhere. A process on this host
// is signalled only when it is another process of this user.
void kill_runner(const std::string& target, const std::string& run_name, const zelvar::area& area);

}  // namespace tasks
