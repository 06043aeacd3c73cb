// The rows of a run's tests as one read gave them, for the decisions of one
// scheduler pass: a pass over a run whose tests have all ended decides each
// test on its row without a read of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/records.hpp"

namespace runs {

class RunRows {
 public:
  // Reads every row of the run again (one read, however it is paged).
  using ReadAll = std::function<std::vector<db::test>()>;
  // How long a read stands for the rows, in seconds.
  static constexpr double fresh_seconds = 1.0;
  // The least time between two reads made for find(), in seconds.
  static constexpr double reread_seconds = 0.1;

  explicit RunRows(ReadAll read_all);
  // The rows as read just now.
  void take(const std::vector<db::test>& rows);
  // The test may have changed (one of its rows entered or left the running
  // states): its rows are not used until the next read.
  void changed(const std::string& test_name);
  // The one row may have changed (the loop wrote it).
  void changed_row(const std::string& test_name, const std::string& item_path);
  // Nothing is used until the next read.
  void clear();

  // The test's row as the last read gave it, when `use` accepts it and the
  // read still stands for it: younger than a second, and no change of the
  // test noted since. A row `use` accepts whose read no longer stands is read
  // again with all the others (not more often than every tenth of a second;
  // between two such reads nothing is found). Nothing when the run had no
  // such row at the read: its caller reads that test's row itself.
  std::optional<db::test> find(const std::string& test_name, const std::string& item_path,
                               const std::function<bool(const db::test&)>& use);

  // How many times all rows were read for find().
  long reads() const { return reads_; }

 private:
  struct Entry {
    db::test row;
    std::uint64_t read_at = 0;  // gen_ at the read
  };
  bool stands(const Entry& e) const;
  const Entry* entry(const std::string& full_name) const;

  ReadAll read_all_;
  std::uint64_t gen_ = 0;
  bool cleared_ = false;
  double read_time_ = 0;      // when the rows were read
  double asked_time_ = -1e9;  // when find() last read them
  long reads_ = 0;
  std::unordered_map<std::string, std::uint64_t> changed_at_;      // test name to gen_
  std::unordered_map<std::string, std::uint64_t> row_changed_at_;  // full test name to gen_
  std::unordered_map<std::string, Entry> rows_;                    // full test name to its row
};

}  // namespace runs
