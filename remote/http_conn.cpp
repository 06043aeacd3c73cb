/*
 * Serves HTTP/1.x requests with one poll thread and a set of workers that grows on demand. serve
 * runs the epoll loop: it accepts connections, collects each request in Conn::in and passes a
 * whole one through `jobs` to a worker, which runs the matching route and sends the reply. The
 * worker returns the connection through `back`, and the loop watches it for the next request. A
 * connection has one owner at a time, so its fields need no lock, while the queues and per-peer
 * counts have mutexes. bind must succeed before serve, and stop makes serve return.
 */
#include "remote/http_conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/spawn.hpp"
#include "remote/http_text.hpp"
#include "platform/thread_name.hpp"

namespace http_conn {

namespace {

// A head longer than this is refused (431).
constexpr std::size_t max_head_bytes = 64 * 1024;
// URL-encoded bodies longer than this are refused (413); the harness's own
// clients send multipart forms.
constexpr std::size_t max_urlencoded_bytes = 8 * 1024;
// The poll thread's look at the deadlines, in seconds.
constexpr double sweep_every_s = 0.1;
// How long a worker waits on a keyed connection for its next request
// before it hands the connection back to the poll thread.
constexpr double linger_s = 0.002;

// Steady time, so a change of the system's date moves no deadline; only the difference between two
// calls has a meaning.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using http_text::lower;
using http_text::trim;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; with `plus`, "+" is a space (form fields, not paths).
std::string url_decode(std::string_view s, bool plus) {
  // A % without two hex digits behind it is kept as it stands. With `plus`, "a+b%2B" becomes "a
  // b+": the decoded sign is appended directly and is not turned into a space.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus && c == '+') ? ' ' : c;
  }
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Splits before it decodes, so an encoded & or = stays part of its value. "a=1&b&&c=x+y" gives a
// with 1, b with an empty value and c with "x y"; the empty piece is skipped.
void parse_urlencoded(std::string_view s, Fields& out) {
  while (!s.empty()) {
    const std::size_t amp = s.find('&');
    const std::string_view pair = s.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      out.emplace_back(
          url_decode(pair.substr(0, eq), true),
          eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
}

// A parameter of a header value, such as boundary=... or name="...".
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // `name` must be in lower case, as the parameter's name is lowered before the comparison. In
  // multipart/form-data; boundary="abc" the first piece has no = and is passed over, and the
  // second gives abc without its quotes.
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view part = trim(value.substr(pos, semi - pos));
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && lower(trim(part.substr(0, eq))) == name) {
      std::string_view v = trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    pos = semi + 1;
  }
  return std::nullopt;
}

// The fields of a multipart/form-data body; false when it is malformed.
bool parse_multipart(std::string_view body, const std::string& boundary, Fields& out) {
  const std::string delim = "--" + boundary;
  if (body.substr(0, delim.size()) != delim) return false;
  std::size_t pos = delim.size();
  // Later delimiters include the line end before them, which is not part of the content. The first
  // one stands at the very start of the body and has none.
  const std::string next = "\r\n" + delim;
  for (;;) {
    // Here pos is just behind a delimiter: "--" closes the form, a line end opens another part,
    // and anything else is malformed. Bytes after the closing mark are ignored.
    if (body.substr(pos, 2) == "--") return true;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return false;
    std::optional<std::string> name;
    for (std::size_t line = pos; line < head_end;) {
      std::size_t eol = body.find("\r\n", line);
      if (eol == std::string_view::npos || eol > head_end) eol = head_end;
      const std::string_view h = body.substr(line, eol - line);
      const std::size_t colon = h.find(':');
      if (colon != std::string_view::npos &&
          lower(trim(h.substr(0, colon))) == "content-disposition")
        name = header_param(h.substr(colon + 1), "name");
      line = eol + 2;
    }
    const std::size_t content = head_end + 4;
    const std::size_t end = body.find(next, content);
    if (end == std::string_view::npos) return false;
    // The content is copied byte for byte and may be empty or hold line ends. A part without a
    // name is skipped, not refused.
    if (name) out.emplace_back(*name, std::string(body.substr(content, end - content)));
    pos = end + next.size();
  }
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Content";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string reply_head(int status, const std::string& type, std::size_t length, bool keep) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!type.empty()) h += "Content-Type: " + type + "\r\n";
  // Stated even when it is 0, because on a kept connection the length is what tells the client
  // where this reply ends.
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// A request head as read.
struct Head {
  // path is already decoded for the route match. query stays encoded, since it has to be split at
  // & and = before it is decoded.
  std::string method, path, query;
  std::string content_type;
  std::size_t content_length = 0;
  bool keep_alive = true;
  bool expect_continue = false;
};

// Parses the head (without its blank line); 0 when sound, else the status
// to answer with.
int parse_head(std::string_view text, Head& h) {
  std::size_t eol = text.find("\r\n");
  const std::string_view line = text.substr(0, eol);
  // The method ends at the first space and the version begins after the last, so a line with fewer
  // than two spaces is refused.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return 400;
  h.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return version.substr(0, 5) == "HTTP/" ? 505 : 400;
  if (target.empty() || target.front() != '/') return 400;
  const std::size_t q = target.find('?');
  h.path = url_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) h.query = std::string(target.substr(q + 1));
  std::string connection;
  bool chunked = false;
  bool has_length = false;
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = text.find("\r\n", start);
    const std::string_view field =
        text.substr(start, eol == std::string_view::npos ? text.npos : eol - start);
    if (field.empty()) continue;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string name = lower(field.substr(0, colon));
    const std::string_view value = trim(field.substr(colon + 1));
    if (name == "content-length") {
      std::size_t n = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size()) return 400;
      // A repeated length is accepted when it agrees. With two different ones the end of the body,
      // and so the start of the next request, would be uncertain.
      if (has_length && n != h.content_length) return 400;
      h.content_length = n;
      has_length = true;
    } else if (name == "content-type") {
      h.content_type = std::string(value);
    } else if (name == "connection") {
      connection = lower(value);
    } else if (name == "transfer-encoding") {
      chunked = lower(value) != "identity";
    } else if (name == "expect") {
      h.expect_continue = lower(value) == "100-continue";
    }
  }
  // Our clients and browsers send bodies with a length.
  if (chunked) return 411;
  const bool close = connection.find("close") != std::string::npos;
  h.keep_alive =
      version == "HTTP/1.1" ? !close : connection.find("keep-alive") != std::string::npos;
  return 0;
}

