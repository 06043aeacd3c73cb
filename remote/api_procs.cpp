// The procedures that the command table runs: the dispatcher's own, and the
// database procedures of the run database, each registered in one line.
#include <unistd.h>

#include <mutex>

#include "common/state.hpp"
#include "db/files.hpp"
#include "db/helpers.hpp"
#include "db/queries.hpp"
#include "db/rundb.hpp"
#include "db/sync.hpp"
#include "remote/api.hpp"
#include "remote/api_adapt.hpp"
#include "remote/rmt.hpp"

namespace api {

namespace adapt {

void bad_param(std::size_t pos, const char* expected, const zv::Value& got) {
  std::string shown = got.write();
  if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
  throw zv::procs::Error("parameter " + std::to_string(pos) + " must be " + expected + ", got " +
                         shown);
}

void check_count(std::size_t got, std::size_t expected) {
  if (got != expected)
    throw zv::procs::Error("wrong number of parameters: " + std::to_string(got) + " given, " +
                           std::to_string(expected) + " expected");
}

db::dbstruct& handle_of(const zv::procs::Args& a) {
  auto* h = zv::procs::object_arg<db::dbstruct>(a, 0);
  if (!h) throw zv::procs::Error("needs the database handle set");
  return *h;
}

const zelvar::area& area_of(const zv::procs::Args& a, std::size_t i) {
  auto* area = zv::procs::object_arg<zelvar::area>(a, i);
  if (!area) throw zv::procs::Error("needs the run area");
  return *area;
}

}  // namespace adapt

namespace {

using zv::Value;
using zv::procs::Args;

void define_own() {
  define_area("server:kind-run", [](const zelvar::area& area, std::optional<int> run_id) {
    if (auto f = rmt::seams().kind_run) f(run_id.value_or(0), area);
    return false;
  });
  // The run id it is sent is not used: the server stops itself.
  zv::procs::define("api:kill-server", [](const Args& a) {
    zv::procs::require_count(a, 0, 1);
    common::server_run = false;
    return Value(false);
  });
  define_db("api:sync-inmem->db",
            [](db::dbstruct& h, const zelvar::area& area, std::optional<int> run_id) {
              return db::sync_touched(h, area, run_id.value_or(0), true);
            });
  zv::procs::define("api:ping", [](const Args&) { return Value(static_cast<int>(::getpid())); });
  zv::procs::define("api:sdb-qry", [](const Args& a) {
    adapt::check_count(a.size(), 2);
    auto qry = common::sdb_qry.get();
    if (!qry) throw zv::procs::Error("sdb-qry: no string store is set up");
    return qry(a[0].value(), a[1].value());
  });
  // general-call runs only the named statements, with bound values.
  zv::procs::define("api:general-call", [](const Args& a) {
    db::dbstruct& h = adapt::handle_of(a);
    const zelvar::area& area = adapt::area_of(a, 1);
    if (a.size() < 4) throw zv::procs::Error("general-call needs a statement name and a run id");
    const Value& stmt = a[2].value();
    if (!stmt.is_symbol() && !stmt.is_text()) adapt::bad_param(1, "a statement name", stmt);
    const std::string name = stmt.as_string();
    if (!db::lookup_query(name)) throw zv::procs::Error("general-call: no statement " + name);
    const auto run_id = adapt::from_param<std::optional<int>>(a[3].value(), 2);
    zv::ValueList values;
    for (std::size_t i = 4; i < a.size(); ++i) values.push_back(a[i].value());
    auto done = db::with_db(
        h, area, run_id.value_or(0), db::rw::mod,
        [&](db::Connection& c) {
          // A non-owning pointer: the connection stays with the handle set.
          return db::general_call(db::dbdat(db::ConnPtr(db::ConnPtr(), &c)), name, values, area);
        },
        "db:general-call");
    return Value(done.value_or(false));
  });
}

// The run database's procedures. A row of the command table whose
// procedure is not registered here answers "not available".
void define_db_procedures() {
  define_db("db:get-keys",
            [](db::dbstruct& h, const zelvar::area& area) { return db::get_keys(h, area); });
  define_db("db:login", &db::login);
}

}  // namespace

void register_procedures() {
  static std::once_flag once;
  std::call_once(once, [] {
    define_own();
    define_db_procedures();
  });
}

}  // namespace api
