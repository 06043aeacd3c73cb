// The dispatcher, its command table and lists, and the area's shared key.
#include "remote/api.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "common/state.hpp"
#include "db/encoding.hpp"
#include "db/files.hpp"
#include "db/queries.hpp"
#include "fixture.hpp"
#include "platform/fatal.hpp"
#include "platform/procedures.hpp"

using rtest::ScratchArea;
using zv::Value;

namespace {

Value sym(const char* s) { return Value::symbol(s); }

// Members are built in the order declared, so a.area exists when h is opened from it. The
// destructor body closes the databases before the scratch area is destroyed. run calls the
// dispatcher directly, so no listener and no key check take part.
struct Dispatch {
  ScratchArea a;
  rtest::RemoteState state;
  std::shared_ptr<db::dbstruct> h = db::make_dbstruct(db::dbfile_path(std::nullopt, a.area), true);
  ~Dispatch() { db::close_all(*h, a.area); }
  Value run(const Value& dat) { return api::execute_requests(*h, a.area, dat); }
};

// The shape of a failure reply is #(#f #(EXN x REQUEST)): the error as a list headed by a symbol
// in slot 0 and the request as it came in slot 2. Slot 1 is not looked at here.
bool is_failure(const Value& reply) {
  return reply.is_vector() && reply.size() == 2 && reply[0].is_false() && reply[1].is_vector() &&
         reply[1].size() == 3;
}

}  // namespace

TEST(Dispatcher, RequestCases) {
  Dispatch d;
  struct Case {
    const char* what;
    Value request;
    std::string expect;  // "ok:<written result>", "fail", "novector"
  };
  // Three outcomes are told apart. A request that is no vector gets a fixed refusal, a command
  // that cannot be carried out gets a failure reply, and an unknown command is neither: it
  // succeeds with #f, as runtests does.
  const std::vector<Case> cases{
      {"list", Value::list({sym("get-keys"), Value::nil()}), "novector"},
      {"text", Value("get-keys"), "novector"},
      {"text name", Value::vector({"get-keys", Value::list({1, 2})}),
       "ok:(\"release\" \"platform\")"},
      {"symbol name", Value::vector({sym("get-keys"), Value::nil()}),
       "ok:(\"release\" \"platform\")"},
      {"runtests", Value::vector({sym("runtests"), Value::list({"a"})}), "ok:#f"},
      {"unknown", Value::vector({sym("no-such-command"), Value::nil()}), "ok:#f"},
      {"too few params", Value::vector({sym("login"), Value::list({d.a.area.path, 1.6014})}),
       "fail"},
      {"wrong type", Value::vector({sym("sync-inmem->db"), Value::list({"x"})}), "fail"},
      {"not built yet", Value::vector({sym("get-test-info-by-id"), Value::list({1})}), "fail"},
      {"no db procedure", Value::vector({sym("get-previous-test-run-record"), Value::nil()}),
       "fail"},
      {"no run", Value::vector({sym("update-fail-pass-counts"), Value::list({"t", "t", "t"})}),
       "fail"},
      {"archive",
       Value::vector({sym("archive-allocate-testsuite/area-to-block"), Value::list({1, "s", "k"})}),
       "fail"},
      {"no store", Value::vector({sym("sdb-qry"), Value::list({sym("get"), "x"})}), "fail"},
      {"params not a list", Value::vector({sym("login"), Value(3)}), "fail"},
      {"command not a name", Value::vector({Value(3), Value::nil()}), "fail"},
  };
  for (const auto& c : cases) {
    // Captured anew for each case, so err holds the output of this one request and the checks on
    // it cannot be met by an earlier case.
    testing::internal::CaptureStderr();
    const Value reply = d.run(c.request);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.expect == "novector") {
      EXPECT_EQ(reply, Value::vector({false, false, "remote must be called with a vector"}))
          << c.what;
      // The refusal of a non-vector is silent, whereas a failure reply also writes a line with "
      // message: ".
      EXPECT_EQ(err, "") << c.what;
    } else if (c.expect == "fail") {
      ASSERT_TRUE(is_failure(reply)) << c.what << ": " << reply.write();
      EXPECT_EQ(reply[1][2], c.request) << c.what;
      EXPECT_TRUE(reply[1][0].is_proper_list() && reply[1][0][0].is_symbol()) << c.what;
      EXPECT_NE(err.find(" message: "), std::string::npos) << c.what;
    } else {
      ASSERT_TRUE(reply.is_vector() && reply.size() == 2 && reply[0].is_true())
          << c.what << ": " << reply.write();
      // The written result is compared, so for the unknown command the reply #(#t #f) becomes
      // "ok:#f".
      EXPECT_EQ("ok:" + reply[1].write(), c.expect) << c.what;
    }
  }
}

