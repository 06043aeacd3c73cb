/*
 * Posts multipart forms over a kept HTTP/1.1 connection and reads each answer, on plain
 * non-blocking sockets. post_form builds the whole body first, checks or opens the socket, sends
 * head and body, then lets read_answer parse the head and take the body by chunks, by length or
 * until the peer ends. errno carries the reason of a failure from the socket helpers up to the
 * text in the answer's error. After a failed exchange the socket is dropped, since the next answer
 * could not be told from leftovers of this one.
 */
#include "remote/http_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/spawn.hpp"
#include "remote/http_text.hpp"
#include "stores/random.hpp"

namespace http_client {

namespace {

// A request head longer than this is not an answer of a server.
constexpr std::size_t max_head_bytes = 64 * 1024;

// Held between 1 and 2000000000: 2.5 s gives 2500, while 0 or a negative time gives 1, because
// poll takes a negative time as a wait without end. The upper bound keeps the cast inside int's
// range.
int timeout_ms(double timeout_s) {
  const double ms = timeout_s * 1000;
  return ms <= 1 ? 1 : ms > 2e9 ? 2000000000 : static_cast<int>(ms);
}

// Waits for the socket to be ready for `events`; false on a time-out or an
// error (errno says which).
bool wait_for(int fd, short events, double timeout_s) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms(timeout_s));
    // An error or hang-up on the socket counts as ready too; the caller's next send, recv or
    // SO_ERROR query brings out the reason.
    if (r > 0) return true;
    if (r == 0) {
      // poll does not set errno on a time-out, and the callers build their messages from it.
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

using http_text::lower;
using http_text::trim;

// A connected socket to host:port within timeout_s, or an invalid one with
// the reason in `why`.
common::UniqueFd open_socket(const std::string& host, int port, double timeout_s,
                             std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0 || !res) {
    why = "cannot find the address of " + host + ": " + ::gai_strerror(gai);
    return {};
  }
  why = "cannot connect to " + host + ":" + service;
  // Addresses are tried in the resolver's order and the first that connects is used. A failed
  // connect adds its reason to `why`, and leaving the loop body closes its socket.
  for (addrinfo* a = res; a; a = a->ai_next) {
    common::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) continue;
    int yes = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    int r = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    // The non-blocking connect is still under way. It is over when the socket turns writable, and
    // SO_ERROR then tells how it went; errno is set from that value because the message below
    // reads it.
    if (r != 0 && errno == EINPROGRESS) {
      if (!wait_for(fd.get(), POLLOUT, timeout_s)) {
        why += ": " + std::string(std::strerror(errno));
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r != 0) {
      why += ": " + std::string(std::strerror(errno));
      continue;
    }
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return {};
}

// Head and body go out in one gathering call where possible, so the body is not copied behind the
// head. timeout_s bounds each wait for room, not the whole transfer.
bool send_all(int fd, std::string_view head, std::string_view body, double timeout_s) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  std::size_t first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which would end the process by default.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, timeout_s)) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    // Steps over the parts sent whole and trims the one cut in the middle. With a head of 200
    // bytes, a body of 1000 and 500 sent, 300 remain after the head, so the next call starts 300
    // bytes into the body with 700 to go.
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// Reads more of the answer into `in`; false at the peer's end, an error or
// a time-out (errno is 0 at the end).
bool read_more(int fd, std::string& in, double timeout_s) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      errno = 0;
      return false;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, timeout_s)) continue;
    return false;
  }
}

// The answer's head: status, body length (or chunked, or until the end)
// and whether the server keeps the connection.
struct Head {
  int status = 0;
  // Unset is not the same as 0: without chunks, an unset length means a body that runs until the
  // peer closes.
  std::optional<std::size_t> length;
  bool chunked = false;
  bool keep = true;
};