// Sends all of `iov` within `stall_s` of each write's progress; false when
// the peer went or stalled.
bool send_all(int fd, std::vector<iovec> iov, double stall_s) {
  std::size_t i = 0;
  while (i < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + i;
    msg.msg_iovlen = iov.size() - i;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The send buffer is full. This wait can hold the calling thread for stall_s at a time,
      // which a worker can afford and the poll thread cannot.
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(stall_s * 1000));
      if (r == 0) return false;
      if (r < 0 && errno != EINTR) return false;
      continue;
    }
    std::size_t left = static_cast<std::size_t>(n);
    // With parts of 100 and 50 bytes and 120 sent, i moves to the second part, which then starts
    // 20 bytes in with 30 to go.
    while (i < iov.size() && left >= iov[i].iov_len) {
      left -= iov[i].iov_len;
      ++i;
    }
    if (i < iov.size()) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

// Best effort, for an answer the poll thread gives before it closes.
void send_short(int fd, int status) {
  // One send without waiting, since the poll thread has other connections to look after. What does
  // not fit in the socket's buffer is lost.
  const std::string body = std::string(reason(status)) + "\n";
  const std::string text = reply_head(status, "text/plain", body.size(), false) + body;
  [[maybe_unused]] const ssize_t n =
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Leaves out the port, so that connections from one address share a key in `keyless`. Another
// address family gives an empty string.
std::string peer_of(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  else if (a.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  return buf;
}

// In `head` the connection waits for or collects a request head; in `body` the head is parsed and
// the body still arriving; in `discard` a body over the bound is dropped as it comes.
enum class Phase { head, body, discard };

// A client connection and what was read from it. It is held by `owned`, `jobs`, a worker or
// `back`, and moving the pointer passes on the right to touch it.
struct Conn {
  common::UniqueFd fd;
  std::string peer;
  bool counted = false;  // in its peer's count of keyless connections
  bool keyed = false;
  Phase phase = Phase::head;
  // Bytes read but not yet consumed; behind the current request they may already hold the start of
  // the next.
  std::string in;
  double wait_start = 0;  // when the wait for the current head began
  double last_progress = 0;
  std::size_t scanned = 0;   // bytes of `in` searched for the head's end
  std::size_t head_len = 0;  // with its blank line
  std::size_t discard_left = 0;
  Head head;
  // Set by the worker.
  bool close_after = false;
};

struct Route_ {
  Route route;
  bool literal = false;
  std::regex re;
};

// A dot counts as a pattern sign, so "/api" is compared as text while "/a.css" is matched as a
// regular expression.
bool is_literal(const std::string& p) {
  return p.find_first_of(".*+?[](){}|^$\\") == std::string::npos;
}

}  // namespace

struct Listener::State {
  Options opt;
  std::vector<Route_> routes;
  common::UniqueFd listen_fd;
  common::UniqueFd wake_fd;
  common::UniqueFd epoll_fd;
  int port = 0;
  std::atomic<bool> stopping{false};

  // The poll thread's own.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> owned;
  // Keyless connections per peer address; a worker takes a connection out
  // of it at its first keyed request, before it answers.
  std::mutex count_mutex;
  std::unordered_map<std::string, std::size_t> keyless;  // guarded by count_mutex
  // Connections handed to the workers and not yet taken in again, those in `back` included. Only
  // the thread in serve changes it, so it has no lock.
  std::size_t in_flight = 0;
  double accept_paused_until = 0;
  // Whether the listening socket is in the epoll set; set_accepting keeps the two in step.
  bool accepting = false;

  // Connections handed back by the workers.
  std::mutex back_mutex;
  // Used at the end of serve, when the epoll loop no longer runs; until then wake_fd announces
  // what comes back.
  std::condition_variable back_cv;
  std::vector<std::unique_ptr<Conn>> back;

  // The workers.
  mutable std::mutex work_mutex;
  std::condition_variable work_cv;
  std::deque<std::unique_ptr<Conn>> jobs;
  std::vector<std::thread> threads;
  // Counts workers in the wait, including one that was notified but has not run yet.
  std::size_t idle_workers = 0;
  bool workers_end = false;

  // Several calls before the loop reads the eventfd add up to one event, so take_back has to empty
  // the whole list each time.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd.get(), &one, sizeof one);
  }

  // The event is level-triggered: bytes left unread raise it again, which lets read_from stop
  // after a short read.
  void watch(Conn* c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, c->fd.get(), &ev);
  }

  void set_accepting(bool on) {
    if (on == accepting) return;
    accepting = on;
    if (on) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, listen_fd.get(), &ev);
    } else {
      ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, listen_fd.get(), nullptr);
    }
  }

  // Runs on the poll thread or a worker, and may be called twice for one connection: the flag lets
  // only the first call subtract. An entry that falls to 0 is removed, so the map does not grow
  // with each address ever seen.
  void uncount(Conn& c) {
    std::lock_guard lock(count_mutex);
    if (!c.counted) return;
    c.counted = false;
    auto it = keyless.find(c.peer);
    if (it != keyless.end() && --it->second == 0) keyless.erase(it);
  }

  // c is destroyed here, so a caller must not touch it afterwards.
  void close_conn(Conn* c) {
    uncount(*c);
    owned.erase(c);  // closes its socket, which leaves the epoll set
  }

  void accept_all() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // A signal came, or the client gave up before it was accepted; others may still be
        // waiting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: listen again a little later rather than spin.
          set_accepting(false);
          // serve turns accepting on again at its first sweep after this time.
          accept_paused_until = now_s() + sweep_every_s;
        }
        return;
      }
      auto c = std::make_unique<Conn>();
      c->fd = common::UniqueFd(fd);
      c->peer = peer_of(addr);
      {
        std::lock_guard lock(count_mutex);
        std::size_t& n = keyless[c->peer];
        // With a bound of 2, a third keyless connection from one address is dropped here.
        // `counted` is still false, and nothing was added for it.
        if (n >= opt.keyless_per_peer) continue;  // closed at once
        ++n;
        c->counted = true;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      c->wait_start = c->last_progress = now_s();
      Conn* raw = c.get();
      owned.emplace(raw, std::move(c));
      watch(raw);
    }
  }

  // Moves a connection on with what it has read; returns false when it was
  // closed or handed to a worker.
  bool advance(Conn* c) {
    // The phases follow one another within a single call, so a request that came in one read
    // reaches a worker without a further event.
    if (c->phase == Phase::head) {
      // The blank line may be split between two reads, with its last byte coming alone, so the
      // search steps back 3 bytes. With 500 bytes searched it resumes at 497.
      const std::size_t from = c->scanned > 3 ? c->scanned - 3 : 0;
      const std::size_t end = c->in.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        c->scanned = c->in.size();
        if (c->in.size() > max_head_bytes) {
          send_short(c->fd.get(), 431);
          close_conn(c);
          return false;
        }
        return true;
      }
      c->head = Head{};
      const int bad = parse_head(std::string_view(c->in).substr(0, end), c->head);
      if (bad) {
        send_short(c->fd.get(), bad);
        close_conn(c);
        return false;
      }
      c->head_len = end + 4;
      if (c->head.content_length > opt.payload_max_length) {
        // This client waits for leave before it sends the body, so it can be refused at once.
        if (c->head.expect_continue) {
          send_short(c->fd.get(), 413);
          close_conn(c);
          return false;
        }
        // Read and dropped, so that the peer sees the answer.
        const std::size_t have = c->in.size() - c->head_len;
        // With a length of 1000 and 300 body bytes here, 700 are still to be dropped. The min
        // keeps bytes beyond this body from wrapping the result.
        c->discard_left = c->head.content_length - std::min(have, c->head.content_length);
        c->in.clear();
        c->phase = Phase::discard;
      } else {
        c->phase = Phase::body;
        // A body that is already here in full needs no go-ahead.
        if (c->head.expect_continue && c->in.size() - c->head_len < c->head.content_length) {
          static const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
          [[maybe_unused]] const ssize_t n =
              ::send(c->fd.get(), go.data(), go.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
    if (c->phase == Phase::discard) {
      if (c->discard_left > 0) return true;
      send_short(c->fd.get(), 413);
      close_conn(c);
      return false;
    }
    if (c->in.size() - c->head_len < c->head.content_length) return true;
    // Whole: a worker takes it.
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    // The socket leaves the epoll set before the pointer moves, because from now on the worker
    // reads and writes it and the loop must get no events for it.
    auto it = owned.find(c);
    std::unique_ptr<Conn> job = std::move(it->second);
    owned.erase(it);
    ++in_flight;
    hand_to_worker(std::move(job));
    return false;
  }

  void read_from(Conn* c) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c->fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        c->last_progress = now_s();
        if (c->phase == Phase::discard) {
          c->discard_left -= std::min(got, c->discard_left);
        } else {
          c->in.append(buf, got);
        }
        // A short read most likely emptied the socket; should more have come meanwhile, epoll
        // reports it again.
        if (got < sizeof buf) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The peer's end, or a reset; a request it sent whole before its
      // end is still answered.
      if (n == 0 && !advance(c)) return;
      // Reached after an error, or when the peer ended with its request incomplete.
      close_conn(c);
      return;
    }
    advance(c);
  }

  void take_back() {
    // Swapped out under the lock and worked through outside it, so workers can hand back
    // connections while requests are parsed here.
    std::vector<std::unique_ptr<Conn>> got;
    {
      std::lock_guard lock(back_mutex);
      got.swap(back);
    }
    for (auto& c : got) {
      --in_flight;
      if (c->close_after || stopping) {
        uncount(*c);
        continue;
      }
      c->phase = Phase::head;
      c->scanned = 0;
      c->wait_start = c->last_progress = now_s();
      Conn* raw = c.get();
      owned.emplace(raw, std::move(c));
      // Bytes already in `in` raise no epoll event, so advance looks at them first. When it
      // returns false the connection is closed or with a worker, and it must not be watched. In
      // that case its removal from the epoll set, where it is not yet, fails without effect.
      if (raw->in.empty() || advance(raw)) watch(raw);
    }
  }

  // Closes what has waited too long.
  void sweep(double now) {
    // Collected first, since close_conn erases from the map this loop walks.
    std::vector<Conn*> late;
    for (auto& [raw, c] : owned) {
      // A head must arrive whole by its deadline, so a byte now and then does not extend it, while
      // a body only has to keep moving. A connection without any bytes meets both of the first
      // tests, so the shorter limit closes it.
      const bool idle = c->phase == Phase::head && c->in.empty();
      if ((idle && now - c->wait_start > opt.idle_close_s) ||
          (c->phase == Phase::head && now - c->wait_start > opt.head_deadline_s) ||
          (c->phase != Phase::head && now - c->last_progress > opt.stall_s))
        late.push_back(raw);
    }
    for (Conn* c : late) close_conn(c);
  }

  void hand_to_worker(std::unique_ptr<Conn> c) {
    std::lock_guard lock(work_mutex);
    jobs.push_back(std::move(c));
    // Two jobs and one idle worker start another thread; two jobs and two idle workers do not. At
    // workers_most the jobs wait in line. A new thread blocks on work_mutex until this call ends.
    if (idle_workers < jobs.size() && threads.size() < opt.workers_most)
      threads.emplace_back([this] { work(); });
    work_cv.notify_one();
  }

  void work() {
    zv::name_thread("http worker");
    std::unique_lock lock(work_mutex);
    for (;;) {
      ++idle_workers;
      work_cv.wait(lock, [this] { return workers_end || !jobs.empty(); });
      --idle_workers;
      // Without a job the wait can only have ended through workers_end, so queued requests are
      // answered before a worker leaves.
      if (jobs.empty()) return;
      std::unique_ptr<Conn> c = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      // A keyed client's next request usually follows its reply at once:
      // it is read here for a moment rather than on the poll thread.
      // Keyless connections always go back.
      answer(*c);
      while (!c->close_after && c->keyed && !stopping && next_request_soon(*c)) answer(*c);
      {
        std::lock_guard back_lock(back_mutex);
        back.push_back(std::move(c));
      }
      // The connection must be in `back` before either signal, or the loop could look too early
      // and go to sleep without a time limit. back_cv reaches the end of serve, wake the epoll
      // loop.
      back_cv.notify_all();
      wake();
      lock.lock();
    }
  }

  // Whether `in` holds a whole request the worker can answer: a sound head,
  // a body within the bound and complete, nothing to send first.
  enum class Held { partial, whole, other };
  Held whole_request(Conn& c) const {
    // Changes c only when the request is whole. Otherwise the poll thread parses the head again
    // from its start and sends the refusal or the go-ahead itself.
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return c.in.size() > max_head_bytes ? Held::other : Held::partial;
    Head h;
    if (parse_head(std::string_view(c.in).substr(0, end), h) != 0 || h.expect_continue ||
        h.content_length > opt.payload_max_length)
      return Held::other;
    if (c.in.size() - (end + 4) < h.content_length) return Held::partial;
    c.head = std::move(h);
    c.head_len = end + 4;
    return Held::whole;
  }

  // Waits a moment for the connection's next request; true when it is
  // whole in `in`. On false the poll thread takes the connection over with
  // what it holds.
  bool next_request_soon(Conn& c) {
    const double until = now_s() + linger_s;
    for (;;) {
      const Held held = whole_request(c);
      if (held == Held::whole) return true;
      if (held == Held::other) return false;
      const double left = until - now_s();
      if (left <= 0) return false;
      pollfd p{c.fd.get(), POLLIN, 0};
      // At least 1 ms: 0.4 ms left would be cut to 0, and poll would then not wait at all.
      const int r = ::poll(&p, 1, std::max(1, static_cast<int>(left * 1000)));
      if (r == 0) return false;
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      char buf[16384];
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c.close_after = true;
        return false;
      }
    }
  }

  void answer(Conn& c) {
    const Head& h = c.head;
    // A view into c.in, which must stay unchanged until the handler is done.
    const std::string_view body = std::string_view(c.in).substr(c.head_len, h.content_length);
    Reply reply;
    bool found = false;
    const bool head_only = h.method == "HEAD";
    if (h.method == "GET" || h.method == "HEAD" || h.method == "POST") {
      Fields fields;
      // Query fields go in before the body's and the lookup takes the first match, so with ?a=1
      // and a body of a=2 the handler gets 1.
      parse_urlencoded(h.query, fields);
      bool bad = false;
      const std::string type = lower(h.content_type);
      if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
        if (body.size() > max_urlencoded_bytes)
          reply = {413, "Payload Too Large\n"};
        else
          parse_urlencoded(body, fields);
        bad = body.size() > max_urlencoded_bytes;
      } else if (type.rfind("multipart/form-data", 0) == 0) {
        const auto boundary = header_param(h.content_type, "boundary");
        if (!boundary || boundary->empty() || !parse_multipart(body, *boundary, fields)) {
          reply = {400, "Bad Request\n"};
          bad = true;
        }
      }
      const bool post = h.method == "POST";
      // The first matching route in the given order answers. HEAD is looked up among the routes
      // that are not for POST, and a regular expression has to match the whole path.
      for (const auto& r : routes) {
        if (bad) break;
        if (r.route.post != post) continue;
        if (r.literal ? h.path != r.route.pattern : !std::regex_match(h.path, r.re)) continue;
        found = true;
        // The lookup refers to `fields` in this call, so a handler must not use the request after
        // it has returned.
        Request request{h.path, [&fields](const std::string& name) -> std::optional<std::string> {
                          for (const auto& [n, v] : fields)
                            if (n == name) return v;
                          return std::nullopt;
                        }};
        try {
          r.route.handler(request, reply);
        } catch (...) {
          // One request never ends the server: what its handler raised
          // is its answer.
          reply = Reply{500, "server error"};
        }
        break;
      }
      if (!bad && !found) reply = {404, ""};
    } else {
      // The body of such a request was still read by its length, so the connection can go on to
      // the next one.
      reply = {501, "Not Implemented\n"};
    }
    // Done before the reply is sent, so a client that opens another connection on seeing it finds
    // its place free. The connection stays keyed from then on.
    if (reply.keyed && !c.keyed) {
      c.keyed = true;
      uncount(c);
    }
    const bool keep = h.keep_alive && !stopping;
    const std::string head = reply_head(reply.status, reply.content_type, reply.body.size(), keep);
    std::vector<iovec> iov{{const_cast<char*>(head.data()), head.size()}};
    if (!head_only && !reply.body.empty()) iov.push_back({reply.body.data(), reply.body.size()});
    const bool sent = send_all(c.fd.get(), std::move(iov), opt.stall_s);
    // After a failed send the client could not tell where the next reply starts, so the connection
    // is not used again.
    c.close_after = !sent || !keep;
    // What came after the request is the next one's start.
    c.in.erase(0, c.head_len + h.content_length);
    c.head_len = 0;
    // h refers to this head, so it is cleared only after its length was used above.
    c.head = Head{};
  }
};