TEST(Dispatcher, OneElementRequestCarriesTheRequest) {
  Dispatch d;
  testing::internal::CaptureStderr();
  // get-keys needs no parameters, yet the request must still have its second element. Its absence
  // has to come back as a failure reply and not as a read past the end.
  const Value req = Value::vector({sym("get-keys")});
  const Value reply = d.run(req);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(is_failure(reply)) << reply.write();
  EXPECT_EQ(reply[1][2], req);
  EXPECT_EQ(reply[1][0][0], sym("exn"));
  EXPECT_NE(err.find(" message: "), std::string::npos);
}

TEST(Dispatcher, PingKillServerAndLogin) {
  Dispatch d;
  // The dispatcher runs inside the test process, so the pid in the reply is the test's own.
  EXPECT_EQ(d.run(Value::vector({sym("ping"), Value::nil()})),
            Value::vector({true, static_cast<int>(::getpid())}));
  // Set to true first, so that the false read after kill-server can only come from the command.
  common::server_run = true;
  EXPECT_EQ(d.run(Value::vector({sym("kill-server"), Value::list({0})})),
            Value::vector({true, false}));
  EXPECT_FALSE(common::server_run.load());
  // The flag is global to the process, so it is set back for whatever runs next.
  common::server_run = true;

  // The dispatcher does not judge a login: the refusal is its result.
  const Value reply = d.run(
      Value::vector({sym("login"), Value::list({"/elsewhere", common::zelvar_version, 0, "me"})}));
  ASSERT_TRUE(reply[0].is_true()) << reply.write();
  ASSERT_TRUE(reply[1].is_proper_list());
  EXPECT_EQ(reply[1][0], Value(false));
  EXPECT_EQ(reply[1][1], Value("Login failed due to mismatch paths: "));
}

TEST(Dispatcher, FatalErrorInACommandIsAFailureReply) {
  Dispatch d;
  // A command whose work takes the fatal path: the string store's.
  common::sdb_qry.set([](const std::string&, const common::SdbDatum&) -> common::SdbDatum {
    // Fatal is the exception by which procedures end the process. Inside a command it must stop at
    // the dispatcher, or one bad request would take the server down.
    throw zv::Fatal("the store gave up", 1);
  });
  testing::internal::CaptureStderr();
  const Value reply = d.run(Value::vector({sym("sdb-qry"), Value::list({sym("get"), "k"})}));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(is_failure(reply)) << reply.write();
  // The same request now succeeds, which shows that the dispatcher still works after a Fatal. This
  // store echoes its arguments, and the reply shows the command symbol arriving as the text "get".
  common::sdb_qry.set([](const std::string& cmd, const common::SdbDatum& v) -> common::SdbDatum {
    return Value::list({Value(cmd), std::get<Value>(v)});
  });
  EXPECT_EQ(d.run(Value::vector({sym("sdb-qry"), Value::list({sym("get"), "k"})})),
            Value::vector({true, Value::list({"get", "k"})}));
  // The store hook is global as well, so it is emptied again. The reply checked below was saved
  // before the hooks were swapped.
  common::sdb_qry.set({});
  EXPECT_EQ(reply[1][0][1], Value("the store gave up"));
}

TEST(Dispatcher, GeneralCallRunsOnlyNamedStatements) {
  Dispatch d;
  auto gc = [&](zv::ValueList params) {
    return d.run(Value::vector({sym("general-call"), Value::list(std::move(params))}));
  };
  // Registers the first test of run 1, which gets the id 30001 in 1.db; the calls and queries
  // below rely on that number.
  EXPECT_EQ(gc({sym("register-test"), 1, 1, "t1", ""}), Value::vector({true, true}));
  // After the statement's name come the run id, which picks the database file, and then the
  // statement's own values: here the log name and the test id.
  EXPECT_EQ(gc({sym("test-set-log"), 1, "f.log", 30001}), Value::vector({true, true}));
  EXPECT_EQ(dbtest::sqlite3_cmd(d.a.file("1.db"), "SELECT final_logf FROM tests WHERE id=30001;"),
            "f.log");
  testing::internal::CaptureStderr();
  const Value bad = gc({sym("nosuch"), 1, "x"});
  // SQL text in the place of the name is looked up as a name and found nowhere. The state read at
  // the end shows that it did not run.
  const Value sql = gc({"UPDATE tests SET state='X'", 1});
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_failure(bad)) << bad.write();
  EXPECT_TRUE(is_failure(sql)) << sql.write();
  EXPECT_EQ(dbtest::sqlite3_cmd(d.a.file("1.db"), "SELECT state FROM tests WHERE id=30001;"),
            "NOT_STARTED");
}

