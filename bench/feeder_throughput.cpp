// Requests per second that tidemark-server answers for several feeders
// asking at once over 127.0.0.1.
//
//   feeder_throughput [requests-per-client] [path-to-tidemark-server]
#include <fcntl.h>
#include <nanomsg/reqrep.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.hpp"
#include "platform/fatal.hpp"
#include "testing/support.hpp"
#include "platform/nn_socket.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One feeder: its own REQ socket, `count` requests one after another.
// Returns the number of correct answers.
long feed(const std::string& address, long count, int id) {
  zv::nn::Socket soc(NN_REQ);
  // Bounds the wait for a reply, so a silent server ends this feeder instead of hanging the
  // benchmark.
  soc.set_receive_timeout(5s);
  soc.connect(address);
  std::string job = "job" + std::to_string(id);
  // The job name is part of the expected text, so a reply meant for another feeder counts as
  // wrong: feeder 3 accepts only "0.01 hello job3 you waited 0.01 seconds".
  std::string want = "0.01 hello " + job + " you waited 0.01 seconds";
  long ok = 0;
  for (long i = 0; i < count; ++i) {
    soc.send(job);
    auto reply = soc.receive();
    // A missing reply gives up the remaining requests; a wrong one merely adds 0 below and the
    // loop goes on. Either way the result falls short of count.
    if (!reply) break;
    ok += *reply == want;
  }
  return ok;
}

}  // namespace

int run(int argc, char** argv) {
  long per_client = argc > 1 ? std::atol(argv[1]) : 5000;
  std::string server = argc > 2 ? argv[2] : TIDEMARK_SERVER_BIN;
  // atol returns 0 for text that is not a number, so such an argument falls back to the default as
  // well.
  if (per_client <= 0) per_client = 5000;

  std::string port = zvtest::candidate_port();
  std::string address = "tcp://127.0.0.1:" + port;
  // A queue far below its target: every answer is the 0.01-second wait.
  common::SpawnRequest request;
  request.argv = {server, port, "1000", "echo 1"};
  request.out = common::Stream::null;
  pid_t pid = -1;
  try {
    pid = common::spawn(request).pid;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start %s: %s\n", server.c_str(), e.what());
    return 1;
  }

  // Ready once it answers with the measured wait.
  auto deadline = Clock::now() + 15s;
  // A failed attempt compares unequal and is repeated after a short pause. The deadline is looked
  // at after a failure, so a late but correct answer is still accepted.
  while (zv::nn::request(address, "warmup", 200ms) != "0.01 hello warmup you waited 0.01 seconds") {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "tidemark-server did not come up on %s\n", address.c_str());
      kill(pid, SIGKILL);
      // Reaps the killed child so that it does not remain a zombie.
      waitpid(pid, nullptr, 0);
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }

  std::printf("%8s %12s %12s %14s\n", "clients", "requests", "seconds", "requests/s");
  bool all_ok = true;
  for (int clients : {1, 2, 4, 8, 16}) {
    // Atomic because the feeders add to it from their own threads, once each when they finish,
    // which keeps contention out of the request loop.
    std::atomic<long> answered{0};
    auto start = Clock::now();
    {
      // The jthreads join when the vector leaves this block, so the time and the total below cover
      // every feeder. c is captured by value because the loop goes on changing it.
      std::vector<std::jthread> feeders;
      for (int c = 0; c < clients; ++c)
        feeders.emplace_back([&, c] { answered += feed(address, per_client, c); });
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    long total = per_client * clients;
    // The rate uses the correct answers and not the requests planned: 20,000 answers in 2 seconds
    // print as 10000.
    std::printf("%8d %12ld %12.3f %14.0f\n", clients, answered.load(), secs, answered / secs);
    if (answered != total) all_ok = false;
  }

  // Asks the server to end; the waitpid below then blocks until it has exited.
  zv::nn::request(address, "quit", 2s);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!all_ok) std::fprintf(stderr, "some requests got no or a wrong answer\n");
  return all_ok ? 0 : 1;
}

int main(int argc, char** argv) {
  return zv::run_main([&] { return run(argc, argv); });
}
