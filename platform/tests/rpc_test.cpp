/*
 * Exercises the RPC client and server over real loopback sockets: framing, the key check, kinds of
 * failure, size bounds, time-outs, listening and the default port. The tests that need a server
 * publish their procedures first, then start a RunningServer on a thread of its own, and talk to
 * it through rpc::call or with hand-made bytes through RawConn. Published names belong to the
 * process and not to one server, so the order of the locals matters: the server is declared after
 * the procedures and is therefore stopped and joined before they are unpublished.
 */
#include "platform/rpc.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fatal.hpp"
#include "testing/support.hpp"

namespace rpc = zv::rpc;
using zv::Value;
using zv::ValueList;

namespace {

const std::string key = "area-key-1";

// A server on 127.0.0.1 and a free port, running on its own thread.
struct RunningServer {
  // Must stay declared before the thread: members are built in this order, and the thread's lambda
  // uses the server as soon as it runs.
  rpc::Server server;
  std::thread thread;
  // The listener is opened before the thread starts, so port() gives the real port at once, even
  // if run() has not begun. The default options carry the same key that call_test sends.
  explicit RunningServer(rpc::ServerOptions options = {key})
      : server(rpc::Listener::open(0, std::string("127.0.0.1")), std::move(options)),
        thread([this] { server.run(); }) {}
  ~RunningServer() {
    // stop() has to come before join(), because run() would otherwise go on and the join would
    // wait for it. Leaving out the join would end the process, since a joinable std::thread may
    // not be destroyed.
    server.stop();
    thread.join();
  }
  int port() const { return server.port(); }
};

// Published for the scope of a test only.
struct ScopedPublish {
  std::string name;
  ScopedPublish(std::string n, rpc::Procedure p) : name(std::move(n)) {
    rpc::publish(name, std::move(p));
  }
  ~ScopedPublish() { rpc::unpublish(name); }
};

// A raw TCP connection for sending what no client of ours would send.
struct RawConn {
  int fd = -1;
  explicit RawConn(int port, int recv_timeout_ms = 5000) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("raw connect failed");
    // The option wants seconds and microseconds: 5000 ms becomes {5, 0}, and 300 ms would become
    // {0, 300000}. It bounds a single recv, so a silent server makes drain return instead of
    // hanging the test.
    timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd); }
  void send(const std::string& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // whole test program. A failed ASSERT leaves this function but not the calling test.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes (or the receive time-out).
  std::string drain(bool* closed = nullptr) const {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // A reset counts as a close, because a server that closes with unread input makes the kernel
      // send one. A receive time-out ends the loop too, but with another errno, so closed becomes
      // false.
      if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
      return got;
    }
  }
};

std::string header(char version, std::uint32_t length, std::string magic = "ZVRP") {
  std::string h = magic;
  h.push_back(version);
  // Appends the length with its highest byte first: 5 becomes 00 00 00 05. With the four-character
  // magic and the version byte the header is 9 bytes long. The length is taken as given, so it can
  // lie about the body.
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>((length >> s) & 0xff));
  return h;
}

Value call_test(int port, const std::string& k = key) {
  return rpc::call("127.0.0.1", port, "testing", {}, k);
}

rpc::error::Kind kind_of_failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const rpc::error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no rpc::error";
  // Reached only when f threw nothing. The value is a filler: a test that expects Kind::failed
  // still fails, through the ADD_FAILURE above. Exceptions of other types pass through to the test
  // framework.
  return rpc::error::Kind::failed;
}

}  // namespace

TEST(Rpc, FrameLayout) {
  std::string f = rpc::encode_frame("(1 2)");
  EXPECT_EQ(f, header(1, 5) + "(1 2)");
  EXPECT_TRUE(rpc::same_key("abc", "abc"));
  EXPECT_FALSE(rpc::same_key("abc", "abd"));
  // One key being the start of the other must not be enough for a match.
  EXPECT_FALSE(rpc::same_key("abc", "abcd"));
  EXPECT_FALSE(rpc::same_key("", "a"));
}

