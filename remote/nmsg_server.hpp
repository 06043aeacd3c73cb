// The server side of the nanomsg transport.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/zelvar.hpp"
#include "remote/http_server.hpp"

namespace nmsg_transport {

// nmsg-transport:make-server-url: "tcp://HOST:PORT", with "*" for the host
// when binding every interface; nothing without a host and port.
std::optional<std::string> make_server_url(const std::optional<std::pair<std::string, int>>& hp,
                                           bool bindall = false);

// Whether a server of the run is registered and answers; the launch asks
// before each claim. Answers false until one is set.
using CheckIfRunning = std::function<bool(int run_id, const zelvar::area& area)>;
// seam: nmsg_transport::set_check_if_running
void set_check_if_running(CheckIfRunning check);

// nmsg-transport:launch. 0 when the run's server is running, another one
// took the slot or the slot was lost; 1 when no port could be served. Once
// it serves, the process ends through the server's exit routine.
std::optional<int> launch(int run_id, zelvar::area& area, int retrynum = 1000);

// nmsg-transport:run: start attempts, one port each, until the self-ping
// answers; 0 once the keep-running thread runs, 1 after the last attempt.
int run(const std::string& hostn, int run_id, std::int64_t server_id, const zelvar::area& area,
        int retrynum = 1000);

// The encoded reply to one received message: the key is checked first and
// then dropped; (#f #f "key refused"), (#f #f "cannot decode request") or
// (#f #f "server shutting down") when nothing may run.
std::string answer(const std::string& message, const zelvar::area& area, const std::string& key);

// nmsg-transport:keep-running: a write-back every 8 s and the idle end,
// which releases the port and hands the status to ops.end.
void keep_running(std::int64_t server_id, int run_id, const zelvar::area& area, int port,
                  const http_transport::KeepRunningOps& ops);

}  // namespace nmsg_transport
