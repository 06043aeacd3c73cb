#include "runs/run_rows.hpp"

#include <utility>

#include "db/files.hpp"
#include "platform/clock.hpp"

namespace runs {

RunRows::RunRows(ReadAll read_all) : read_all_(std::move(read_all)) {}

void RunRows::take(const std::vector<db::test>& rows) {
  rows_.clear();
  std::unordered_map<std::string, int> seen;
  for (const auto& row : rows) {
    const std::string full = db::test_make_full_name(row.testname, row.item_path);
    if (++seen[full] == 1) rows_[full] = Entry{row, gen_};
  }
  // A name with two rows is read by its caller, who knows which it takes.
  for (const auto& [full, n] : seen)
    if (n > 1) rows_.erase(full);
  read_time_ = zv::clock::now();
  cleared_ = false;
}

void RunRows::changed(const std::string& test_name) { changed_at_[test_name] = ++gen_; }

void RunRows::changed_row(const std::string& test_name, const std::string& item_path) {
  row_changed_at_[db::test_make_full_name(test_name, item_path)] = ++gen_;
}

void RunRows::clear() { cleared_ = true; }

bool RunRows::stands(const Entry& e) const {
  if (cleared_ || zv::clock::now() - read_time_ >= fresh_seconds) return false;
  const auto after_read = [&](const auto& table, const std::string& key) {
    const auto c = table.find(key);
    return c != table.end() && c->second > e.read_at;
  };
  return !after_read(changed_at_, e.row.testname) &&
         !after_read(row_changed_at_, db::test_make_full_name(e.row.testname, e.row.item_path));
}

const RunRows::Entry* RunRows::entry(const std::string& full_name) const {
  const auto it = rows_.find(full_name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::optional<db::test> RunRows::find(const std::string& test_name, const std::string& item_path,
                                      const std::function<bool(const db::test&)>& use) {
  const std::string full = db::test_make_full_name(test_name, item_path);
  const Entry* e = entry(full);
  if (!e || !use(e->row)) return std::nullopt;
  if (stands(*e)) return e->row;
  // The row would decide the test if it still held: all rows are read again,
  // unless they were a moment ago (a run whose tests change all the time
  // then costs no more than a read per tenth of a second).
  const double now = zv::clock::now();
  if (now - asked_time_ < reread_seconds || !read_all_) return std::nullopt;
  asked_time_ = now;
  ++reads_;
  take(read_all_());
  e = entry(full);
  if (!e || !use(e->row) || !stands(*e)) return std::nullopt;
  return e->row;
}

}  // namespace runs
