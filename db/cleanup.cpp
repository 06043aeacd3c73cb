#include "db/cleanup.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "common/debug.hpp"
#include "db/rundb.hpp"

namespace db {

namespace {

using zv::sqlite::Statement;

struct Plan {
  const char* count;
  std::vector<const char*> deletes;
  const char* ids = nullptr;  // the ids to report, read inside the transaction
};

std::string count_of(Statement& count) {
  count.reset();
  std::string n = count.step() ? zv::sqlite::to_text(count.column(0)) : std::string("0");
  count.reset();
  return n;
}

// Every statement is prepared before anything changes, and all of them are
// finalised before VACUUM, on every path.
std::vector<int> clean(const dbdat& d, const zelvar::area& area, const Plan& plan) {
  ConnPtr c = d.db;
  if (!c) throw std::runtime_error("no database to clean up");
  std::vector<int> ids;
  {
    Statement count = c->prepare(plan.count);
    std::vector<Statement> deletes;
    for (const char* sql : plan.deletes) deletes.push_back(c->prepare(sql));
    std::optional<Statement> ids_query;
    if (plan.ids) ids_query.emplace(c->prepare(plan.ids));
    delay_if_busy(d, area);
    zv::sqlite::Transaction tx(*c);
    // Read under the write lock: exactly the runs deleted below.
    if (ids_query)
      while (ids_query->step())
        ids.insert(ids.begin(), static_cast<int>(std::get<std::int64_t>(ids_query->column(0))));
    debug::print_info(0, "Records count before clean: ", count_of(count));
    for (auto& st : deletes)
      while (st.step()) {
      }
    debug::print_info(0, "Records count after  clean: ", count_of(count));
    tx.commit();
  }
  delay_if_busy(d, area);
  c->exec("VACUUM;");
  return ids;
}

// At namespace scope, so that they outlive an exit procedure registered
// during the run (the exit's write-back cleans up).
const Plan whole_plan{
    "SELECT (SELECT count(*) FROM tests) + (SELECT count(*) FROM runs);",
    {
        "DELETE FROM tests WHERE run_id IN (SELECT id FROM runs WHERE state = 'deleted');",
        "DELETE FROM tests WHERE state = 'DELETED';",
        "DELETE FROM tests WHERE NOT EXISTS (SELECT 1 FROM runs WHERE runs.id = tests.run_id);",
        "DELETE FROM runs WHERE state = 'deleted';",
        "DELETE FROM runs WHERE NOT EXISTS (SELECT 1 FROM tests WHERE tests.run_id = runs.id);",
    }};
const Plan main_plan{"SELECT count(*) FROM runs;",
                     {"DELETE FROM runs WHERE state = 'deleted';"},
                     "SELECT id FROM runs WHERE state = 'deleted';"};
const Plan run_plan{"SELECT count(*) FROM tests;", {"DELETE FROM tests WHERE state = 'DELETED';"}};

}  // namespace

void clean_up(const dbdat& d, const zelvar::area& area) { clean(d, area, whole_plan); }

std::vector<int> clean_up_maindb(const dbdat& d, const zelvar::area& area) {
  return clean(d, area, main_plan);
}

void clean_up_rundb(const dbdat& d, const zelvar::area& area) { clean(d, area, run_plan); }

}  // namespace db
