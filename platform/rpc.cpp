/*
 * Carries calls of named procedures over TCP: it keeps the table of published procedures, builds
 * frames, compares keys, opens listening sockets and makes client calls. A client call connects,
 * sends one frame holding the name, the arguments and the key, reads one reply frame and closes
 * the connection. The reply is a flag with either the result or an error text, and failures become
 * errors whose kind tells an unreachable host and a refused key from the rest. The port default
 * and the procedure table are shared by the whole process.
 */
#include "platform/rpc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/env.hpp"
#include "platform/rpc_wire.hpp"

namespace zv::rpc {

namespace {

std::atomic<int>& port_slot() {
  // The environment is read once, on first use. A later set_default_server_port() replaces the
  // value, and the variable is not looked at again.
  static std::atomic<int> port = [] {
    if (auto text = zv::env::get("ZV_RPC_DEFAULT_PORT")) {
      try {
        std::size_t used = 0;
        int p = std::stoi(*text, &used);
        // The whole text must be a number: for "4000x" stoi stops after 4 of 5 characters, so the
        // built-in port is used. Text that is no number or overflows makes stoi throw, with the
        // same result.
        if (used == text->size() && p > 0 && p <= 65535) return p;
      } catch (const std::exception&) {
      }
    }
    return builtin_default_port;
  }();
  return port;
}

struct Table {
  std::mutex m;
  std::map<std::string, Procedure> procs;
};

Table& table() {
  static Table t;
  return t;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

int default_server_port() { return port_slot().load(); }
void set_default_server_port(int port) { port_slot().store(port); }

void publish(const std::string& name, Procedure procedure) {
  std::lock_guard g(table().m);
  // Publishing a name again replaces its procedure.
  table().procs[name] = std::move(procedure);
}

void unpublish(const std::string& name) {
  std::lock_guard g(table().m);
  table().procs.erase(name);
}

std::optional<Procedure> published(const std::string& name) {
  std::lock_guard g(table().m);
  auto it = table().procs.find(name);
  if (it == table().procs.end()) return std::nullopt;
  // A copy, so the caller can run it without the lock while another thread unpublishes the name.
  return it->second;
}

std::string encode_frame(std::string_view payload) {
  std::string out;
  out.reserve(frame_header_size + payload.size());
  out.append(frame_magic);
  out.push_back(static_cast<char>(frame_version));
  // The length field has 32 bits, so the payload must fit it; call() checks against max_payload
  // before it gets here.
  auto n = static_cast<std::uint32_t>(payload.size());
  // Highest byte first, whatever the machine's own order: a payload of 300 bytes gives 0, 0, 1,
  // 44.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(payload);
  return out;
}

// Goes through the longer key to its end without stopping at a difference, so the time taken does
// not show where the keys part.
bool same_key(std::string_view a, std::string_view b) {
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths must count by themselves: the shorter key is padded with zeros below, so a key
  // and the same key plus a zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// ---------------------------------------------------------------- listener

Listener Listener::open(int port, const std::optional<std::string>& address, int backlog) {
  // Port 0 is allowed and lets the kernel choose a free one.
  if (port < 0 || port > 65535) throw error(error::Kind::failed, fmt::format("bad port {}", port));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Without an address the listener takes connections on all IPv4 interfaces.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(address->c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found)
      throw error(error::Kind::failed,
                  fmt::format("cannot resolve {}: {}", *address, ::gai_strerror(rc)));
    // Only the first address found is used.
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  wire::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw error(error::Kind::failed, "socket: " + errno_text(errno));
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw error(error::Kind::failed, fmt::format("bind to port {}: {}", port, errno_text(errno)));
  if (::listen(fd.get(), backlog) != 0)
    throw error(error::Kind::failed, "listen: " + errno_text(errno));
  // Reads back the bound address, so that port_ holds the real number when port 0 was asked for.
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  Listener l;
  // Ownership passes to the Listener here, after the last step that can throw; its destructor
  // closes the descriptor.
  l.fd_ = fd.release();
  l.port_ = ntohs(addr.sin_port);
  return l;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }

Listener& Listener::operator=(Listener&& o) noexcept {
  // The old descriptor is closed before the new one is taken, so a self-move must be skipped or it
  // would lose its own socket.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

// ------------------------------------------------------------------ client

namespace {

// Rounds to the nearest millisecond, so 1.2346 seconds gives 1235. Zero and negative times become
// 1 millisecond.
int to_ms(double seconds) { return seconds <= 0 ? 1 : static_cast<int>(seconds * 1000 + 0.5); }

// Connects within the time-out, or returns the reason it could not.
wire::Fd connect_to(const std::string& host, int port, double timeout, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    why = fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc));
    return wire::Fd();
  }
  // Frees the address list on each way out of the loop below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  // One deadline, taken after the name look-up, is shared by all addresses, so a host with several
  // does not multiply the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(to_ms(timeout));
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can bound the wait.
    wire::Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      why = "socket: " + errno_text(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = errno_text(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = 0;
      for (;;) {
        // Worked out again on each round, so signals that interrupt poll do not lengthen the wait.
        // Past the deadline the time is 0 and poll only looks once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) continue;
        break;
      }
      if (ready <= 0) {
        why = ready == 0 ? "connect timed out" : errno_text(errno);
        continue;
      }
      // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        why = errno_text(err);
        continue;
      }
    }
    // Non-blocking mode served only the connect. The socket goes back to blocking, and call() sets
    // the time-outs for the transfer.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Turns off the delay that gathers small writes, so a short request leaves at once.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  // Reached when no address worked; the reason left in why is that of the last one tried.
  return wire::Fd();
}

}  // namespace

Value call(const std::string& host, int port, const std::string& name, const ValueList& args,
           const std::string& key, const CallOptions& options) {
  const std::string where = fmt::format("{}:{}", host, port);
  std::string why;
  wire::Fd fd = connect_to(host, port, options.connect_timeout, why);
  // The kind unreachable is used only here, before anything was sent, so the procedure cannot have
  // run. After a later failure, such as a missing reply, it may have run.
  if (fd.get() < 0)
    throw error(error::Kind::unreachable, fmt::format("cannot reach {}: {}", where, why));
  wire::set_timeouts(fd.get(), to_ms(options.read_timeout));
  std::string payload = Value::vector({Value(name), Value::list(args), Value(key)}).write();
  // Checked before the first write, so an oversized call sends nothing.
  if (payload.size() > max_payload)
    throw error(error::Kind::failed, fmt::format("call of {} too large to send", name));
  if (!wire::write_all(fd.get(), encode_frame(payload)))
    throw error(error::Kind::failed, fmt::format("call of {} at {}: send failed", name, where));
  wire::Frame f = wire::read_frame(fd.get());
  // A refusal text is reported ahead of the read status, as it says more than a lost connection
  // would.
  if (!f.refusal.empty())
    throw error(error::Kind::failed, fmt::format("reply from {}: {}", where, f.refusal));
  if (f.status != wire::ReadStatus::ok)
    throw error(error::Kind::failed,
                fmt::format("call of {} at {}: {}", name, where,
                            f.status == wire::ReadStatus::timed_out ? "no reply in time"
                                                                    : "connection lost"));
  std::string read_error;
  auto reply = try_read_value(f.payload, &read_error, ReadLimits{256, max_payload});
  // A reply must be a list of exactly two items, the first a boolean. The tests run in this order
  // so that items are read only once the list is known to have them.
  if (!reply || !reply->is_proper_list() || reply->size() != 2 || !(*reply)[0].is_bool())
    throw error(error::Kind::failed, fmt::format("unreadable reply from {}", where));
  if ((*reply)[0].as_bool()) return (*reply)[1];
  const Value& msg = (*reply)[1];
  // An error that is not a text is shown in its written form, so no reply loses its message.
  std::string text = msg.is_text() ? msg.as_text() : msg.write();
  if (text == key_refused) throw error(error::Kind::refused, fmt::format("{}: {}", where, text));
  throw error(error::Kind::failed, fmt::format("{} at {}: {}", name, where, text));
}

std::function<Value(const ValueList&)> procedure_at(const std::string& host, int port,
                                                    const std::string& name, std::string key,
                                                    CallOptions options) {
  // Everything is captured by value, so the function may outlive the arguments given here. Each
  // use makes a new connection through call().
  return [host, port, name, key = std::move(key), options](const ValueList& args) {
    return call(host, port, name, args, key, options);
  };
}

}  // namespace zv::rpc