TEST(Rpc, CallsPublishedProceduresAndReportsTheirErrors) {
  ScopedPublish t("testing", [](const ValueList&) { return Value("Just testing"); });
  ScopedPublish add("add", [](const ValueList& a) {
    std::int64_t sum = 0;
    for (const auto& v : a) sum += v.as_integer();
    return Value(sum);
  });
  ScopedPublish bad("bad", [](const ValueList&) -> Value { throw std::runtime_error("it broke"); });
  // A Fatal raised inside a procedure has to become an error reply to the caller; it must not end
  // the process that serves.
  ScopedPublish fatal("fatal", [](const ValueList&) -> Value { throw zv::Fatal("ended", 3); });
  ScopedPublish echo("echo", [](const ValueList& a) { return Value::vector(a); });
  RunningServer s;

  EXPECT_EQ(call_test(s.port()), Value("Just testing"));
  EXPECT_EQ(rpc::call("127.0.0.1", s.port(), "add", {1, 2, 39}, key), Value(42));
  // Covers what the text form could lose: quotes and a newline inside a string, a symbol against a
  // string, a real number and a nested list.
  ValueList mixed{Value("a \"q\"\n"), Value::symbol("sym"), Value(1.5), Value::list({true, false})};
  EXPECT_EQ(rpc::call("localhost", s.port(), "echo", mixed, key), Value::vector(mixed));
  auto f = rpc::procedure_at("127.0.0.1", s.port(), "add", key);
  EXPECT_EQ(f({Value(5)}), Value(5));

  // "nope" is published nowhere. The three failures arrive as the same kind, so only the message
  // tells them apart.
  for (const char* name : {"bad", "fatal", "nope"}) {
    try {
      rpc::call("127.0.0.1", s.port(), name, {}, key);
      ADD_FAILURE() << name;
    } catch (const rpc::error& e) {
      EXPECT_EQ(e.kind(), rpc::error::Kind::failed) << name;
      if (std::string(name) == "bad") {
        EXPECT_NE(std::string(e.what()).find("it broke"), std::string::npos);
      }
    }
  }
  // None of that ended the server.
  EXPECT_EQ(call_test(s.port()), Value("Just testing"));
}

TEST(Rpc, WrongKeyIsRefusedAndNothingRuns) {
  std::atomic<int> runs{0};
  // Returns the count after adding one, so the first call let through answers 1. The counter is
  // atomic because the procedure runs on the server's side while the test reads it.
  ScopedPublish p("count", [&](const ValueList&) { return Value(++runs); });
  RunningServer s;
  for (const std::string& k : {std::string("other-key"), std::string(""), key + "x"})
    EXPECT_EQ(kind_of_failure([&] { rpc::call("127.0.0.1", s.port(), "count", {}, k); }),
              rpc::error::Kind::refused);
  // A request without a key at all.
  RawConn raw(s.port());
  // A full request is a vector of name, argument list and key, as OneConnectionCarriesSeveralCalls
  // builds it; this one stops after the arguments.
  raw.send(rpc::encode_frame("#(\"count\" ())"));
  EXPECT_NE(raw.drain().find("key refused"), std::string::npos);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(rpc::call("127.0.0.1", s.port(), "count", {}, key), Value(1));
}

TEST(Rpc, NothingListeningIsUnreachable) {
  int port = std::stoi(zvtest::candidate_port());
  EXPECT_EQ(kind_of_failure([&] { call_test(port); }), rpc::error::Kind::unreachable);
  // Names under .invalid are reserved and do not resolve, so a failed lookup must be reported as
  // the same kind as a refused connection.
  EXPECT_EQ(kind_of_failure([&] { rpc::call("no-such-host.invalid", port, "x", {}, key); }),
            rpc::error::Kind::unreachable);
}