TEST(Dispatcher, TheListsAndTheTable) {
  // The sizes and the end entries pin both lists, so adding or moving a command means changing
  // these numbers as well.
  ASSERT_EQ(api::read_only_queries.size(), 35u);
  ASSERT_EQ(api::write_queries.size(), 26u);
  EXPECT_EQ(api::read_only_queries.front(), "get-key-val-pairs");
  EXPECT_EQ(api::read_only_queries.back(), "synchash-get");
  EXPECT_EQ(api::write_queries.front(), "start-server");
  EXPECT_EQ(api::write_queries.back(), "tasks-set-state-given-param-key");
  // The lists overlap and do not cover everything: register-run is in both,
  // test-set-archive-block-id in neither. With 35 and 26 entries and one shared, they name at most
  // 60 commands, so at least 11 of the 71 rows are in no list.
  EXPECT_TRUE(api::is_read_only("register-run"));
  EXPECT_TRUE(api::is_write("register-run"));
  EXPECT_FALSE(api::is_read_only("test-set-archive-block-id"));
  EXPECT_FALSE(api::is_write("test-set-archive-block-id"));

  EXPECT_EQ(api::command_table().size(), 71u);
  std::set<std::string_view> names;
  for (const auto& row : api::command_table()) names.insert(row.command);
  // As many distinct names as rows means that no command has two rows.
  EXPECT_EQ(names.size(), 71u);
  // Every command of the lists has a row.
  for (const auto& c : api::read_only_queries) EXPECT_TRUE(api::find_command(c)) << c;
  for (const auto& c : api::write_queries) EXPECT_TRUE(api::find_command(c)) << c;
}

// --- the key ----------------------------------------------------------------

TEST(ServerKey, MadeOnFirstUseWithMode0600) {
  ScratchArea a;
  api::forget_server_keys();
  auto key = api::server_key(a.area);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string path = a.dbdir() + "/.server-key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file ends in a newline that the key in memory does not have: 65 bytes on disk, 64
  // characters in the key.
  EXPECT_EQ(zvtest::read_file(path), *key + "\n");
  // Without the remembered key the next call has to go to the file, so an equal result shows that
  // the key is read back and not made again.
  api::forget_server_keys();
  EXPECT_EQ(api::server_key(a.area), key);
  EXPECT_TRUE(api::keys_equal(*key, *key));
  EXPECT_FALSE(api::keys_equal(*key, key->substr(1)));
  EXPECT_FALSE(api::keys_equal(*key, std::string(64, '0')));
}