Listener::Listener(Options options, std::vector<Route> routes) : s_(std::make_unique<State>()) {
  s_->opt = std::move(options);
  // With no workers a request would be queued and never taken.
  if (s_->opt.workers_most < 1) s_->opt.workers_most = 1;
  // A failure here or in the next line comes out in serve, which returns false without these
  // descriptors.
  s_->epoll_fd = common::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  s_->wake_fd = common::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  for (auto& r : routes) {
    Route_ rr;
    rr.literal = is_literal(r.pattern);
    // A malformed pattern throws from the constructor, not at the first request.
    if (!rr.literal) rr.re = std::regex(r.pattern);
    rr.route = std::move(r);
    s_->routes.push_back(std::move(rr));
  }
}

Listener::~Listener() {
  {
    // Set under the lock, or a worker that has just found nothing to do could miss the notice and
    // sleep on. serve must have returned before this runs, and the workers are joined before the
    // State they use goes away.
    std::lock_guard lock(s_->work_mutex);
    s_->workers_end = true;
  }
  s_->work_cv.notify_all();
  for (auto& t : s_->threads)
    if (t.joinable()) t.join();
}

bool Listener::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
    errno = EADDRNOTAVAIL;
    return false;
  }
  int err = EADDRNOTAVAIL;
  // Listens on the first address that can be bound and leaves the others. When none can, err holds
  // the latest failure.
  for (addrinfo* a = res; a; a = a->ai_next) {
    common::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      err = errno;
      continue;
    }
    // Lets a restarted server bind while connections of the one before are still in TIME_WAIT.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 ||
        ::listen(fd.get(), s_->opt.backlog) != 0) {
      err = errno;
      continue;
    }
    // With port 0 the system picks a free port, so the number in use is asked from the socket.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    s_->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    s_->listen_fd = std::move(fd);
    ::freeaddrinfo(res);
    return true;
  }
  ::freeaddrinfo(res);
  // Set last, because the calls above may change errno.
  errno = err;
  return false;
}

