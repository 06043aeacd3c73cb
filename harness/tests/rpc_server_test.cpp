// The RPC server as a real process: `zelvar -server` for a scratch area
// whose transport is rpc, each test with a default port of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/rpc.hpp"
#include "platform/value.hpp"
#include "server_fixture.hpp"

namespace fs = std::filesystem;
using srvtest::ServerArea;
using srvtest::ServerProcess;
using zv::Value;

namespace {

std::string hex_of(const std::string& dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", a.s_addr);
  return buf;
}

// Where each wanted text first appears in the text, in order; -1 when one
// is missing or out of order.
bool in_order(const std::string& text, const std::vector<std::string>& wanted) {
  std::size_t at = 0;
  for (const auto& w : wanted) {
    at = text.find(w, at);
    if (at == std::string::npos) return false;
    at += w.size();
  }
  return true;
}

}  // namespace

// About 75 s: the server ends a minute after the last login, then pauses 10 s.
TEST(RpcServer, StartsAnswersOnlyTheKeyAndEndsAMinuteAfterTheLastLogin) {
  ServerArea a("transport rpc\nhostname -\n");
  int port = std::stoi(zvtest::candidate_port());
  zvtest::ScopedEnv env;
  env.set("ZV_RPC_DEFAULT_PORT", std::to_string(port));
  ServerProcess server(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 20);
  ASSERT_TRUE(row) << server.err();
  // The next port when another program took the candidate first.
  EXPECT_GE(row->port, port);
  const std::string iface = row->interface;
  port = static_cast<int>(row->port);
  EXPECT_NE(server.err().find("Server started on " + iface + ":" + std::to_string(port)),
            std::string::npos)
      << server.err();
  // [server] hostname "-": the advertised address only.
  EXPECT_TRUE(srvtest::listening_on(hex_of(iface), port));
  EXPECT_FALSE(srvtest::listening_on("00000000", port));

  const std::string key = a.key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(zv::rpc::call(iface, port, "testing", {}, key), Value("Just testing"));
  try {
    zv::rpc::call(iface, port, "testing", {}, std::string(64, '0'));
    ADD_FAILURE() << "a wrong key was taken";
  } catch (const zv::rpc::error& e) {
    EXPECT_EQ(e.kind(), zv::rpc::error::Kind::refused);
  }
  const std::string path = fs::canonical(a.area).string();
  EXPECT_EQ(zv::rpc::call(iface, port, "server:login", {Value("/elsewhere")}, key), Value(false));
  EXPECT_EQ(zv::rpc::call(iface, port, "server:login", {Value(path)}, key), Value(true));

  const auto retired =
      srvtest::wait_for_state(a, 0, "defunct rpc-transport:try-start-server stop", 90);
  EXPECT_TRUE(retired) << server.err();
  EXPECT_EQ(server.wait_exit(30), 0) << server.err();
  const auto rows = srvtest::server_rows(a, 0);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().state, "stopped");
  EXPECT_TRUE(
      in_order(server.err(), {"Starting to shutdown the server side", "Max cached queries was 0",
                              "Server shutdown complete. Exiting"}))
      << server.err();
}

TEST(RpcServer, TakesTheNextPortWhenTheDefaultIsHeld) {
  ServerArea a("transport rpc\n");
  zv::rpc::Listener held = zv::rpc::Listener::open(0);
  zvtest::ScopedEnv env;
  env.set("ZV_RPC_DEFAULT_PORT", std::to_string(held.port()));
  ServerProcess server(a, srvtest::server_args(0));
  const auto row = srvtest::wait_for_state(a, 0, "running", 20);
  ASSERT_TRUE(row) << server.err();
  const std::string line =
      "Failed to bind to port " + std::to_string(held.port()) + ", trying next port\n";
  EXPECT_EQ(server.out().substr(0, line.size()), line);
  EXPECT_GT(row->port, held.port());
  // [server] hostname unset: every interface.
  EXPECT_TRUE(srvtest::listening_on("00000000", static_cast<int>(row->port)));
}

TEST(RpcServer, ABindAddressNotOnThisMachineGivesUp) {
  ServerArea a("transport rpc\nhostname 192.0.2.1\n");
  zvtest::ScopedEnv env;
  env.set("ZV_RPC_DEFAULT_PORT", zvtest::candidate_port());
  ServerProcess server(a, srvtest::server_args(0));
  EXPECT_EQ(server.wait_exit(30), 1) << server.err();
  EXPECT_NE(server.err().find("ERROR: could not find a port to start the rpc server on. Giving up"),
            std::string::npos)
      << server.err();
  EXPECT_EQ(zvtest::split_lines(server.out()).size(), 100u);
  const auto rows = srvtest::server_rows(a, 0);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().state, "defunct rpc-transport:find-free-port-and-open");
}
