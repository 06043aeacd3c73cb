// Client set-up: a working connection to the server of one run, found in
// the server registry, proven by a login and stored in the connection
// table; a server that does not answer is cleaned up after and a new one
// asked for, at most ten tries in all.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/zelvar.hpp"
#include "remote/http_transport.hpp"
#include "stores/servers.hpp"

namespace client {

// client:setup: by the area's transport; http and nmsg here, rpc and any
// other name by the RPC set-up (a connection that carries no commands).
http_transport::conn_ptr setup(int run_id, zelvar::area& area, int remaining_tries = 10,
                               const std::shared_ptr<common::RemoteTable>& remote = nullptr);

// client:setup-http, for http and nmsg areas (the nanomsg server reached
// by its registered host name). When the tries are used up: the ERROR line
// and zv::Fatal with status 1.
http_transport::conn_ptr setup_http(int run_id, zelvar::area& area, int remaining_tries = 10,
                                    const std::shared_ptr<common::RemoteTable>& remote = nullptr);

// client:get-signature: "HOST PID", made once.
std::string get_signature();

// client:start: a connection record for the registered server.
http_transport::conn_ptr start(int run_id, const tasks::hostinfo& server, const zelvar::area& area);

// Whether the process's command line is a harness server of the run
// ("-server" and "-run-id N" among its words).
bool is_server_of_run(pid_t pid, int run_id);

}  // namespace client