int Listener::port() const { return s_->port; }

std::size_t Listener::workers() const {
  std::lock_guard lock(s_->work_mutex);
  return s_->threads.size();
}

void Listener::stop() {
  // The flag goes first: the loop must find it set when it is woken, or it would sleep again.
  s_->stopping = true;
  if (s_->wake_fd.get() >= 0) s_->wake();
}

bool Listener::serve() {
  State& s = *s_;
  if (s.listen_fd.get() < 0 || s.epoll_fd.get() < 0 || s.wake_fd.get() < 0) return false;
  epoll_event wev{};
  wev.events = EPOLLIN;
  wev.data.ptr = &s.wake_fd;
  ::epoll_ctl(s.epoll_fd.get(), EPOLL_CTL_ADD, s.wake_fd.get(), &wev);
  s.set_accepting(true);
  std::vector<epoll_event> events(256);
  double next_sweep = now_s() + sweep_every_s;
  while (!s.stopping) {
    // With accepting on and no connection held there is no deadline to watch, so the wait has no
    // limit; a new client, a returned connection or stop ends it.
    const bool waiting = !s.owned.empty() || !s.accepting;
    const int n = ::epoll_wait(s.epoll_fd.get(), events.data(), static_cast<int>(events.size()),
                               waiting ? static_cast<int>(sweep_every_s * 1000) : -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      void* p = events[static_cast<std::size_t>(i)].data.ptr;
      if (p == nullptr) {
        s.accept_all();
      } else if (p == &s.wake_fd) {
        std::uint64_t v;
        // Reading sets the counter back to 0, or the event would repeat. It comes before
        // take_back, so a connection handed back in between raises a new event.
        [[maybe_unused]] const ssize_t r = ::read(s.wake_fd.get(), &v, sizeof v);
        s.take_back();
      } else {
        Conn* c = static_cast<Conn*>(p);
        // Looked up by address before it is dereferenced; one no longer owned here is passed over.
        if (s.owned.count(c)) s.read_from(c);
      }
    }
    const double now = now_s();
    if (now >= next_sweep) {
      s.sweep(now);
      if (!s.accepting && now >= s.accept_paused_until) s.set_accepting(true);
      next_sweep = now + sweep_every_s;
    }
  }
  // No more connections; those held here are closed, those with a worker
  // are answered first.
  s.set_accepting(false);
  s.listen_fd.reset();
  s.owned.clear();
  for (;;) {
    std::unique_lock lock(s.back_mutex);
    // The count and the wait share one lock, so a connection handed back between them is not
    // missed. Those returned are closed here, not watched again.
    s.in_flight -= s.back.size();
    s.back.clear();
    if (s.in_flight == 0) break;
    s.back_cv.wait(lock);
  }
  return true;
}

}  // namespace http_conn
