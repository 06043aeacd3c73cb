/*
 * Checks the arguments, binds the reply socket, starts the checker and server threads, then pings
 * its own address to prove that clients reach this very process. After a good ping it blocks until
 * the server thread ends; after a failed one it shuts nanomsg down to free that thread and returns
 * 1. Usage errors return 0.
 */
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "common/exit.hpp"
#include "tools/feeder/droop.hpp"
#include "tools/feeder/say.hpp"
#include "tools/feeder/tidemark_server.hpp"

namespace tidemark_server {

namespace {

void print_usage() {
  feeder::say("Usage: tidemark-server port target_queue_length command");
  feeder::say(
      "       where command is a script or program that gives an integer on stdout of current "
      "queue length");
}

std::string own_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a name that fills the buffer is still terminated.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

int run(int argc, const char* const* argv, const StartOptions& options) {
  if (argc < 4) {
    print_usage();
    return 0;
  }
  const std::string port = argv[1];
  const std::string cmd = argv[3];
  // A target of 0 or less would divide by zero in the delay rule.
  auto queuelen = parse_number(argv[2]);
  if (!queuelen || *queuelen <= 0) {
    feeder::say("queuelen must be a number");
    print_usage();
    return 0;
  }
  feeder::say("Running queue feeder with port=" + port + ", command=" + cmd);

  std::optional<zv::nn::Socket> rep;
  try {
    // Bound before any thread exists, so a port already in use can simply return 1.
    rep.emplace(NN_REP);
    int endpoint = rep->bind("tcp://*:" + port);
    feeder::say("connecting, got: " + std::to_string(endpoint));
  } catch (const zv::nn::SocketError& e) {
    feeder::say(std::string("ERROR: ") + e.what());
    return 1;
  }

  store_current_delay(0);
  double interval = check_interval();
  // Ends with the process; nothing waits for it.
  std::thread([cmd, len = *queuelen, interval] {
    common::thread_edge("the queue checker", [&] { queue_checker(cmd, len, interval); });
  }).detach();
  std::thread server_thread(
      [&] { common::thread_edge("the feeder's server", [&] { server(*rep); }); });

  std::optional<zv::nn::Socket> ping;
  // An error must not leave this function here: destroying the still joinable server_thread would
  // terminate the program.
  try {
    ping = ping_self(options.ping_host.value_or(own_host_name()), options.ping_port.value_or(port),
                     options.ping_tick);
  } catch (const zv::nn::SocketError& e) {
    feeder::say(std::string("ERROR: ") + e.what());
  }
  if (!ping) {
    feeder::say("ping failed");
    // Wakes the server out of its receive so that it can be waited for.
    nn_term();
    server_thread.join();
    return 1;
  }
  server_thread.join();
  rep.reset();
  return 0;
}

}  // namespace tidemark_server
