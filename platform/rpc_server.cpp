// The RPC server: an accept loop and one thread per connection, each
// reading frames until its peer goes, stays silent past the read time-out or
// sends a frame that cannot be taken.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fatal.hpp"
#include "platform/rpc.hpp"
#include "platform/rpc_wire.hpp"

namespace zv::rpc {

// Held through a shared_ptr by the Server and by each detached connection thread, so it outlives
// the Server while such a thread still runs. m guards conns and stopping; cv is notified when a
// connection ends or stop() is called.
struct Server::State {
  ServerOptions options;
  std::mutex m;
  std::condition_variable cv;
  std::set<int> conns;  // sockets being served, so that stop() can end them
  bool stopping = false;
  wire::Fd wake_r, wake_w;
};

namespace {

Value failure(std::string message) {
  return Value::list({Value(false), Value(std::move(message))});
}

// The reply to one request; `close_after` when the peer gets no more.
Value answer(const Server::State& st, const std::string& payload, bool& close_after) {
  std::string why;
  auto request = try_read_value(payload, &why, ReadLimits{256, max_payload});
  if (!request) {
    close_after = true;
    return failure("cannot read request: " + why);
  }
  const Value& r = *request;
  // A request of the wrong shape gets the same answer as a wrong key and also ends the connection;
  // the failures further down leave it open for another request.
  if (!r.is_vector() || r.size() != 3 || !r[2].is_text() ||
      !same_key(r[2].as_text(), st.options.key)) {
    close_after = true;
    return failure(std::string(key_refused));
  }
  if (!(r[0].is_text() || r[0].is_symbol()) || !r[1].is_proper_list())
    return failure("bad request: expected #(name (args ...) key)");
  const std::string& name = r[0].as_string();
  // The procedure comes back by value, so unpublishing the name during the call does not destroy
  // what is running.
  auto proc = published(name);
  if (!proc) return failure("no such procedure: " + name);
  try {
    return Value::list({Value(true), (*proc)(r[1].items())});
  } catch (const Fatal& e) {
    // The request fails; the server keeps serving.
    return failure(e.what());
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure(name + " failed");
  }
}

void serve(const std::shared_ptr<Server::State>& st, int fd) {
  for (;;) {
    wire::Frame f = wire::read_frame(fd);
    // read_frame leaves the status ok beside a refusal, so this test comes first. The peer is told
    // the reason, then the connection ends, since whatever followed the header is still unread.
    if (!f.refusal.empty()) {
      wire::write_all(fd, encode_frame(failure(f.refusal).write()));
      return;
    }
    if (f.status != wire::ReadStatus::ok) return;
    bool close_after = false;
    std::string out = answer(*st, f.payload, close_after).write();
    // A reply of 1048576 bytes still goes out; at one byte more a short failure replaces it.
    if (out.size() > max_payload) out = failure("reply too large").write();
    if (!wire::write_all(fd, encode_frame(out)) || close_after) return;
  }
}

void connection_main(std::shared_ptr<Server::State> st, int fd) {
  ::pthread_setname_np(::pthread_self(), "rpc:conn");
  try {
    serve(st, fd);
  } catch (...) {
    // A failed connection never ends the server.
  }
  {
    // Erasing and closing under one lock keeps stop() from shutting down a number that the system
    // has already given to another socket.
    std::lock_guard g(st->m);
    st->conns.erase(fd);
    ::close(fd);
  }
  st->cv.notify_all();
}

}  // namespace

Server::Server(Listener listener, ServerOptions options)
    : listener_(std::move(listener)), port_(listener_.port()), state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // With 0, run() would find the limit reached with no connections at all and wait there until
  // stop().
  if (state_->options.max_connections == 0) state_->options.max_connections = 1;
  int p[2];
  // Non-blocking, so that stop() cannot hang on a full pipe however often it is called.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
    throw error(error::Kind::failed, "pipe: " + std::string(std::strerror(errno)));
  state_->wake_r.reset(p[0]);
  state_->wake_w.reset(p[1]);
}

Server::~Server() {
  stop();
  std::unique_lock lock(state_->m);
  // The shutdown does not interrupt a thread that is inside a procedure; after five seconds the
  // destructor returns anyway, and that thread goes on with its own hold on the State.
  state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->conns.empty(); });
}

std::size_t Server::active_connections() const {
  std::lock_guard g(state_->m);
  return state_->conns.size();
}

void Server::stop() {
  {
    std::lock_guard g(state_->m);
    state_->stopping = true;
    // Shutdown without close: it wakes a thread blocked on the socket, and that thread then closes
    // the descriptor itself.
    for (int fd : state_->conns) ::shutdown(fd, SHUT_RDWR);
  }
  char ch = 1;
  // The byte is never read back, so wake_r stays readable and later polls in run() return at once.
  ssize_t n = ::write(state_->wake_w.get(), &ch, 1);
  (void)n;
  state_->cv.notify_all();
}

void Server::run() {
  auto& st = *state_;
  const std::size_t max = st.options.max_connections;
  for (;;) {
    {
      // Past the limit, new connections wait in the backlog.
      std::unique_lock lock(st.m);
      while (!st.stopping && st.conns.size() >= max) st.cv.wait_for(lock, std::chrono::seconds(1));
      if (st.stopping) return;
    }
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {st.wake_r.get(), POLLIN, 0}};
    int ready = ::poll(p, 2, 1000);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (p[1].revents) {
      std::lock_guard g(st.m);
      if (st.stopping) return;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: pause, stoppably, until a connection ends.
        pollfd w{st.wake_r.get(), POLLIN, 0};
        ::poll(&w, 1, 100);
      }
      continue;
    }
    wire::set_timeouts(fd, st.options.read_timeout_ms);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard g(st.m);
      // Inserted before the thread starts; otherwise a quick connection could erase first and
      // leave a stale entry that counts against the limit.
      st.conns.insert(fd);
    }
    try {
      std::thread(connection_main, state_, fd).detach();
    } catch (...) {
      std::lock_guard g(st.m);
      st.conns.erase(fd);
      ::close(fd);
    }
  }
}

}  // namespace zv::rpc