TEST(Rpc, FramesThatCannotBeTakenCloseOnlyTheirConnection) {
  ScopedPublish t("testing", [](const ValueList&) { return Value("Just testing"); });
  rpc::ServerOptions o{key};
  o.read_timeout_ms = 300;  // for the frame cut short
  RunningServer s(o);
  struct Case {
    const char* what;
    std::string bytes;
    bool expect_reply;
  };
  // The two oversized cases send a header with no body behind it. The frame cut short promises 100
  // bytes and sends 10, so the server can only give up on it by its read time-out.
  std::vector<Case> cases = {
      {"garbage", "GET / HTTP/1.0\r\n\r\nmore garbage", true},
      {"wrong magic", header(1, 3, "ZVRQ") + "(1)", true},
      {"version 2", header(2, 3) + "(1)", true},
      {"4 GiB", header(1, 0xffffffffu), true},
      {"just over the bound", header(1, rpc::max_payload + 1), true},
      {"cut short", header(1, 100) + "(\"testing\"", false},
      {"unreadable body", rpc::encode_frame("#(\"testing\" ("), true},
      {"nested too deep", rpc::encode_frame(std::string(1000, '(') + std::string(1000, ')')), true},
  };
  for (const auto& c : cases) {
    RawConn raw(s.port());
    raw.send(c.bytes);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    std::string got = raw.drain(&closed);
    EXPECT_TRUE(closed) << c.what;
    // The bound lies between the server's 300 ms read time-out and the 5 s receive time-out of
    // RawConn, so a connection that is left open cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    // An empty answer is accepted even where a reply is expected, because a reset can discard the
    // reply before it is read. What does arrive must be a proper frame.
    if (c.expect_reply && !got.empty()) {
      EXPECT_EQ(got.substr(0, 4), "ZVRP") << c.what;
    }
    if (!c.expect_reply) {
      EXPECT_EQ(got, "") << c.what;
    }
    EXPECT_EQ(call_test(s.port()), Value("Just testing")) << "after " << c.what;
  }
}

