// Asking whether a process is alive must never collect another child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/process.hpp"

TEST(ProcessAliveReview, NoProcessIdCollectsNobodysChild) {
  for (pid_t id : {0, -1}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(3);
    // Let it end, so that a wait on any child would collect it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(process::alive(id)) << id;
    int st = 0;
    EXPECT_EQ(::waitpid(child, &st, 0), child) << "alive(" << id << ") collected the child";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
  }
}