bool parse_head(std::string_view text, Head& h) {
  std::size_t eol = text.find("\r\n");
  const std::string_view line = text.substr(0, eol);
  if (line.substr(0, 5) != "HTTP/") return false;
  const bool v10 = line.substr(0, 8) == "HTTP/1.0";
  const std::size_t sp = line.find(' ');
  // Leaves room for three characters after the space, so the pointers below stay inside the line.
  if (sp == std::string_view::npos || line.size() < sp + 4) return false;
  const std::string_view code = line.substr(sp + 1, 3);
  const auto [p, ec] = std::from_chars(code.data(), code.data() + 3, h.status);
  if (ec != std::errc() || p != code.data() + 3) return false;
  std::string connection;
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = text.find("\r\n", start);
    const std::string_view field =
        text.substr(start, eol == std::string_view::npos ? text.npos : eol - start);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim(field.substr(0, colon)));
    const std::string_view value = trim(field.substr(colon + 1));
    if (name == "content-length") {
      std::size_t n = 0;
      const auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value: "12" passes, while "12x", an empty value or one too
      // large for size_t fails the head.
      if (e != std::errc() || q != value.data() + value.size()) return false;
      h.length = n;
    } else if (name == "transfer-encoding") {
      h.chunked = lower(value).find("chunked") != std::string::npos;
    } else if (name == "connection") {
      connection = lower(value);
    }
  }
  // HTTP/1.1 keeps the connection unless told to close it; 1.0 closes it unless told to keep it.
  h.keep = v10 ? connection.find("keep-alive") != std::string::npos
               : connection.find("close") == std::string::npos;
  // A body that runs to the connection's end ends the connection.
  if (!h.chunked && !h.length) h.keep = false;
  return true;
}

// Holds at most one socket and has no lock, so two requests on the same object must not overlap.
class KeptConnection : public http_module::Connection {
 public:
  KeptConnection(std::string host, int port) : host_(std::move(host)), port_(port) {}

  http_module::Answer post_form(const std::string& path,
                                const std::vector<http_module::Field>& fields,
                                double timeout_s) override {
    http_module::Answer a;
    const std::string boundary = boundary_for(fields);
    std::string body;
    for (const auto& f : fields) {
      body +=
          "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"\r\n\r\n";
      body += f.value;
      body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    // A numeric IPv6 address is put in brackets to keep its colons apart from the port's: ::1 with
    // port 8080 becomes [::1]:8080.
    const std::string host_field = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    const std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: " + host_field + ":" + std::to_string(port_) +
        "\r\nAccept: */*\r\nConnection: keep-alive\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A kept connection that the server has closed meanwhile (or that holds
    // bytes no request asked for) is not used: the request is never sent
    // on a connection that cannot answer it.
    if (fd_.get() >= 0 && !still_open()) fd_.reset();
    if (fd_.get() < 0) {
      std::string why;
      fd_ = open_socket(host_, port_, timeout_s, why);
      if (fd_.get() < 0) {
        a.error = why;
        return a;
      }
    }
    if (!send_all(fd_.get(), head, body, timeout_s)) {
      a.error = "cannot send the request: " + std::string(std::strerror(errno));
      fd_.reset();
      return a;
    }
    if (!read_answer(a, timeout_s)) fd_.reset();
    return a;
  }

 private:
  // A form boundary that no field's value holds.
  static std::string boundary_for(const std::vector<http_module::Field>& fields) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (;;) {
      // A value that held the boundary would be cut short by the receiver, so a new one is drawn
      // until no name or value contains it.
      std::string b = "zv-form-";
      for (int i = 0; i < 24; ++i) b += digits[stores::random_below(36)];
      bool held = false;
      for (const auto& f : fields)
        held = held || f.value.find(b) != std::string::npos || f.name.find(b) != std::string::npos;
      if (!held) return b;
    }
  }

  // Between requests a usable connection has nothing to read. Readable means the peer's end or
  // stray bytes, and like a failed poll it gives a result other than 0.
  bool still_open() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Clears what was already filled in, so a failed answer carries only its error, and returns
  // false so that callers can return the result directly.
  bool fail(http_module::Answer& a, const std::string& what) {
    a = http_module::Answer{};
    a.error = what;
    return false;
  }

