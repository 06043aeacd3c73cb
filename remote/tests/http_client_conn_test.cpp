// The client's own HTTP connection on real sockets on 127.0.0.1: against
// the run server's listener, and against a scripted peer that answers in
// each of the ways HTTP allows (a length, chunks, up to its end, cut short)
// and closes connections when it likes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.hpp"
#include "remote/http_client.hpp"
#include "remote/http_conn.hpp"

namespace {

using common::UniqueFd;

// Reads one request (head and its Content-Length body) from fd; empty at the
// peer's end.
std::string read_request(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t at = in.find("Content-Length: ");
      const std::size_t len = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
      if (in.size() >= end + 4 + len) return in;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// A peer on a thread of its own: for each request it writes the next of its
// answers; an answer ending in "<close>" closes the connection after it is
// written. It counts the connections it accepted and the requests it read.
struct Scripted {
  UniqueFd listen_fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  std::vector<std::string> answers;
  std::atomic<int> accepted{0}, requests{0}, closed{0};
  std::thread t;
  explicit Scripted(std::vector<std::string> a) : answers(std::move(a)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd.get(), 8), 0);
    ::getsockname(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    t = std::thread([this] { serve(); });
  }
  void serve() {
    std::size_t next = 0;
    while (next < answers.size()) {
      pollfd p{listen_fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      {
        UniqueFd c(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ++accepted;
        while (next < answers.size()) {
          if (read_request(c.get()).empty()) break;
          ++requests;
          std::string a = answers[next++];
          const bool close = a.size() >= 7 && a.substr(a.size() - 7) == "<close>";
          if (close) a.resize(a.size() - 7);
          ::send(c.get(), a.data(), a.size(), MSG_NOSIGNAL);
          if (close) break;
        }
      }
      ++closed;
    }
  }
  ~Scripted() {
    ::shutdown(listen_fd.get(), SHUT_RDWR);
    t.join();
  }
};

http_module::Answer post(http_module::Connection& c, const std::string& value = "v") {
  return c.post_form("/api", {{"cmd", "get-keys"}, {"params", value}}, 5);
}

}  // namespace

// Each way of ending an answer gives its body; a kept connection carries the
// next request unless the answer closed it; an answer cut short is an error,
// and the request after it goes on a new connection.
TEST(HttpClientConnection, AnswersOfEachShapeAndTheConnectionsTheyLeave) {
  Scripted peer({
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
      "HTTP/1.1 422 Unprocessable\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nsec\r\n4;x=y\r\nond!\r\n0\r\nTrailer: t\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end<close>",
      "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nold.<close>",
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut short<close>",
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast",
  });
  auto c = http_client::connect("127.0.0.1", peer.port);
  struct Case {
    bool ok;
    int status;
    std::string body;
    int accepted_after;
  };
  const std::vector<Case> cases{
      {true, 200, "first", 1}, {true, 422, "second!", 1}, {true, 200, "to the end", 1},
      {true, 200, "old.", 2},  {false, 0, "", 3},         {true, 200, "last", 4},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const http_module::Answer a = post(*c);
    EXPECT_EQ(a.ok, cases[i].ok) << i << ": " << a.error;
    EXPECT_EQ(a.status, cases[i].status) << i;
    EXPECT_EQ(a.body, cases[i].body) << i;
    EXPECT_EQ(a.error.empty(), cases[i].ok) << i;
    EXPECT_EQ(peer.accepted.load(), cases[i].accepted_after) << i;
  }
  // No request was sent twice.
  EXPECT_EQ(peer.requests.load(), 6);
}

// A kept connection that the server has closed meanwhile is opened again
// before the request, which is sent once; nothing listening is an error.
TEST(HttpClientConnection, AConnectionClosedMeanwhileIsOpenedAgain) {
  {
    Scripted peer({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na<close>",
                   "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"});
    auto c = http_client::connect("127.0.0.1", peer.port);
    EXPECT_EQ(post(*c).body, "a");
    // The peer has closed its end (bounded wait for that event).
    for (int i = 0; i < 5000 && peer.closed.load() < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(peer.closed.load(), 1);
    const http_module::Answer b = post(*c);
    EXPECT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.body, "b");
    EXPECT_EQ(peer.accepted.load(), 2);
    EXPECT_EQ(peer.requests.load(), 2);
  }
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  auto none = http_client::connect("127.0.0.1", ntohs(addr.sin_port));
  const http_module::Answer a = post(*none);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.error.find("cannot connect"), std::string::npos) << a.error;
}

// The run server's own listener reads the form as it was sent, values with
// line breaks and dashes included, three requests on one kept connection.
TEST(HttpClientConnection, TheServersListenerReadsTheFormWhole) {
  std::mutex m;
  std::vector<std::string> seen;
  http_conn::Listener l({},
                        {{true, "/api", [&](const http_conn::Request& r, http_conn::Reply& res) {
                            std::lock_guard lock(m);
                            seen.push_back(r.field("params").value_or("<none>"));
                            res.body = r.field("cmd").value_or("-");
                          }}});
  ASSERT_TRUE(l.bind("127.0.0.1", 0));
  std::thread t([&] { l.serve(); });
  auto c = http_client::connect("127.0.0.1", l.port());
  const std::vector<std::string> values{"plain", "two\r\nlines\r\n--zv-form-x--\r\n",
                                        std::string(300000, 'x')};
  for (const auto& v : values) {
    const http_module::Answer a = post(*c, v);
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "get-keys");
  }
  l.stop();
  t.join();
  EXPECT_EQ(seen, values);
}