TEST(Rpc, OneConnectionCarriesSeveralCalls) {
  ScopedPublish t("testing", [](const ValueList&) { return Value("Just testing"); });
  RunningServer s;
  RawConn raw(s.port());
  std::string req = rpc::encode_frame(Value::vector({"testing", Value::nil(), key}).write());
  std::string reply = rpc::encode_frame("(#t \"Just testing\")");
  for (int i = 0; i < 3; ++i) {
    raw.send(req);
    std::string got(reply.size(), '\0');
    // MSG_WAITALL gathers the whole reply even if TCP delivers it in pieces. Exactly one reply is
    // taken, so surplus bytes would shift the next round and fail its comparison.
    ASSERT_EQ(::recv(raw.fd, got.data(), got.size(), MSG_WAITALL),
              static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(got, reply);
  }
}

TEST(Rpc, IdleConnectionsDoNotHoldUpANewCall) {
  ScopedPublish t("testing", [](const ValueList&) { return Value("Just testing"); });
  RunningServer s;
  // Held by pointer because a copied RawConn would close the same descriptor twice.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawConn>(s.port()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call_test(s.port()), Value("Just testing"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Rpc, ConnectionsPastTheLimitWaitForAFreeSlot) {
  ScopedPublish t("testing", [](const ValueList&) { return Value("Just testing"); });
  rpc::ServerOptions o{key};
  o.max_connections = 1;
  RunningServer s(o);
  auto idle = std::make_unique<RawConn>(s.port());
  // connect() can return before the server has accepted, so this waits up to 50 × 20 ms = 1 s for
  // the slot to be taken. Otherwise the quick call could get the slot itself.
  for (int i = 0; i < 50 && s.server.active_connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rpc::CallOptions quick;
  quick.read_timeout = 0.3;
  // The kind is failed and not unreachable: the connection is made, but no reply comes before the
  // read time-out.
  EXPECT_EQ(kind_of_failure([&] { rpc::call("127.0.0.1", s.port(), "testing", {}, key, quick); }),
            rpc::error::Kind::failed);
  idle.reset();
  EXPECT_EQ(call_test(s.port()), Value("Just testing"));
}

TEST(Rpc, PayloadsAreBoundedBothWays) {
  // The string alone fills the bound. Written as a reply, (#t "..."), it is 7 characters longer
  // and so no longer fits.
  ScopedPublish big("big",
                    [](const ValueList&) { return Value(std::string(rpc::max_payload, 'x')); });
  ScopedPublish t("testing", [](const ValueList&) { return Value("Just testing"); });
  RunningServer s;
  EXPECT_EQ(kind_of_failure([&] { rpc::call("127.0.0.1", s.port(), "big", {}, key); }),
            rpc::error::Kind::failed);
  EXPECT_EQ(kind_of_failure([&] {
              rpc::call("127.0.0.1", s.port(), "testing", {std::string(rpc::max_payload, 'y')},
                        key);
            }),
            rpc::error::Kind::failed);
  EXPECT_EQ(call_test(s.port()), Value("Just testing"));
}

TEST(Rpc, StopEndsRunAndOpenConnections) {
  ScopedPublish t("testing", [](const ValueList&) { return Value("Just testing"); });
  auto s = std::make_unique<RunningServer>();
  RawConn raw(s->port());
  // Makes sure the server has taken the connection, so that the stop is tested against an open one
  // and not one still waiting to be accepted.
  for (int i = 0; i < 50 && s->server.active_connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  // Runs stop() and the join while raw is still open and silent; it would block here if run()
  // waited for its clients to leave.
  s.reset();
  bool closed = false;
  raw.drain(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Rpc, ListenerBindsTheGivenAddressAndRefusesATakenPort) {
  rpc::Listener l = rpc::Listener::open(0, std::string("127.0.0.1"));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_GT(l.port(), 0);
  // Without an address the listener asks for every local one, which clashes with the port already
  // held on the loopback address.
  EXPECT_THROW(rpc::Listener::open(l.port()), rpc::error);
  // Not an address of this machine.
  EXPECT_THROW(rpc::Listener::open(0, std::string("192.0.2.1")), rpc::error);
  EXPECT_THROW(rpc::Listener::open(0, std::string("no-such-host.invalid")), rpc::error);
  rpc::Listener any = rpc::Listener::open(0);
  ::getsockname(any.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
}

// The default port is read from the environment at its first use, so this
// runs again in a fresh process of this program.
TEST(Rpc, DefaultPortComesFromTheEnvironmentAndCanBeSet) {
  // True only in the process started below. Its early return also keeps that process from starting
  // another one.
  if (zvtest::env("ZVTEST_RPC_INNER")) {
    EXPECT_EQ(rpc::default_server_port(), 31999);
    rpc::set_default_server_port(32000);
    EXPECT_EQ(rpc::default_server_port(), 32000);
    return;
  }
  // Resolved here because /proc/self in the command line would name the process that reads it, not
  // this test program.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = zvtest::run_command("ZVTEST_RPC_INNER=1 ZV_RPC_DEFAULT_PORT=31999 " +
                               zvtest::shell_quote(self) +
                               " --gtest_filter=Rpc.DefaultPortComesFromTheEnvironmentAndCanBeSet");
  EXPECT_EQ(r.code, 0) << r.out;
  // An exit code of 0 is not enough: a filter that matches no test can give it too.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  // The inner run now fails its first comparison, and the failure message prints the port actually
  // in use, which is what the search below looks for.
  r = zvtest::run_command("ZVTEST_RPC_INNER=1 ZV_RPC_DEFAULT_PORT=junk " +
                          zvtest::shell_quote(self) +
                          " --gtest_filter=Rpc.DefaultPortComesFromTheEnvironmentAndCanBeSet");
  EXPECT_NE(r.code, 0);  // junk falls back to 28500, not 31999
  EXPECT_NE(r.out.find("28500"), std::string::npos) << r.out;
}
