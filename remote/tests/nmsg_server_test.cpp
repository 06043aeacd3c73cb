// The nanomsg server's parts tested in-process: the reply to each kind of
// message, and the launch that sees another server take the slot.
#include "remote/nmsg_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "common/state.hpp"
#include "common/tests/debug_lines.hpp"
#include "db/encoding.hpp"
#include "db/state.hpp"
#include "db/tests/fixture.hpp"
#include "platform/clock.hpp"
#include "remote/api.hpp"
#include "remote/http_server.hpp"
#include "remote/tests/fixture.hpp"
#include "stores/monitor.hpp"

using dbtest::ScratchArea;
using zv::Value;
namespace nt = nmsg_transport;

namespace {

// The served handle set and the shutdown flag, as they were.
struct Served {
  // Taken when the object is created, so a test must declare its Served before it changes the
  // handle set. The destructor then restores it even when an ASSERT leaves the test early.
  std::shared_ptr<db::dbstruct> saved = db::inmemdb.get();
  ~Served() {
    db::inmemdb.set(saved);
    common::time_to_exit = false;
  }
};

Value reply_to(const std::string& msg, const zelvar::area& area, const std::string& key) {
  // value() throws when the reply cannot be decoded, which fails the test at once instead of
  // comparing a made-up value.
  return db::decode_text(nt::answer(msg, area, key), "nmsg").value();
}

std::string enc(const Value& v) { return db::encode_text(v, "nmsg"); }

}  // namespace

TEST(NmsgServerUrl, HostAndPortOrEveryInterface) {
  using HostPort = std::optional<std::pair<std::string, int>>;
  struct Case {
    HostPort hp;
    bool bindall;
    std::optional<std::string> url;
  } cases[] = {{HostPort({"host1", 5000}), false, "tcp://host1:5000"},
               {HostPort({"host1", 5000}), true, "tcp://*:5000"},
               {HostPort({"", 7}), true, "tcp://*:7"},
               {std::nullopt, false, std::nullopt},
               {std::nullopt, true, std::nullopt}};
  // With bindall the host is replaced by *, even an empty one, and the port is kept. Without a
  // host and port there is no URL, whatever the flag says.
  for (const Case& c : cases) EXPECT_EQ(nt::make_server_url(c.hp, c.bindall), c.url);
}

TEST(NmsgServerAnswer, TheKeyComesFirstAndBadMessagesGetARefusal) {
  ScratchArea a;
  rtest::RemoteState state;
  Served served;
  // answer() is given no database handle, so the served one has to be in place before the first
  // message.
  http_transport::default_keep_running_ops(0, 0, a.area).prepare_db();
  const std::string key = *api::server_key(a.area);
  DebugLines lines(0);
  const Value ok = reply_to(enc(Value::vector({"get-keys", Value::nil(), key})), a.area, key);
  ASSERT_TRUE(ok.is_vector() && ok[0].is_true()) << ok.write();
  EXPECT_NE(ok.display().find("release"), std::string::npos);
  // The printed request leaves the key out.
  EXPECT_TRUE(lines.has("server, received: #(get-keys ())")) << lines.all();
  EXPECT_EQ(lines.all().find(key), std::string::npos);

  const Value refused = Value::vector({false, false, "key refused"});
  // The four messages lack the key, carry a wrong one, are a list instead of a vector though the
  // key is right, and are a bare string. All get the same refusal, so the reply does not tell the
  // sender what was wrong.
  for (const Value& bad :
       {Value::vector({"get-keys", Value::nil()}), Value::vector({"get-keys", Value::nil(), "x"}),
        Value::list({"get-keys", Value::nil(), key}), Value("get-keys")})
    EXPECT_EQ(reply_to(enc(bad), a.area, key), refused) << bad.write();
  EXPECT_EQ(reply_to("((", a.area, key), Value::vector({false, false, "cannot decode request"}));
  // The message below is the one that succeeded at the start, so only the flag can account for the
  // different reply.
  common::time_to_exit = true;
  EXPECT_EQ(reply_to(enc(Value::vector({"get-keys", Value::nil(), key})), a.area, key),
            Value::vector({false, false, "server shutting down"}));
}

TEST(NmsgServerLaunch, AnotherServerTakingTheSlotEndsTheWait) {
  ScratchArea a;
  rtest::RemoteState state;
  Served served;
  dbtest::ServingRun serving(std::nullopt);
  auto mdb = tasks::open_db(a.area);
  ASSERT_TRUE(mdb);
  // The rival row has another host and a start time five seconds back, so it is older than
  // anything this launch could register.
  mdb.db->run(
      "INSERT INTO servers (pid,hostname,port,pubport,start_time,priority,state,zv_version,"
      "heartbeat,interface,transport,run_id) VALUES (1,'elsewhere',-1,-1,"
      "CAST(strftime('%s','now') AS INTEGER) - 5,0,'available','v',-1,'-1','nmsg',0);");
  int asked = 0;
  // The hook says no twice and yes on the third call. Each no is followed by one sleep of 2.0
  // seconds, hence the two sleeps counted at the end; the fake clock records them without waiting.
  nt::set_check_if_running([&](int, const zelvar::area&) { return ++asked == 3; });
  zv::clock::ScopedFake clock;
  DebugLines lines(0);
  EXPECT_EQ(nt::launch(0, a.area), 0);
  // The hook holds a reference to the local counter, so it has to be removed before the test
  // returns.
  nt::set_check_if_running(nullptr);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(lines.has("INFO: (0) Another server took the slot, exiting")) << lines.all();
  const auto sleeps = clock.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2.0), 2);
  common::run_id.set(std::nullopt);
}

// A self-ping that never answers (the host given with -server is not
// reachable) with no tries left: the ERROR line and status 1.
TEST(NmsgServerRun, NoTriesLeftGivesUpWithStatusOne) {
  ScratchArea a;
  rtest::RemoteState state;
  Served served;
  auto mdb = tasks::open_db(a.area);
  ASSERT_TRUE(mdb);
  mdb.db->run(
      "INSERT INTO servers (pid,hostname,port,pubport,start_time,priority,state,zv_version,"
      "heartbeat,interface,transport,run_id) VALUES (?,'here',-1,-1,"
      "CAST(strftime('%s','now') AS INTEGER),0,'available','v',-1,'-1','nmsg',0);",
      {std::int64_t(::getpid())});
  // Read right after the insert on the same handle, since another insert there would change it.
  // run() needs this id to find its own row.
  const std::int64_t id = mdb.db->last_insert_rowid();
  DebugLines lines(0);
  // The .invalid domain is reserved and never resolves, so the self-ping fails on any machine. The
  // last argument leaves no further tries.
  const int status = nt::run("no-such-host.invalid", 0, id, a.area, 0);
  const std::string err = lines.all();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("ERROR: could not find an open port to start server on. Giving up"),
            std::string::npos)
      << err;
  // With no tries left the run goes straight to the ERROR line, so the warning must not appear.
  EXPECT_EQ(err.find("WARNING: Failed to connect to server (self)"), std::string::npos) << err;
  EXPECT_FALSE(common::server_info.get());
}
