// A run process's one exit: the task row's state, the status and the lines
// already printed.
#include "runs/exit.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "run_area.hpp"
#include "runs/state.hpp"

using runstest::RunArea;
using zv::Value;

// The exit ends the whole process, so it runs in a child, and the parent then checks the status,
// the output and the task rows in the database.
TEST(ExitRun, SetsTheTaskAndEndsWithItsStatus) {
  RunArea r;
  rmt::tasks_add("run-tests", "me", "1/x", "r1", "%", "key-of-this-pass", r.a.area);
  rmt::tasks_add("run-tests", "me", "1/x", "r0", "%", "key-of-another", r.a.area);
  const auto child = zvtest::run_in_child([&] {
    runs::current_task.set(runs::CurrentTask{"key-of-this-pass", r.a.area});
    int orderly = 0;
    // The counter is part of the output, so a second call of the hook would show as "orderly exit
    // 2".
    runs::orderly_exit.set([&] { std::cout << "orderly exit " << ++orderly << "\n"; });
    // Neither this line nor the printf text is flushed here. Both must still come out, in the
    // order written and ahead of the hook's line.
    std::cout << "printed, not flushed\n";
    std::printf("printed with printf");
    runs::exit_run(4, "done");
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.code, 4);
  EXPECT_EQ(child.out, "printed, not flushed\nprinted with printforderly exit 1\n");
  const Value mine = rmt::tasks_find_task_queue_records("1/x", "r1", "%", "%", "%", r.a.area);
  const Value other = rmt::tasks_find_task_queue_records("1/x", "r0", "%", "%", "%", r.a.area);
  ASSERT_EQ(mine.size(), 1u) << mine.write();
  ASSERT_EQ(other.size(), 1u) << other.write();
  EXPECT_NE(mine.write().find("\"done\""), std::string::npos) << mine.write();
  // The row of the other key stays as it was, though it lies in the same area and has the same
  // target.
  EXPECT_EQ(other.write().find("\"done\""), std::string::npos) << other.write();
}

TEST(ExitRun, BeforeTheTaskIsKnownNothingIsSet) {
  RunArea r;
  rmt::tasks_add("run-tests", "me", "1/x", "r1", "%", "k", r.a.area);
  const auto child = zvtest::run_in_child([&] {
    // Without a current task there is no key to find a row by, so the row added above must stay
    // untouched while status and output still come through.
    runs::current_task.set(std::nullopt);
    std::cout << "bye\n";
    runs::exit_run(0, "done");
  });
  EXPECT_EQ(child.code, 0);
  EXPECT_EQ(child.out, "bye\n");
  const Value rows = rmt::tasks_find_task_queue_records("1/x", "r1", "%", "%", "%", r.a.area);
  EXPECT_EQ(rows.write().find("\"done\""), std::string::npos) << rows.write();
}
