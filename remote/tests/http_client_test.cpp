// The HTTP client against the listener program, across a real process
// boundary, and the connection record's small operations.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "db/encoding.hpp"
#include "db/files.hpp"
#include "fixture.hpp"
#include "platform/clock.hpp"
#include "platform/codec.hpp"
#include "platform/fatal.hpp"
#include "remote/http_module.hpp"

using rtest::Listener;
using rtest::ScratchArea;
using zv::Value;

namespace {

// Reads the steady clock, so that a change of the system time cannot upset the bounds the tests
// put on elapsed time.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The order of the members matters: they are destroyed from the last to the first, so the listener
// is stopped before the remote state is restored and before the area it serves goes.
struct Served {
  ScratchArea a;
  rtest::RemoteState state;
  Listener l;
  http_transport::conn_ptr conn;
  // The comma expression calls server_key for the area before the listener program is spawned,
  // then passes on the area alone; the key itself is not used here.
  explicit Served(const std::string& mode = "serve", const std::vector<std::string>& extra = {})
      : l((api::server_key(a.area), a), mode, extra) {
    // The Listener constructor has already waited up to 30 seconds for the port line; the port is
    // still 0 if none came.
    conn = http_transport::client_connect("127.0.0.1", l.port(), a.area);
  }
  // The connection is passed directly, so the default run_id of 0 needs no set_remote entry. A
  // test that watches such an entry being dropped passes an id of its own.
  Value call(const std::string& cmd, const zv::ValueList& params, int run_id = 0) {
    return http_transport::client_api_send_receive(run_id, conn, cmd, params);
  }
};

// One POST with the given fields, outside the client under test.
httplib::Result raw_post(int port, const std::vector<std::pair<std::string, std::string>>& fields) {
  // A new client for each call means a new connection each time. When no answer arrives the result
  // is empty, so callers test it before they read the status or body.
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  httplib::MultipartFormDataItems items;
  for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
  return cli.Post("/api", items);
}

// The kernel's peak resident size of the process in kB, so memory that a request used and gave
// back still counts. A line such as "VmHWM:  51200 kB" gives 51200, because stol skips the blanks
// and stops at the unit; -1 means that no such line was read.
long vm_hwm_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

TEST(HttpClient, RoundTripAndLongParameters) {
  Served s;
  ASSERT_GT(s.l.port(), 0);
  // A reply is a vector of a success flag and the result. The two names are the --field arguments
  // that Listener hands to the program.
  EXPECT_EQ(s.call("get-keys", {}), Value::vector({true, Value::list({"release", "platform"})}));

  std::string text(20000, 'x');
  // Puts '=' at 0, 97, 194 and so on up to 19982, which makes 207 of them. Base64 pads with this
  // character and URL-encoded forms split on it, so it has to come back unchanged.
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = '=';
  const Value reply = s.call("login", {text, common::zelvar_version, 0, "me"});
  // Checked with an ASSERT because the next line indexes into the list; the message is cut to 200
  // characters since a reply may carry the whole long text.
  ASSERT_TRUE(reply[1].is_proper_list()) << reply.write().substr(0, 200);
  EXPECT_EQ(reply[1][2], Value(text));
}

TEST(HttpClient, ServerFailureIsRaisedAndTheNextCallWorks) {
  Served s;
  testing::internal::CaptureStderr();
  try {
    s.call("login", {"only one"});
    // ADD_FAILURE records the failure and carries on, so the captured stderr is still fetched
    // below.
    ADD_FAILURE() << "no server_failure";
  } catch (const rmt::server_failure& e) {
    EXPECT_NE(std::string(e.what()).find("wrong number of parameters"), std::string::npos)
        << e.what();
    EXPECT_EQ(e.kind, "exn");
    // The exception carries the request as a vector of the command and its parameter list, the
    // same value that the log prints as #(login (only one)).
    EXPECT_EQ(e.request, Value::vector({"login", Value::list({"only one"})}));
    EXPECT_TRUE(e.trace.is_proper_list() && e.trace.size() >= 2) << e.trace.write();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: error occured at server, info=#(login (only one))"), std::string::npos)
      << err;
  EXPECT_NE(err.find("\n client call chain:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\n server call chain:\n"), std::string::npos) << err;
  // A failure inside the server is not a failure of communication: the same connection record goes
  // on working.
  EXPECT_EQ(s.call("get-keys", {})[0], Value(true));
}

TEST(HttpClient, AnotherKeyIsACommunicationFailure) {
  Served s("serve", {"--key", std::string(64, 'b')});
  // Registered under run 5 so that the test can see the failed call remove the entry.
  common::set_remote(nullptr, 5, s.conn);
  testing::internal::CaptureStderr();
  // A refused key is raised as commfail and not as server_failure, although the server did answer.
  EXPECT_THROW(s.call("get-keys", {}, 5), http_transport::commfail);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("403"), std::string::npos) << err;
  EXPECT_FALSE(common::get_remote(nullptr, 5));
}

TEST(HttpClient, NothingListeningFreesTheLockForOthers) {
  Served live;
  ScratchArea dead_area;
  // Starting a listener and stopping it again yields a port that was really served and now refuses
  // connections.
  Listener dead(dead_area, "serve");
  const int dead_port = dead.port();
  dead.stop();
  // Making the record succeeds even though nothing listens on the port; the failure appears at the
  // first request.
  auto conn = http_transport::client_connect("127.0.0.1", dead_port, live.a.area);
  common::set_remote(nullptr, 7, conn);
  testing::internal::CaptureStderr();
  EXPECT_THROW(http_transport::client_api_send_receive(7, conn, "get-keys", {}),
               http_transport::commfail);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING: failure in with-input-from-request to http://127.0.0.1:" +
                     std::to_string(dead_port) + "/api."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n message: "), std::string::npos) << err;
  EXPECT_FALSE(common::get_remote(nullptr, 7));
  // Called from a second thread, because a lock that the failed call had kept would hold this one
  // up.
  auto other = std::async(std::launch::async, [&] { return live.call("get-keys", {}); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(other.get()[0], Value(true));
}

TEST(HttpClient, SilentServerIsBoundedByTheTimeout) {
  ScratchArea a;
  rtest::RemoteState state;
  Listener l(a, "silent");
  ASSERT_GT(l.port(), 0);
  // The timeout is shared by the whole process, so the old value is put back before the elapsed
  // time is judged. Only EXPECT checks stand in between, as an ASSERT would return early and leave
  // 1.0 behind for later tests.
  const double saved = http_transport::exchange_timeout;
  http_transport::exchange_timeout = 1.0;
  auto conn = http_transport::client_connect("127.0.0.1", l.port(), a.area);
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_THROW(http_transport::client_api_send_receive(0, conn, "get-keys", {}),
               http_transport::commfail);
  testing::internal::GetCapturedStderr();
  const double took = seconds_since(t0);
  http_transport::exchange_timeout = saved;
  // With a timeout of 1.0 s, a call that fails before 0.9 s failed for some other reason, and one
  // that takes 5 s was not bounded by it.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
}

TEST(HttpClient, OneRequestAtATime) {
  Served s("slow");
  auto t1 = std::async(std::launch::async, [&] { return s.call("get-keys", {}); });
  auto t2 = std::async(std::launch::async, [&] { return s.call("get-keys", {}); });
  EXPECT_EQ(t1.get()[0], Value(true));
  EXPECT_EQ(t2.get()[0], Value(true));
  // The log lines arrive through the listener's output and the reader thread, so they can come
  // later than the answers.
  ASSERT_TRUE(s.l.wait_requests(2));
  auto r = s.l.requests();
  ASSERT_EQ(r.size(), 2u);
  // The second request may start only when the first has ended: (100, 400) and (400, 700) pass,
  // while (100, 400) and (250, 550) overlap and fail.
  EXPECT_GE(r[1].first, r[0].second);
}

// The calls of all the process's threads share one kept connection to the
// server (the test listener closes a connection after its fifth request).
TEST(HttpClient, TheThreadsShareOneConnectionPerServer) {
  Served s;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.call("get-keys", {})[0], Value(true));
  // This thread is joined at once, so the calls follow one another. The point is that a connection
  // kept per thread would show a second client port.
  std::thread([&] {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(s.call("get-keys", {})[0], Value(true));
  }).join();
  ASSERT_TRUE(s.l.wait_requests(5));
  const std::vector<int> ports = s.l.peer_ports();
  ASSERT_EQ(ports.size(), 5u);
  // A TCP connection keeps its client port for life, so one distinct port among five requests
  // means one connection.
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u);
  // Closed, the next call opens another.
  http_transport::close_kept_connections();
  EXPECT_EQ(s.call("get-keys", {})[0], Value(true));
  ASSERT_TRUE(s.l.wait_requests(6));
  EXPECT_NE(s.l.peer_ports().back(), ports[0]);
}

TEST(HttpClient, NoRecordTakesTheFatalPath) {
  // Two ways of having no server: a null pointer, and a record in which no request was prepared.
  // Both must end in the same fatal error.
  for (const auto& conn : {http_transport::conn_ptr(), http_transport::make_server_dat()}) {
    testing::internal::CaptureStderr();
    try {
      http_transport::client_api_send_receive(0, conn, "get-keys", {});
      ADD_FAILURE() << "no zv::Fatal";
    } catch (const zv::Fatal& f) {
      EXPECT_EQ(f.status(), 1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "FATAL ERROR: http-transport:client-api-send-receive called with no server info\n");
  }
}

TEST(HttpClient, NoAutoSetupGivesFalseAtOnce) {
  ScratchArea a;
  rtest::RemoteState state;
  int waits = 0;
  auto seams = rmt::seams();
  // Counts calls instead of starting a server; the other seams keep the values that RemoteState
  // wired.
  seams.start_and_wait_for_server = [&](int, int, const zelvar::area&) { ++waits; };
  rmt::set_seams(seams);
  Listener l(a, "serve");
  const int port = l.port();
  auto conn = http_transport::client_connect("127.0.0.1", port, a.area);
  // This route returns the bare result, without the success flag that client_api_send_receive puts
  // before it.
  EXPECT_EQ(rmt::send_receive_no_auto_client_setup(conn, "get-keys", std::nullopt, {}, a.area),
            Value::list({"release", "platform"}));
  l.stop();
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  // With the listener gone the failure comes back as false and no exception leaves the call.
  EXPECT_EQ(rmt::send_receive_no_auto_client_setup(conn, "get-keys", std::nullopt, {}, a.area),
            Value(false));
  testing::internal::GetCapturedStderr();
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_EQ(waits, 0);
}

TEST(HttpClient, RecordOperations) {
  ScratchArea a;
  rtest::RemoteState state;
  // From here the client's time moves only as the test tells it to, so exact values can be
  // compared.
  zv::clock::ScopedFake clock(1.7e9);
  http_transport::client_startup();

  auto empty = http_transport::make_server_dat();
  EXPECT_FALSE(http_transport::server_dat_make_url(*empty));
  // No connection is made here, so any port number will do.
  auto c = http_transport::client_connect("127.0.0.1", 5, a.area);
  EXPECT_EQ(http_transport::server_dat_make_url(*c), "http://127.0.0.1:5");
  EXPECT_EQ(c->api_url, "http://127.0.0.1:5/api");
  EXPECT_EQ(http_transport::server_dat_get_last_access(*c), 1700000000);
  EXPECT_EQ(http_transport::make_server_url(std::pair<std::string, int>{"h", 9}), "http://h:9");
  EXPECT_FALSE(http_transport::make_server_url(std::nullopt));

  testing::internal::CaptureStderr();
  http_transport::server_dat_update_last_access(nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "ERROR: call to http-transport:server-dat-update-last-access with non-vector!!\n"),
            std::string::npos);
  clock.advance(3);
  http_transport::server_dat_update_last_access(c);
  EXPECT_EQ(c->last_access, 1700000003);

  // False when the run has no entry, true when it has one. Closing leaves the entry in place,
  // unlike a failed request, which removes it.
  EXPECT_FALSE(http_transport::close_connections(41));
  common::set_remote(nullptr, 41, c);
  EXPECT_TRUE(http_transport::close_connections(41));
  EXPECT_TRUE(common::get_remote(nullptr, 41));

  http_transport::client_startup();
  // Cleanup is not yet due 0.5 s after client_startup but is due at 1.5 s.
  clock.advance(0.5);
  EXPECT_FALSE(http_transport::get_time_to_cleanup());
  clock.advance(1);
  EXPECT_TRUE(http_transport::get_time_to_cleanup());

  testing::internal::CaptureStderr();
  // Five requests in progress pass without delay; the sixth prints the warning and sleeps one
  // second of the fake clock. The six decrements below bring the count back to 0.
  for (int i = 0; i < 5; ++i) http_transport::inc_requests_count();
  EXPECT_EQ(clock.slept(), 0.0);
  http_transport::inc_requests_count();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Whoa there buddy, ease up..."), std::string::npos) << err;
  EXPECT_EQ(clock.slept(), 1.0);
  for (int i = 0; i < 6; ++i) http_transport::dec_requests_count(nullptr);
  EXPECT_EQ(http_transport::requests_in_progress(), 0);

  // slept() is a running total that already holds the 1.0 s from above, so the check compares
  // against this value and not against 0.
  const double before = clock.slept();
  http_transport::inc_requests_and_prep_to_close_all_connections();
  http_transport::dec_requests_count_and_close_all_connections();
  EXPECT_EQ(clock.slept(), before);
  // After the closing pair the next cleanup lies further off than after startup: not due at 10 s,
  // due at 11 s.
  clock.advance(10);
  EXPECT_FALSE(http_transport::get_time_to_cleanup());
  clock.advance(1);
  EXPECT_TRUE(http_transport::get_time_to_cleanup());
  // The lock is free again.
  EXPECT_TRUE(http_transport::http_mutex.try_lock());
  // A successful try_lock leaves the mutex held by this test, and later requests need it.
  http_transport::http_mutex.unlock();
  http_transport::client_startup();
}

TEST(HttpServerSide, BadInputLeavesTheListenerUpAndLosesNothing) {
  Served s;
  const std::string key = *api::server_key(s.a.area);
  const std::string good = db::encode_text(Value::nil());
  // Parameters travel as encoded text, even when there are none.
  auto good_request = [&] {
    auto r = raw_post(s.l.port(), {{"key", key}, {"cmd", "get-keys"}, {"params", good}});
    return r && r->status == 200 &&
           db::decode_text(r->body) == Value::list({"release", "platform"});
  };
  // An acknowledged write before the bad input.
  EXPECT_EQ(s.call("general-call", {Value::symbol("register-test"), 1, 1, "t1", ""}),
            Value::vector({true, true}));
  // This row, test id 30001, is read back from the database file at the end of the test.
  EXPECT_EQ(s.call("general-call", {Value::symbol("test-set-log"), 1, "kept.log", 30001}),
            Value::vector({true, true}));

  {
    // 17 << 20 is 17825792 bytes, or 17 MiB, which is refused for its size with 413.
    auto r = raw_post(s.l.port(),
                      {{"key", key}, {"cmd", "get-keys"}, {"params", std::string(17 << 20, 'A')}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(good_request());
  }
  {
    // A hundred million zero bytes compress to a small body, so the length of the request gives no
    // hint of what it expands to.
    std::string b64 = zv::codec::base64_encode(zv::codec::compress(std::string(100000000, '\0')));
    for (char& ch : b64)
      if (ch == '=') ch = '_';
    const auto t0 = std::chrono::steady_clock::now();
    auto r = raw_post(s.l.port(), {{"key", key}, {"cmd", "get-keys"}, {"params", b64}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // About 0.4 s on an idle machine; the bound leaves room for a loaded one.
    EXPECT_LT(seconds_since(t0), 5.0);
    // VmHWM counts in kB, so the bound is 204800 kB, or 200 MiB.
    EXPECT_LT(vm_hwm_kb(s.l.pid()), 200 * 1024);
    EXPECT_TRUE(good_request());
  }
  // Unbalanced text, characters outside the Base64 alphabet, and a proper encoding that has lost
  // its first three characters.
  for (const std::string& bad : std::vector<std::string>{"((", "not Base64 at all!",
                                                         db::encode_text(Value("x")).substr(3)}) {
    auto r = raw_post(s.l.port(), {{"key", key}, {"cmd", "get-keys"}, {"params", bad}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(good_request());
  }
  {
    auto r = raw_post(s.l.port(),
                      {{"key", std::string(64, '0')}, {"cmd", "get-keys"}, {"params", good}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // A refusal still carries an encoded value, so it decodes like other replies.
    EXPECT_EQ(db::decode_text(r->body), Value(false));
    EXPECT_TRUE(good_request());
  }
  // The query-string and URL-encoded forms are read too.
  {
    httplib::Client cli("127.0.0.1", s.l.port());
    httplib::Params form{{"key", key}, {"cmd", "get-keys"}, {"params", good}};
    auto r = cli.Post("/api", form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The body is empty and no form, so the three fields can come only from the query.
    auto q = cli.Post("/api?key=" + key + "&cmd=get-keys&params=" + good, "", "text/plain");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 200);
  }
  // The listener is stopped first, so the value comes from the database file and not from anything
  // the process still holds.
  s.l.stop();
  EXPECT_EQ(dbtest::sqlite3_cmd(s.a.file("1.db"), "SELECT final_logf FROM tests WHERE id=30001;"),
            "kept.log");
}

namespace {

// A loopback port that nothing listens on: bound, read, closed.
int closed_port() {
  // The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname then
  // tells which.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order: 40000 would read as 16540 on a little-endian machine
  // without the conversion.
  return ntohs(a.sin_port);
}

// Each file mapped into this process, a shared library loaded at run time included, is listed with
// its path in /proc/self/maps.
bool module_mapped() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.find(http_module::file_name) != std::string::npos) return true;
  return false;
}

}  // namespace

// A request does not load the HTTP module with the HTTP and TLS libraries
// behind it (in a fresh copy of this program): a failed request to a port
// where nothing listens, and one answered.
bool no_library_loaded_by_requests() {
  const int port = closed_port();
  // Filled in by hand, so that this first request runs before Served has set up an area or a
  // listener.
  auto conn = http_transport::make_server_dat();
  conn->api_req = http_transport::prepared_request{
      "POST", http_transport::uri{"http", "127.0.0.1", port, "/api"}};
  bool failed = false;
  try {
    http_transport::client_api_send_receive(0, conn, "get-keys", {});
  } catch (const http_transport::commfail&) {
    failed = true;
  }
  Served s;
  const bool answered = s.call("get-keys", {})[0] == Value(true);
  return failed && answered && !module_mapped();
}

TEST(HttpClientDeathTest, RequestsDoNotLoadTheHttpModule) {
  // In this style the child runs the test program afresh instead of continuing from a fork, so a
  // module that earlier tests loaded is not already mapped there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 3 means success and 4 failure; both differ from the 0 and 1 with which a test program
  // normally ends. _exit skips the exit handlers and static destructors.
  EXPECT_EXIT(::_exit(no_library_loaded_by_requests() ? 3 : 4), testing::ExitedWithCode(3), "");
}
