// Removing for good the rows that deleting a run or a test only marked, and
// compacting the file. A run is deleted when its state is 'deleted', a test
// when its state is 'DELETED'; the comparisons are exact.
#pragma once

#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"

namespace db {

// db:clean-up, for a file holding both runs and tests (zelvar.db): the tests
// of deleted runs, the deleted tests, the tests of no run, the deleted runs
// and then the runs left without tests.
void clean_up(const dbdat& d, const zelvar::area& area);
// db:clean-up-maindb: the deleted runs of main.db; their ids, the last one
// read first.
std::vector<int> clean_up_maindb(const dbdat& d, const zelvar::area& area);
// db:clean-up-rundb: the deleted tests of one run's file.
void clean_up_rundb(const dbdat& d, const zelvar::area& area);

}  // namespace db