TEST(ServerKey, ProcessesRacingAllReadTheSameKey) {
  ScratchArea a;
  // Called for its effect: the database directory is there before the processes start, so what
  // they race for is the key file.
  db::dbfile_path(std::nullopt, a.area);
  zvtest::TempDir out;
  auto statuses = zvtest::run_together(4, [&](int i) {
    // Drops a key inherited from the parent, which would let a process answer without touching the
    // file.
    api::forget_server_keys();
    auto k = api::server_key(a.area);
    if (!k) return 1;
    // The processes share no memory with the test, so each leaves its key in a file named by its
    // index. Status 1 reports that it got none.
    zvtest::write_file(out / std::to_string(i), *k);
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(4, 0));
  const std::string first = zvtest::read_file(out / "0");
  EXPECT_EQ(first.size(), 64u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(zvtest::read_file(out / std::to_string(i)), first);
}

TEST(ServerKey, UnsafeFilesAreRefusedByPath) {
  // Each kind has a single defect: the link leads to a well-formed key with mode 0600, the 0644
  // file holds a well-formed key, and the garbage file has the right mode.
  for (const std::string kind : {"symlink", "mode0644", "garbage"}) {
    ScratchArea a;
    api::forget_server_keys();
    const std::string dir = db::dbfile_path(std::nullopt, a.area);
    const std::string path = dir + "/.server-key";
    const std::string secret(64, 'a');
    if (kind == "symlink") {
      zvtest::write_file(a.dir / "elsewhere", secret);
      ::chmod((a.dir / "elsewhere").c_str(), 0600);
      ASSERT_EQ(::symlink((a.dir / "elsewhere").c_str(), path.c_str()), 0);
    } else {
      zvtest::write_file(path, kind == "garbage" ? "not a key" : secret);
      ::chmod(path.c_str(), kind == "garbage" ? 0600 : 0644);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(api::server_key(a.area)) << kind;
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests whether the message starts with this text. The message names the
    // path, and the checks after it make sure that the contents are not printed.
    EXPECT_EQ(err.rfind("ERROR: unusable server key file " + path, 0), 0u) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << kind;
    EXPECT_EQ(err.find("not a key"), std::string::npos) << kind;

    // Calls then run here, and no server is asked for.
    rtest::RemoteState state;
    // Counts the calls of both seams below. It must stay 0: without a key, get-keys is answered
    // from the local database, with no server started or looked for.
    int asked = 0;
    auto s = rmt::seams();
    s.kind_run = [&](int, const zelvar::area&) { ++asked; };
    s.server_running_or_starting = [&](int, const zelvar::area&) {
      ++asked;
      return true;
    };
    rmt::set_seams(s);
    const Value keys = rmt::send_receive("get-keys", 0, {}, a.area);
    EXPECT_EQ(keys, Value::list({"release", "platform"})) << kind;
    EXPECT_EQ(asked, 0) << kind;
  }
  api::forget_server_keys();
}

// In a set-group-id database directory (a team's area) the key is kept for
// the directory's group: made 0640, an own 0600 key opened to the group, and
// another user's key of that group taken while nobody else may read it and
// only its owner write it. Elsewhere a key the group may read is refused.
TEST(ServerKey, InASetGroupIdDirectoryTheKeyIsTheGroups) {
  struct Case {
    const char* what;
    bool setgid;
    bool others;      // the file is another user's (root only)
    mode_t mode;      // 0: no file yet
    bool taken;
    // A refused file keeps its mode, as with 0660 here. The one existing file whose mode changes
    // is the own 0600 key in a set-group-id directory, which becomes 0640.
    mode_t mode_after;
  };
  const Case cases[] = {
      {"made", true, false, 0, true, 0640},
      {"own 0600", true, false, 0600, true, 0640},
      {"own 0640", true, false, 0640, true, 0640},
      {"another's 0640", true, true, 0640, true, 0640},
      {"another's 0660", true, true, 0660, false, 0660},
      {"another's 0644", true, true, 0644, false, 0644},
      {"own 0640, not set-group-id", false, false, 0640, false, 0640},
      {"made, not set-group-id", false, false, 0, true, 0600},
  };
  const std::string secret(64, 'b');
  for (const Case& c : cases) {
    // Giving a file to another user takes root, so without it the three rows with others set are
    // skipped and the test passes without having tried them.
    if (c.others && ::geteuid() != 0) continue;
    ScratchArea a;
    api::forget_server_keys();
    const std::string dir = db::dbfile_path(std::nullopt, a.area);
    if (c.setgid) {
      ASSERT_EQ(::chmod(dir.c_str(), 02775), 0) << c.what;
    }
    const std::string path = dir + "/.server-key";
    if (c.mode) {
      zvtest::write_file(path, secret + "\n");
      if (c.others) {
        // A group of -1 leaves the file's group unchanged, so the file changes its owner alone and
        // stays with the group it was created with.
        ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0) << c.what;
      }
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.what;
    }
    testing::internal::CaptureStderr();
    const auto key = api::server_key(a.area);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(key.has_value(), c.taken) << c.what << ": " << err;
    // The contents are known only for a file written above; a key made by the call has no expected
    // value.
    if (key && c.mode) {
      EXPECT_EQ(*key, secret) << c.what;
    }
    // A message must appear exactly when the key is refused: an accepted key is silent, and a
    // refusal is not.
    EXPECT_EQ(err.empty(), c.taken) << c.what << ": " << err;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.what;
    // The mask takes in the set-id and sticky bits too, so a stray one on the key file would show.
    EXPECT_EQ(st.st_mode & 07777, c.mode_after) << c.what;
  }
  api::forget_server_keys();
}

// Without a usable key a live server of the run cannot be reached: a write
// is refused with an ERROR rather than made in the run's file beside it; a
// read runs here.
TEST(ServerKey, WithoutTheKeyAWriteBesideALiveServerIsRefused) {
  ScratchArea a;
  api::forget_server_keys();
  const std::string path = db::dbfile_path(std::nullopt, a.area) + "/.server-key";
  // The mode set below is an accepted one, so it is the contents that make this key unusable.
  zvtest::write_file(path, "not a key");
  ::chmod(path.c_str(), 0600);
  rtest::RemoteState state;
  auto s = rmt::seams();
  // Makes the run's server look alive without starting one; this is what separates the refused
  // write from the read, which is still answered locally.
  s.server_alive = [](int, const zelvar::area&) { return true; };
  rmt::set_seams(s);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rmt::send_receive("get-keys", 0, {}, a.area), Value::list({"release", "platform"}));
  EXPECT_THROW(rmt::send_receive("test-set-state-status-by-id", 0, {1, "COMPLETED", "PASS", ""},
                                 a.area),
               rmt::server_stalled);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.find("ERROR: test-set-state-status-by-id for run 0 not written: its server is alive and cannot "
                       "be reached without the server key") != std::string::npos)
      << err;
  api::forget_server_keys();
}

