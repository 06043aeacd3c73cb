#include "db/runlist.hpp"

#include "common/debug.hpp"
#include "common/state.hpp"
#include "db/files.hpp"
#include "db/rundb.hpp"
#include "platform/sqlite.hpp"

namespace db {

using zv::Value;
using zv::sqlite::Cell;

dbstruct& run_handle_set(dbstruct& h, const zelvar::area&, int run_id) {
  if (run_id == 0) return h;
  const auto served = common::run_id.get();
  if (served && *served == run_id) return h;
  auto f = h.fields.lock();
  if (f->local) return h;
  if (!f->others) f->others = make_dbstruct(f->path, true);
  return *f->others;
}

dbdat get_run_db(dbstruct& h, const zelvar::area& area, int run_id) {
  return get_db(run_handle_set(h, area, run_id), area, run_id);
}

std::optional<std::vector<std::int64_t>> get_all_run_ids(dbstruct& h, const zelvar::area& area) {
  return with_db(
      h, area, 0, rw::read,
      [&](Connection& c) {
        std::vector<std::int64_t> ids;
        auto st =
            c.prepare("SELECT id FROM runs WHERE state != 'deleted' ORDER BY event_time DESC;");
        while (st.step()) {
          const Cell v = st.column(0);
          if (auto* i = std::get_if<std::int64_t>(&v)) ids.push_back(*i);
        }
        return ids;
      },
      "db:get-all-run-ids");
}

}  // namespace db
