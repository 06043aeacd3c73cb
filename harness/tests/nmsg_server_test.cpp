// The nanomsg server as a real process: `zelvar -server` for a scratch area
// whose transport is nmsg, reached with the nanomsg client and raw REQ
// sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "db/encoding.hpp"
#include "platform/nn_socket.hpp"
#include "platform/value.hpp"
#include "remote/nmsg_transport.hpp"
#include "server_fixture.hpp"
#include "testing/support.hpp"

using srvtest::ServerArea;
using srvtest::ServerProcess;
using zv::Value;
namespace nt = nmsg_transport;

namespace {

// One raw request; nothing when no reply came within the time-out.
std::optional<Value> raw(int port, const std::string& text, int timeout_ms = 3000) {
  zv::nn::Socket s = nt::req_socket("127.0.0.1", port);
  s.set_receive_timeout(std::chrono::milliseconds(timeout_ms));
  s.send(text);
  auto got = s.receive();
  if (!got) return std::nullopt;
  return db::decode_text(*got, "nmsg");
}

std::string enc(const Value& v) { return db::encode_text(v, "nmsg"); }

}  // namespace

// About 40 s: started, idle for the 18 s of [server] timeout 0.005, then a
// second server whose first port is held by another process.
TEST(NmsgServer, ServesOnlyTheKeyRefusesBadInputAndEndsWhenIdle) {
  ServerArea a("transport nmsg\n");
  ServerProcess server(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 30);
  ASSERT_TRUE(row) << server.out() << server.err();
  const int port = static_cast<int>(row->port);
  // The registry row is written before the keep-running thread prints its line.
  const std::string line = "Keep-running got server pid " + std::to_string(row->id) +
                           ", using iface - and port " + std::to_string(port);
  EXPECT_TRUE(srvtest::eventually(30, [&] { return server.out().find(line) != std::string::npos; }))
      << server.out();
  const std::string key = a.key();

  nt::ping_options o;
  o.key = key;
  o.timeout = 2;
  EXPECT_TRUE(nt::ping("127.0.0.1", port, o));
  o.expected_key = Value(static_cast<long long>(server.pid()));
  EXPECT_TRUE(nt::ping("127.0.0.1", port, o));
  o.expected_key = Value(1);
  EXPECT_FALSE(nt::ping("127.0.0.1", port, o));

  const Value refused = Value::vector({false, false, "key refused"});
  const Value params = Value::nil();
  EXPECT_EQ(raw(port, enc(Value::vector({"get-keys", params}))), refused);
  EXPECT_EQ(raw(port, enc(Value::vector({"get-keys", params, "wrong"}))), refused);
  EXPECT_EQ(raw(port, enc(Value::vector({"kill-server", params}))), refused);
  EXPECT_EQ(raw(port, "(("), Value::vector({false, false, "cannot decode request"}));
  // Past the bound of the server's socket: dropped, no answer.
  EXPECT_EQ(raw(port, std::string(17u << 20, 'x'), 2000), std::nullopt);
  const auto keys = raw(port, enc(Value::vector({"get-keys", params, key})));
  ASSERT_TRUE(keys);
  EXPECT_TRUE((*keys)[0].is_true()) << keys->write();
  EXPECT_NE(keys->display().find("release"), std::string::npos);

  EXPECT_EQ(server.wait_exit(60), 0) << server.err();
  const auto rows = srvtest::server_rows(a, 0);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().state, "defunct http-transport:keep-running");
  const auto ports = srvtest::query(a.portlogger_db(), "SELECT state FROM ports WHERE port=?;",
                                    {std::int64_t(port)});
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(zv::sqlite::to_text(ports[0][0]), "released");

  // The released port is taken next; another process holds it now and
  // answers the self-ping with another pid, so a new port is tried.
  zv::nn::Socket holder(NN_REP);
  holder.bind("tcp://*:" + std::to_string(port));
  holder.set_receive_timeout(std::chrono::milliseconds(100));
  std::atomic<bool> stop{false};
  std::thread answering([&] {
    while (!stop) {
      try {
        if (holder.receive()) holder.send(enc(Value::vector({true, 1})));
      } catch (...) {
        return;
      }
    }
  });
  std::optional<zvtest::ThreadsEnd> answering_ends;
  answering_ends.emplace([&] { stop = true; }, std::vector<std::thread*>{&answering});
  ServerProcess second(a, srvtest::server_args(0));
  const auto again = srvtest::wait_for_state(a, 0, "running", 40);
  answering_ends.reset();
  ASSERT_TRUE(again) << second.out() << second.err();
  EXPECT_NE(again->port, port);
  EXPECT_NE(second.err().find("WARNING: Failed to connect to server (self) on host -:" +
                              std::to_string(port) + ", trying again."),
            std::string::npos)
      << second.err();
  const auto failed = srvtest::query(a.portlogger_db(), "SELECT state FROM ports WHERE port=?;",
                                     {std::int64_t(port)});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(zv::sqlite::to_text(failed[0][0]), "failed");
}