TEST(ServerKey, RequestWithoutTheKeyRunsNothing) {
  Dispatch d;
  d.run(Value::vector({sym("general-call"), Value::list({sym("register-test"), 1, 1, "t1", ""})}));
  const std::string key = *api::server_key(d.a.area);
  const std::string params =
      db::encode_text(Value::list({sym("test-set-log"), 1, "changed.log", 30001}));
  // The three refused requests carry no key at all, one of the wrong length and one of the right
  // length.
  for (const std::optional<std::string>& k :
       {std::optional<std::string>(), std::optional<std::string>("wrong"),
        std::optional<std::string>(std::string(64, '0'))}) {
    // The lambda stands in for the fields of an HTTP request: process_request asks for each by
    // name, and any name other than key and cmd is answered with the parameters.
    auto r = api::process_request(*d.h, d.a.area, [&](const std::string& name) {
      if (name == "key") return k;
      if (name == "cmd") return std::optional<std::string>("general-call");
      return std::optional<std::string>(params);
    });
    EXPECT_EQ(r.status, 403);
    // The refusal has an encoded body as well, so a client can decode it like any other reply.
    EXPECT_EQ(db::decode_text(r.body), Value(false));
  }
  // Still the log name that registering the test gave it, so none of the three requests reached
  // the statement.
  EXPECT_EQ(dbtest::sqlite3_cmd(d.a.file("1.db"), "SELECT final_logf FROM tests WHERE id=30001;"),
            "logs/final.log");
  // The same command and parameters with the right key: the 200 and the changed row show that the
  // key alone made the difference above.
  auto ok = api::process_request(*d.h, d.a.area, [&](const std::string& name) {
    if (name == "key") return std::optional<std::string>(key);
    if (name == "cmd") return std::optional<std::string>("general-call");
    return std::optional<std::string>(params);
  });
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(db::decode_text(ok.body), Value(true));
  EXPECT_EQ(dbtest::sqlite3_cmd(d.a.file("1.db"), "SELECT final_logf FROM tests WHERE id=30001;"),
            "changed.log");
}

// Sort columns are checked by the db layer, whichever way the command comes.
TEST(Dispatcher, SortByCannotChangeTheStatement) {
  Dispatch d;
  d.run(Value::vector({sym("general-call"), Value::list({sym("register-test"), 1, 1, "t1", ""})}));
  // The eighth value is the sort column, and here it carries a second statement. The other values
  // make an ordinary query for the tests of run 1.
  const Value params = Value::list({1, "%", Value::nil(), Value::nil(), false, false, false,
                                    "id; DROP TABLE tests", false, false});
  const Value req = Value::vector({sym("get-tests-for-run"), params});
  testing::internal::CaptureStderr();
  const Value local = d.run(req);
  const std::string err = testing::internal::GetCapturedStderr();
  // A rejected sort column is not a failure reply: the call succeeds with an empty list, and the
  // error shows on standard error alone.
  EXPECT_EQ(local, Value::vector({true, Value::nil()})) << local.write();
  EXPECT_NE(err.find("ERROR"), std::string::npos) << err;

  rtest::Listener l(d.a, "serve");
  auto conn = http_transport::client_connect("127.0.0.1", l.port(), d.a.area);
  // The same parameters now go over HTTP and must give the same answer, so the check does not
  // depend on the way in.
  EXPECT_EQ(http_transport::client_api_send_receive(1, conn, "get-tests-for-run", params.items()),
            Value::vector({true, Value::nil()}));
  l.stop();
  // A count of 1 shows that the table still exists and that the row registered at the start is in
  // it.
  EXPECT_EQ(dbtest::sqlite3_cmd(d.a.file("1.db"), "SELECT count(*) FROM tests WHERE id=30001;"),
            "1");
}
