// A small program with one of the ^C handlers installed, for the tests:
//   zv_test_interrupt http|nmsg
//   zv_test_interrupt nmsg-pending PORT
// prints "ready" once the handler waits, then only waits for its end. With
// nmsg-pending, run 0's connection has a request out whose reply comes
// 0.5 s later; 2 s after the ^C it prints "reply taken" when the reply is
// no longer on the connection, else "reply left".
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "common/state.hpp"
#include "platform/nn_socket.hpp"
#include "remote/daemon.hpp"
#include "remote/http_transport.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/server_end.hpp"

namespace {

std::atomic<bool> interrupted{false};

void pending_reply(int port) {
  static zv::nn::Socket rep(NN_REP);
  rep.bind("tcp://127.0.0.1:" + std::to_string(port));
  auto conn = http_transport::make_server_dat();
  conn->kind = http_transport::transport_kind::nmsg;
  conn->socket = nmsg_transport::req_socket("127.0.0.1", port).release();
  common::set_remote(nullptr, 0, conn);
  const int socket = conn->socket;
  if (nn_send(socket, "ask", 3, 0) < 0) std::puts("cannot send");
  std::thread([] {
    rep.set_receive_timeout(std::chrono::milliseconds(5000));
    if (rep.receive()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rep.send("answer");
    }
  }).detach();
  std::thread([socket] {
    while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    void* buf = nullptr;
    const int n = nn_recv(socket, &buf, NN_MSG, NN_DONTWAIT);
    if (n >= 0) nn_freemsg(buf);
    std::puts(n >= 0 ? "reply left" : "reply taken");
    std::fflush(stdout);
  }).detach();
}

void on_interrupt(int signum) {
  interrupted = true;
  nmsg_transport::client_signal_handler(signum);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "http";
  // First, before any other thread exists: they all inherit the blocked INT.
  daemon_::install_interrupt_handler(mode == "nmsg-pending" ? on_interrupt
                                     : mode == "nmsg"       ? nmsg_transport::client_signal_handler
                                                            : http_transport::server_signal_handler);
  if (mode == "nmsg-pending") pending_reply(argc > 2 ? std::stoi(argv[2]) : 0);
  std::puts("ready");
  std::fflush(stdout);
  server::await_end();
}
