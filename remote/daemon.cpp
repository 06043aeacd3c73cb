#include "remote/daemon.hpp"

#include <nanomsg/nn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/debug.hpp"
#include "common/exit.hpp"
#include "common/spawn.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/nn_socket.hpp"
#include "platform/thread_name.hpp"
#include "remote/http_transport.hpp"
#include "remote/server.hpp"
#include "remote/server_end.hpp"

namespace daemon_ {

namespace {

std::string own_program() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program's file");
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

bool is_detached_copy() { return zv::env::get(detached_marker).value_or("") == "1"; }

void ize() {
  if (is_detached_copy()) return;
  common::SpawnRequest req;
  req.argv = server::command_line_words();
  if (req.argv.empty()) throw std::runtime_error("cannot read this program's command line");
  // The same program file, wherever the copy's directory is.
  req.argv[0] = own_program();
  req.env = {{detached_marker, std::string("1")}};
  req.cwd.emplace("/");
  req.in = req.out = req.err = common::Stream::null;
  req.new_session = true;
  common::spawn(req);
  throw zv::Fatal("detached", 0);
}

void install_interrupt_handler(std::function<void(int)> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, handler = std::move(handler)] {
    zv::name_thread("interrupt wait");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      common::thread_edge("the interrupt handler", [&] { handler(sig); });
      // The end is handed on: an INT held back meanwhile changes nothing.
      if (server::end_status()) return;
    }
  }).detach();
}

}  // namespace daemon_

namespace {

void exit_timer() {
  debug::print(0,
               "ERROR: Received ^C, attempting clean exit. Please be patient and wait a few "
               "seconds before hitting ^C again.");
  zv::clock::sleep(3);
  debug::print(0, "       Done.");
  server::end_process(4);
}

// Runs the timer thread and waits for it; a failure to do so is reported and
// the handler returns.
void run_exit_timer(const std::function<void()>& beside) {
  try {
    std::thread timer([] {
      try {
        zv::name_thread("exit on ^C time");
        exit_timer();
      } catch (...) {
        server::end_process(4);
      }
    });
    if (beside) beside();
    timer.join();
  } catch (const std::exception&) {
    debug::print(0, " ... exiting ...");
  }
}

}  // namespace

namespace http_transport {

void server_signal_handler(int signum) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signum);
  // Held back for the whole process: a second ^C changes nothing.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  run_exit_timer(nullptr);
}

}  // namespace http_transport

namespace nmsg_transport {

void client_signal_handler(int /*signum*/) {
  run_exit_timer([] {
    std::thread([] {
      try {
        zv::name_thread("eat response");
        if (common::received_response) return;
        auto conn =
            std::static_pointer_cast<http_transport::server_dat>(common::get_remote(nullptr, 0));
        if (!conn || conn->socket < 0) return;
        int ms = 3000;
        zv::nn::functions().nn_setsockopt(conn->socket, NN_SOL_SOCKET, NN_RCVTIMEO, &ms, sizeof ms);
        void* buf = nullptr;
        if (zv::nn::functions().nn_recv(conn->socket, &buf, NN_MSG, 0) >= 0)
          zv::nn::functions().nn_freemsg(buf);
      } catch (...) {
        // A late reply that cannot be read is no reply: the exit goes on.
      }
    }).detach();
  });
}

}  // namespace nmsg_transport
