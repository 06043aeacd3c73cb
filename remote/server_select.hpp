// Server selection and start: which transport an area uses, the -server
// entry that hands a run to its transport's launcher, the start of a run's
// server process through oprelay (claimed in the registry, so one per run
// database; at most one try per run every 30 s from one process), the
// start relayed through the run-0 server, the liveness check that retires
// dead registry rows, and the stop of the servers a run started.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"

namespace server {

// server:get-transport: the area's transport field when set (an empty one
// counts as unset); else -transport, else [server] transport, else "rpc",
// which is then stored in the field.
std::string get_transport(zelvar::area& area);

// server:launch: the launcher of the area's transport (http, nmsg, rpc).
// Nothing after "ERROR: unknown server type "; else the status the process
// ends with.
std::optional<int> launch(int run_id, zelvar::area& area);

// This machine as the home-host rule sees it; tests replace the source.
struct HostIdentity {
  std::string name;
  std::string address;
};
using HostIdentitySource = std::function<HostIdentity()>;
// test seam: server::set_host_identity_source
void set_host_identity_source(HostIdentitySource source);
HostIdentity host_identity();
// The host is this machine: the host name itself, the host name followed
// by "." and more, or the host's best-guess address. Compared literally.
bool is_this_machine(const std::string& host);

// The argument vector of a run's server start, after "oprelay".
std::vector<std::string> server_command(int run_id, const zelvar::area& area);
// The run's server log: AREA/logs/N.log.
std::string server_log_path(int run_id, const zelvar::area& area);

// server:run: claims the run's start in the server registry (nothing is
// started while a server of the run is running or starting), then starts
// `oprelay EXE -server HOME|- -run-id N [...]` without a shell, in the
// area's top directory, with TARGETHOST (another home host only) and
// TARGETHOST_LOGF in the child's environment alone. A start that fails gives
// its claim up at once; without a registry the server is started unclaimed.
// Whether this process can start a server at all (oprelay is found and can
// be run).
bool can_start_servers();
void run(int run_id, const zelvar::area& area);

// server:kind-run: server:run unless this process started one for the run
// within the last 30 s; the check and the start are one step per run.
void kind_run(int run_id, const zelvar::area& area);

// server:try-running: run 0 starts here at once; other runs ask the run-0
// server (start-server).
void try_running(int run_id, const zelvar::area& area);

// server:check-if-running: whether the run's newest running server answers
// (http: the ping probe; nmsg: its ping, 2 s; rpc counts as alive). A server
// that does not answer has the run's running rows retired.
bool check_if_running(int run_id, const zelvar::area& area);

// The run ids this process started a server for (server:run).
std::vector<int> started_here();

// Stops, through their shutdown (each writes its copy back first), the
// HTTP servers registered on this host for the run ids: each is sent the
// stop request (taken also while it is starting), and one that does not
// take it, or does not listen yet, gets TERM; a start claimed for the runs
// is followed until its server has registered. Waits at most `wait` seconds
// in all for their processes to end. Gives the number that ended.
int stop_servers(const std::vector<int>& run_ids, const zelvar::area& area, double wait = 30);

}  // namespace server