  // Reads the whole answer; false (with the reason in the answer) when it
  // did not come whole.
  bool read_answer(http_module::Answer& a, double timeout_s) {
    std::string in;
    std::size_t end = std::string::npos;
    for (;;) {
      end = in.find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (in.size() > max_head_bytes) return fail(a, "the answer's head is too long");
      if (!read_more(fd_.get(), in, timeout_s))
        return fail(a, errno == 0 ? "the server closed the connection before it answered"
                                  : "cannot read the answer: " + std::string(std::strerror(errno)));
    }
    Head h;
    if (!parse_head(std::string_view(in).substr(0, end), h))
      return fail(a, "the server's answer is not HTTP");
    // What stays in `in` is the start of the body, which may come in the same read as the head.
    in.erase(0, end + 4);
    // An interim answer (100 Continue) is followed by the real one.
    if (h.status >= 100 && h.status < 200) {
      fd_.reset();
      return fail(a, "the server answered with an interim status only");
    }
    std::string body;
    if (h.chunked) {
      if (!read_chunked(in, body, timeout_s)) return fail(a, "cannot read the answer's chunks");
    } else if (h.length) {
      // Tested before reading on, so an oversized length fails without its body being collected.
      if (*h.length > max_answer_bytes) return fail(a, "the answer is too long");
      while (in.size() < *h.length)
        if (!read_more(fd_.get(), in, timeout_s)) return fail(a, "the answer was cut short");
      body = in.substr(0, *h.length);
      // Bytes after the answer belong to no request of ours.
      if (in.size() > *h.length) h.keep = false;
    } else {
      for (;;) {
        if (in.size() > max_answer_bytes) return fail(a, "the answer is too long");
        if (!read_more(fd_.get(), in, timeout_s)) {
          if (errno != 0) return fail(a, "the answer was cut short");
          break;
        }
      }
      body = std::move(in);
    }
    a.ok = true;
    a.status = h.status;
    a.body = std::move(body);
    if (!h.keep) fd_.reset();
    return true;
  }

  // Each chunk is a size line in hex, that many bytes and a line end; a size of 0 ends the list.
  // The chunks "5", "hello" and "0" thus give the body "hello". Chunked framing is used even when
  // the head states a length as well.
  bool read_chunked(std::string& in, std::string& body, double timeout_s) {
    for (;;) {
      std::size_t eol;
      while ((eol = in.find("\r\n")) == std::string::npos)
        if (in.size() > max_head_bytes || !read_more(fd_.get(), in, timeout_s)) return false;
      std::size_t n = 0;
      // Parsing stops at the first character that is no hex digit, so an extension after the size
      // is passed over: "1a;x=y" gives 26.
      const auto [p, ec] = std::from_chars(in.data(), in.data() + eol, n, 16);
      if (ec != std::errc() || p == in.data()) return false;
      in.erase(0, eol + 2);
      if (n == 0) {
        // The trailer ends with an empty line.
        while ((eol = in.find("\r\n")) != 0) {
          if (eol != std::string::npos) {
            in.erase(0, eol + 2);
            continue;
          }
          if (in.size() > max_head_bytes || !read_more(fd_.get(), in, timeout_s)) return false;
        }
        in.erase(0, 2);
        if (!in.empty()) fd_.reset();
        return true;
      }
      // body never exceeds max_answer_bytes, so the subtraction cannot wrap, and the bound on n
      // keeps n + 2 from overflowing. The 2 is the line end after the data.
      if (n > max_answer_bytes - body.size()) return false;
      while (in.size() < n + 2)
        if (!read_more(fd_.get(), in, timeout_s)) return false;
      body.append(in, 0, n);
      in.erase(0, n + 2);
    }
  }

  std::string host_;
  int port_;
  common::UniqueFd fd_;
};

}  // namespace

// An address that cannot be resolved or reached shows up as the error of the first post_form, not
// here.
std::unique_ptr<http_module::Connection> connect(const std::string& host, int port) {
  return std::make_unique<KeptConnection>(host, port);
}

}  // namespace http_client
