// The run server's listener in this process, on 127.0.0.1 and 127.0.0.2,
// with short deadlines and a small cap: real sockets, raw and through the
// HTTP library's client.
#include "remote/http_conn.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.hpp"

namespace {

using common::UniqueFd;

// A listener serving on a thread of its own until the end of the scope.
struct Served {
  http_conn::Listener l;
  std::thread t;
  explicit Served(http_conn::Options o)
      : l(o, {{true, "/api",
               [](const http_conn::Request& r, http_conn::Reply& res) {
                 const auto key = r.field("key");
                 res.keyed = key && *key == "k";
                 res.status = res.keyed ? 200 : 403;
                 res.body = r.field("cmd").value_or("-") + "|" + r.field("q").value_or("-");
               }},
              {false, "/hey", [](const http_conn::Request&, http_conn::Reply& res) {
                 res.body = "hey there!\n";
               }}}) {
    EXPECT_TRUE(l.bind("127.0.0.1", 0));
    t = std::thread([this] { l.serve(); });
  }
  ~Served() {
    l.stop();
    t.join();
  }
};

// A connection to the listener from `from` (an address on loopback).
UniqueFd connect_from(const char* from, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return UniqueFd();
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return UniqueFd();
  return fd;
}

// What arrives within `bound` seconds, up to the peer's end (or a reply's
// end when `until` is given); `closed` tells whether the peer ended it.
std::string read_for(int fd, double bound, bool* closed = nullptr, const std::string& until = "") {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
  if (closed) *closed = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  return got;
}

bool send_text(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

const std::string hey_request = "GET /hey HTTP/1.1\r\nHost: x\r\n\r\n";

// A GET /hey on the connection, answered.
bool answered(int fd) {
  return send_text(fd, hey_request) &&
         read_for(fd, 10, nullptr, "hey there!\n").find("200 OK") != std::string::npos;
}

}  // namespace

// Fields come from the query, URL-encoded and multipart bodies; a kept
// connection carries many requests, pipelined ones included; unknown paths
// are 404, HEAD gets no body, a body over the bound is 413.
TEST(HttpConn, ServesFormsOnKeptAndPipelinedConnections) {
  http_conn::Options o;
  o.payload_max_length = 4096;
  Served s(o);
  httplib::Client cli("127.0.0.1", s.l.port());
  cli.set_keep_alive(true);
  auto multi =
      cli.Post("/api?q=from%20query",
               httplib::MultipartFormDataItems{{"key", "k", "", ""}, {"cmd", "a\r\n--b", "", ""}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 200);
  EXPECT_EQ(multi->body, "a\r\n--b|from query");
  auto form = cli.Post("/api", httplib::Params{{"key", "k"}, {"cmd", "x y&z"}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, "x y&z|-");
  auto wrong = cli.Post("/api", httplib::Params{{"key", "no"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(cli.Get("/nothing")->status, 404);
  auto big = cli.Post("/api", std::string(5000, 'a'), "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(cli.Get("/hey")->body, "hey there!\n");

  // Two requests in one write, and a HEAD: three answers in order.
  UniqueFd fd = connect_from("127.0.0.1", s.l.port());
  ASSERT_TRUE(send_text(fd.get(), hey_request + "HEAD /hey HTTP/1.1\r\n\r\n" + hey_request));
  const std::string all = read_for(fd.get(), 10, nullptr, "hey there!\nHTTP/1.1 200 OK");
  std::string rest = read_for(fd.get(), 10, nullptr, "hey there!\n");
  const std::string text = all + rest;
  std::size_t answers = 0;
  for (std::size_t at = text.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = text.find("HTTP/1.1 200 OK", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u) << text;
  std::size_t bodies = 0;
  for (std::size_t at = text.find("hey there!"); at != std::string::npos;
       at = text.find("hey there!", at + 1))
    ++bodies;
  EXPECT_EQ(bodies, 2u) << text;

  // A request followed by the end of the peer's sending is answered.
  UniqueFd half = connect_from("127.0.0.1", s.l.port());
  ASSERT_TRUE(send_text(half.get(), hey_request));
  ::shutdown(half.get(), SHUT_WR);
  EXPECT_NE(read_for(half.get(), 10).find("hey there!\n"), std::string::npos);
}

// A head sent a byte at a time, each well within the idle bound, is cut
// off at the head's deadline in all; a connection that sends nothing is
// closed after the idle bound.
TEST(HttpConn, AHeadTrickledSlowlyIsCutOffAtItsDeadline) {
  http_conn::Options o;
  o.head_deadline_s = 1;
  o.idle_close_s = 0.5;
  Served s(o);
  UniqueFd slow = connect_from("127.0.0.1", s.l.port());
  ASSERT_GE(slow.get(), 0);
  // 60 bytes at one each 0.2 s: 12 s unless the listener ends it first.
  const std::string head = "GET /hey HTTP/1.1\r\nHost: x\r\nX-Pad: aaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  std::size_t sent = 0;
  bool closed = false;
  for (; sent < head.size() && !closed; ++sent) {
    if (::send(slow.get(), head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    read_for(slow.get(), 0.2, &closed);
  }
  EXPECT_LT(sent, head.size()) << "the trickled head was read whole";

  UniqueFd idle = connect_from("127.0.0.1", s.l.port());
  bool idle_closed = false;
  read_for(idle.get(), 10, &idle_closed);
  EXPECT_TRUE(idle_closed);
}

// From one address at most `keyless_per_peer` connections that have made
// no keyed request; more are closed at once. Another address has a cap of
// its own, and a connection that made a keyed request leaves the count.
TEST(HttpConn, KeylessConnectionsAreCappedPerAddress) {
  http_conn::Options o;
  o.keyless_per_peer = 3;
  o.idle_close_s = 60;
  o.head_deadline_s = 60;
  Served s(o);
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_from("127.0.0.2", s.l.port()));
    ASSERT_GE(held.back().get(), 0);
    ASSERT_TRUE(answered(held.back().get())) << i;
  }
  UniqueFd refused = connect_from("127.0.0.2", s.l.port());
  bool closed = false;
  read_for(refused.get(), 10, &closed);
  EXPECT_TRUE(closed) << "a fourth keyless connection from one address was kept";

  UniqueFd other = connect_from("127.0.0.1", s.l.port());
  EXPECT_TRUE(answered(other.get()));

  // A keyed request on one of the three frees its place.
  const std::string body = "key=k&cmd=c";
  ASSERT_TRUE(send_text(held[0].get(),
                        "POST /api HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_NE(read_for(held[0].get(), 10, nullptr, "c|-").find("200 OK"), std::string::npos);
  UniqueFd fourth = connect_from("127.0.0.2", s.l.port());
  EXPECT_TRUE(answered(fourth.get()));
  EXPECT_TRUE(answered(held[0].get()));
}

// Kept connections between their requests hold no thread: 300 of them,
// each having made a request, and the listener still has a handful of
// workers and answers the next one.
TEST(HttpConn, IdleKeptConnectionsHoldNoThread) {
  http_conn::Options o;
  o.idle_close_s = 60;
  o.keyless_per_peer = 1000;
  Served s(o);
  std::vector<UniqueFd> kept;
  for (int i = 0; i < 300; ++i) {
    kept.push_back(connect_from("127.0.0.1", s.l.port()));
    ASSERT_TRUE(answered(kept.back().get())) << i;
  }
  UniqueFd next = connect_from("127.0.0.1", s.l.port());
  EXPECT_TRUE(answered(next.get()));
  EXPECT_LE(s.l.workers(), 8u);
  EXPECT_TRUE(answered(kept.front().get()));
}
