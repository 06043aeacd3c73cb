// The nanomsg client against REP sockets of the test on 127.0.0.1: the
// ping and its keys, a missing listener, whole and failed replies, replies
// that come too late, large replies and one exchange at a time.
#include <gtest/gtest.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "db/encoding.hpp"
#include "db/tests/fixture.hpp"
#include "remote/api.hpp"
#include "remote/nmsg_transport.hpp"
#include "remote/rmt.hpp"
#include "remote/rmt_db.hpp"
#include "remote/tests/fixture.hpp"
#include "testing/support.hpp"

using zv::Value;
namespace nt = nmsg_transport;
using Clock = std::chrono::steady_clock;

namespace {

// A REP socket answering each decoded request with what `answer` gives.
class TestRep {
 public:
  using Answer = std::function<Value(const Value& request)>;
  // The socket is bound before the thread starts, so port() is final and clients can connect as
  // soon as the constructor returns. The thread owns its copy of the callback, but whatever the
  // callback captures by reference must outlive this object.
  explicit TestRep(Answer answer) {
    // The short limit brings the loop back to its stop_ test about ten times a second; without it
    // an idle receive would hold up the join in the destructor.
    socket_.set_receive_timeout(std::chrono::milliseconds(100));
    socket_.set_receive_max_size(nt::server_max_message);
    // A candidate port that another program took first: the next one.
    for (int attempt = 0;; ++attempt) {
      port_ = std::stoi(zvtest::candidate_port());
      try {
        socket_.bind("tcp://127.0.0.1:" + std::to_string(port_));
        break;
      } catch (const zv::nn::SocketError& e) {
        // Only a port already in use is retried, with a new candidate each time. Attempts count
        // from 0, so the 21st collision (attempt 20) is thrown to the test, as is every other
        // error at once.
        if (e.code != EADDRINUSE || attempt >= 20) throw;
      }
    }
    thread_ = std::thread([this, answer = std::move(answer)] {
      while (!stop_) {
        std::optional<std::string> got;
        try {
          got = socket_.receive();
        } catch (...) {
          // A receive error ends the thread for good: later requests get no answer, and the
          // destructor can still join.
          return;
        }
        if (!got) continue;
        auto req = db::decode_text(*got, "nmsg");
        // A REP socket has to reply before it can take the next request, so even an undecodable
        // message gets an answer: it reaches the callback as false, which serve turns into a
        // refusal.
        Value reply = answer(req ? *req : Value(false));
        try {
          // A failed send is dropped so that one lost reply does not end the loop for the requests
          // after it.
          socket_.send(db::encode_text(reply, "nmsg"));
        } catch (...) {
        }
      }
    });
  }
  ~TestRep() {
    // The flag must be set before the join, or the loop would not end. The join in turn comes
    // before the members are destroyed, so the thread never uses a dead socket.
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  zv::nn::Socket socket_{NN_REP};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string key = "k-123";

Value refused() { return Value::vector({false, false, "key refused"}); }

// Answers as a server of key `key` with pid 4242 would.
Value serve(const Value& r) {
  // A request is a vector of command, parameters and key. The size test comes before r[2] is read,
  // and the key is checked before the command is looked at.
  if (!r.is_vector() || r.size() != 3 || r[2] != Value(key)) return refused();
  const std::string cmd = r[0].as_string();
  if (cmd == "ping") return Value::vector({true, 4242});
  if (cmd == "get-keys") return Value::vector({true, Value::list({"release", "platform"})});
  if (cmd == "echo") return Value::vector({true, r[1]});
  // Only the number of login parameters is checked, not their values: four give success, any other
  // count a bad login inside a reply that is itself successful.
  if (cmd == "login")
    return Value::vector({true, r[1].size() == 4 ? Value::list({true, "successful login"})
                                                 : Value::list({false, "bad login"})});
  // 2u << 20 is 2,097,152 bytes, twice nanomsg's default receive limit of 1 MiB, so the reply
  // arrives only if the client raises that limit.
  if (cmd == "big") return Value::vector({true, std::string(2u << 20, 'x')});
  if (cmd == "fail")
    return Value::vector({false, Value::vector({Value::list({Value::symbol("exn"), "boom"}),
                                                Value::list({"api:execute-requests"}),
                                                Value::vector({"fail", r[1]})})});
  return Value::vector({false, false, "cannot decode request"});
}

nt::ping_options with_key(std::string k = key) {
  nt::ping_options o;
  o.key = std::move(k);
  return o;
}

// Builds the connection by hand, without the ping that would come first. release() leaves the bare
// descriptor in c->socket, so the test must close it with close_socket unless a failed exchange
// has done so.
http_transport::conn_ptr connect_to(int port) {
  auto c = http_transport::make_server_dat();
  c->kind = http_transport::transport_kind::nmsg;
  c->iface = "127.0.0.1";
  c->port = port;
  c->key = key;
  c->socket = nt::req_socket("127.0.0.1", port).release();
  return c;
}

}  // namespace

TEST(NmsgClient, PingChecksTheKeyAndTheExpectedKey) {
  TestRep rep(serve);
  DebugLines lines(0);
  EXPECT_TRUE(nt::ping("127.0.0.1", rep.port(), with_key()));
  auto o = with_key();
  // 4242 is the pid that serve returns as the second element of its ping reply. The ping with 17
  // gets the same reply and fails on the comparison alone.
  o.expected_key = Value(4242);
  EXPECT_TRUE(nt::ping("127.0.0.1", rep.port(), o));
  o.expected_key = Value(17);
  EXPECT_FALSE(nt::ping("127.0.0.1", rep.port(), o));
  EXPECT_TRUE(lines.has("success=#t, key=4242, expected-key=17, equal? #f")) << lines.all();
  // Another area's key: the refusal is no answer.
  EXPECT_FALSE(nt::ping("127.0.0.1", rep.port(), with_key("other")));
  auto s = nt::ping_socket("127.0.0.1", rep.port(), with_key());
  ASSERT_TRUE(s);
  EXPECT_GE(s->fd(), 0);
}

TEST(NmsgClient, NoListenerGivesAConnectionWithoutASocketAfterFourSeconds) {
  dbtest::ScratchArea a;
  rtest::RemoteState state;
  DebugLines lines(0);
  const int port = std::stoi(zvtest::candidate_port());
  const auto t0 = Clock::now();
  auto c = nt::client_connect("127.0.0.1", port, a.area);
  // The bounds lie around the four seconds of the test's name: an early return would mean the
  // client did not keep trying, a late one that it did not give up.
  const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GT(waited, 3.5);
  EXPECT_LT(waited, 6.0);
  EXPECT_EQ(c->socket, -1);
  EXPECT_EQ(c->iface, "127.0.0.1");
  EXPECT_EQ(c->port, port);
  EXPECT_TRUE(lines.has("success=#f"));
  // With the socket at -1 the exchange fails with the same exception as a real timeout, so callers
  // need only one handler for both.
  EXPECT_THROW(nt::client_api_send_receive(0, c, "get-keys", Value::nil()), nt::timeout);
}

TEST(NmsgClient, WholeRepliesFailedCommandsAndLargeReplies) {
  TestRep rep(serve);
  rtest::RemoteState state;
  auto c = connect_to(rep.port());
  EXPECT_EQ(nt::client_api_send_receive(0, c, "get-keys", Value::nil()),
            Value::vector({true, Value::list({"release", "platform"})}));
  {
    DebugLines lines(0);
    try {
      nt::client_api_send_receive(0, c, "fail", Value::list({1}));
      ADD_FAILURE() << "no server failure";
    } catch (const rmt::server_failure& f) {
      EXPECT_EQ(f.kind, "exn");
      EXPECT_STREQ(f.what(), "boom");
    }
    // The info is the third element of the failure vector from serve, the command name with its
    // parameters, here the list (1).
    EXPECT_TRUE(lines.has("ERROR: error occured at server, info=#(fail (1))")) << lines.all();
    EXPECT_TRUE(lines.has(" client call chain:"));
    EXPECT_TRUE(lines.has(" server call chain:"));
  }
  // The same connection goes on.
  EXPECT_EQ(nt::client_api_send_receive(0, c, "echo", Value::list({7})),
            Value::vector({true, Value::list({7})}));
  const Value big = nt::client_api_send_receive(0, c, "big", Value::nil());
  EXPECT_EQ(big[1].as_text().size(), 2u << 20);
  // Refusals count as failed exchanges.
  c->key = "wrong";
  // The refusal has false as its second element where a failed command has a vector, and so it
  // surfaces as a timeout, not as a server_failure.
  EXPECT_THROW(nt::client_api_send_receive(0, c, "get-keys", Value::nil()), nt::timeout);
  nt::close_socket(c);
}

// The login over a held nanomsg connection gives the whole reply, and
// false for a connection that cannot be asked; it never raises.
TEST(NmsgClient, LoginOverAHeldConnection) {
  TestRep rep(serve);
  rtest::RemoteState state;
  dbtest::ScratchArea a;
  a.area.transport = "nmsg";
  auto c = connect_to(rep.port());
  EXPECT_EQ(rmt::login_no_auto_client_setup(c, 0, a.area),
            Value::vector({true, Value::list({true, "successful login"})}));
  c->key = "wrong";
  EXPECT_EQ(rmt::login_no_auto_client_setup(c, 0, a.area), Value(false));
  EXPECT_EQ(c->socket, -1) << "a failed exchange closes the socket";
  // The socket is already -1 from the failed login before, so this call covers the connection that
  // cannot be asked at all.
  EXPECT_EQ(rmt::login_no_auto_client_setup(c, 0, a.area), Value(false));
}

TEST(NmsgClient, ALateReplyTimesOutClosesTheSocketAndIsNeverTakenLater) {
  std::atomic<int> delay_ms{2500};
  TestRep rep([&](const Value& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    return serve(r);
  });
  rtest::RemoteState state;
  auto c = connect_to(rep.port());
  // Registering the connection for run 3 lets the check further down show that the timeout also
  // removes it from there.
  common::set_remote(nullptr, 3, c);
  DebugLines lines(1);
  testing::internal::CaptureStdout();
  const auto t0 = Clock::now();
  EXPECT_THROW(nt::client_api_send_receive(3, c, "echo", Value::list({"first"}), 1), nt::timeout);
  const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "timeout waiting for ping\n");
  EXPECT_GT(waited, 1.8);
  // The reply is sent after 2.5 seconds at the earliest, so a shorter wait proves that the client
  // gave up before it.
  EXPECT_LT(waited, 2.5);
  EXPECT_TRUE(lines.has("INFO: (1) send-receive-raw, still waiting after 0 seconds..."));
  EXPECT_TRUE(lines.has("INFO: (1) send-receive-raw, still waiting after 1 seconds..."));
  EXPECT_EQ(c->socket, -1);
  EXPECT_FALSE(common::get_remote(nullptr, 3));
  // The next request on a fresh connection gets its own answer.
  delay_ms = 0;
  // The client gave up after about 2 seconds, so one more second takes the test past the 2.5 at
  // which the first answer is sent. The server is then free, and its late reply has had its chance
  // to turn up in the wrong place.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto again = connect_to(rep.port());
  EXPECT_EQ(nt::client_api_send_receive(3, again, "echo", Value::list({"second"})),
            Value::vector({true, Value::list({"second"})}));
  nt::close_socket(again);
}

TEST(NmsgClient, OneExchangeAtATimeInTheProcess) {
  std::mutex m;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  auto slow = [&](const Value& r) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The lock is taken after the sleep and only guards spans, which both server threads write.
    // Held any earlier it would itself keep the two spans apart, and the test would prove nothing.
    std::lock_guard g(m);
    spans.emplace_back(start, Clock::now());
    return serve(r);
  };
  // Two servers are needed: a single REP socket takes one request at a time anyway, so only
  // separate ones can show that it is the client that waits.
  TestRep one(slow), two(slow);
  rtest::RemoteState state;
  auto c1 = connect_to(one.port()), c2 = connect_to(two.port());
  std::thread t([&] { nt::client_api_send_receive(0, c1, "echo", Value::nil()); });
  nt::client_api_send_receive(0, c2, "echo", Value::nil());
  t.join();
  ASSERT_EQ(spans.size(), 2u);
  std::sort(spans.begin(), spans.end());
  // After sorting by start time, the first span must end before the second begins. Overlapping
  // exchanges would start within moments of each other, well inside the 300 ms each one takes.
  EXPECT_LE(spans[0].second, spans[1].first);
  nt::close_socket(c1);
  nt::close_socket(c2);
}
