// The queue advance, the prerequisite filters and their texts.
#include "runs/queue_ops.hpp"

#include <gtest/gtest.h>

#include <functional>

using runs::KeyQueue;
using runs::MixedList;
using runs::QueueState;

namespace {

db::test row(const std::string& name, const std::string& state, const std::string& status,
             const std::string& item_path = "") {
  db::test t;
  t.testname = name;
  t.state = state;
  t.status = status;
  t.item_path = item_path;
  return t;
}

// A compact picture of a list: rows as name:state/status, names as "name".
std::vector<std::string> shown(const MixedList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) {
    if (const auto* t = std::get_if<db::test>(&p))
      out.push_back(t->testname + ":" + t->state + "/" + t->status);
    else
      out.push_back("\"" + std::get<std::string>(p) + "\"");
  }
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(QueueOps, AdvanceTakesTheNextHeadFromQueueOrRegistrationList) {
  struct Case {
    const char* what;
    KeyQueue tal, reg;
    bool regfull;
    std::string hed;
    KeyQueue next_tal, next_reg;
  };
  const std::vector<Case> cases{
      {"not full: from the queue", {"a", "b"}, {"r1"}, false, "a", {"b"}, {"r1"}},
      {"full: from the registration list", {"a", "b"}, {"r1"}, true, "r1", {"a", "b"}, {}},
      {"not full, queue empty: the rest of reg becomes the queue",
       {},
       {"r1", "r2"},
       false,
       "r1",
       {"r2"},
       {}},
      {"full but empty (capacity below 1): from the queue", {"a"}, {}, true, "a", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runs::queue_next_hed(c.tal, c.reg, 99, c.regfull), c.hed);
    EXPECT_EQ(runs::queue_next_tal(c.tal, c.reg, 99, c.regfull), c.next_tal);
    EXPECT_EQ(runs::queue_next_reg(c.tal, c.reg, 99, c.regfull), c.next_reg);
    const auto moved = runs::queue_advance(c.tal, c.reg, c.regfull, {"x"});
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (QueueState{c.hed, c.next_tal, c.next_reg, {"x"}}));
  }
  EXPECT_FALSE(runs::queue_advance({}, {}, false, {}));
  EXPECT_FALSE(runs::queue_advance({}, {}, true, {}));

  EXPECT_TRUE(runs::is_regfull({"a"}, 1));
  EXPECT_FALSE(runs::is_regfull({}, 1));
  EXPECT_TRUE(runs::is_regfull({}, 0));

  // newtal and the moves built on it: the test goes to the back of its queue.
  const std::string hed = "h";
  EXPECT_EQ(runs::take_newtal(hed, KeyQueue{"a", "b"}), (KeyQueue{"a", "b", "h"}));
  EXPECT_EQ(hed, "h");
  EXPECT_EQ(runs::take_newtal(hed, KeyQueue{}), (KeyQueue{"h"}));
  EXPECT_EQ(runs::requeue_at_back(QueueState{"h", {"a", "b"}, {"r"}, {"x"}}),
            (QueueState{"a", {"b", "h"}, {"r"}, {"x"}}));
  EXPECT_EQ(runs::requeue_at_back(QueueState{"h", {}, {}, {}}), (QueueState{"h", {}, {}, {}}));
  EXPECT_EQ(runs::first_of({"a", "b"}, {"r"}, {}), (QueueState{"a", {"b"}, {"r"}, {}}));
  EXPECT_FALSE(runs::first_of({}, {"r"}, {}));
}

TEST(QueueOps, ALongQueueIsMovedNotCopied) {
  KeyQueue tal;
  for (int i = 0; i < 200000; ++i) tal.push_back("t" + std::to_string(i));
  const std::string* first = &tal[1];
  auto next = runs::queue_advance(std::move(tal), {}, false, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->hed, "t0");
  // The element after the head is the same object: the deque itself was handed on.
  EXPECT_EQ(&next->tal.front(), first);
  KeyQueue back = runs::take_newtal(next->hed, std::move(next->tal));
  EXPECT_EQ(&back.front(), first);
  EXPECT_EQ(back.back(), "t0");
}

TEST(QueueOps, RegistryMarksAndCounters) {
  runs::TestRegistry reg;
  reg["a"] = runs::mark(runs::marks::DONOTRUN);
  reg["b"] = 3;
  EXPECT_TRUE(runs::has_mark(reg, "a", "DONOTRUN"));
  EXPECT_FALSE(runs::has_mark(reg, "a", "done"));
  EXPECT_FALSE(runs::has_mark(reg, "b", "3"));
  EXPECT_FALSE(runs::has_mark(reg, "c", "DONOTRUN"));
  EXPECT_EQ(runs::registry_display(reg, "a"), "DONOTRUN");
  EXPECT_EQ(runs::registry_display(reg, "b"), "3");
  EXPECT_EQ(runs::registry_display(reg, "c"), "#f");
}

TEST(QueueOps, PrerequisiteClassificationAndTexts) {
  const MixedList done_mix{row("a", "COMPLETED", "FAIL"), row("b", "COMPLETED", "PASS"),
                           std::string("c")};
  const MixedList not_started{row("p", "NOT_STARTED", "PREQ_FAIL"), row("q", "NOT_STARTED", "n/a")};
  const MixedList runable_mix{row("k", "NOT_STARTED", "KEEP_TRYING"),
                              row("r", "RUNNING", "n/a"),
                              std::string("name"),
                              row("d", "COMPLETED", "PASS"),
                              row("x", "DELETED", "n/a"),
                              row("b", "NOT_STARTED", "BLOCKED")};
  const MixedList goods{row("g1", "COMPLETED", "WARN"),   row("g2", "COMPLETED", "CHECK"),
                        row("g3", "COMPLETED", "WAIVED"), row("g4", "COMPLETED", "SKIP"),
                        row("f1", "COMPLETED", "ABORT"),  row("f2", "COMPLETED", "pass")};
  using Op = std::function<MixedList(const MixedList&)>;
  struct Case {
    const char* what;
    Op op;
    MixedList in;
    V out;
  };
  const std::vector<Case> cases{
      {"fails: completed with a bad status; names dropped",
       runs::calc_fails,
       done_mix,
       {"a:COMPLETED/FAIL"}},
      {"fails: the good statuses pass, compared case-sensitively",
       runs::calc_fails,
       goods,
       {"f1:COMPLETED/ABORT", "f2:COMPLETED/pass"}},
      {"fails: a killed or dead prerequisite has failed; a running one has not",
       runs::calc_fails,
       {row("k", "KILLED", "KILLED"), row("i", "INCOMPLETE", "n/a"), row("r", "RUNNING", "n/a"),
        row("l", "LAUNCHED", "n/a")},
       {"k:KILLED/KILLED", "i:INCOMPLETE/n/a"}},
      {"not completed: only the name", runs::calc_not_completed, done_mix, {"\"c\""}},
      {"prereq fail: not started and not to start",
       runs::calc_prereq_fail,
       not_started,
       {"p:NOT_STARTED/PREQ_FAIL"}},
      {"prereq fail drops names", runs::calc_prereq_fail, done_mix, {}},
      {"runnable: not started and may start",
       runs::calc_runnable,
       not_started,
       {"q:NOT_STARTED/n/a"}},
      {"runnable keeps names", runs::calc_runnable, done_mix, {"\"c\""}},
      {"runable tests",
       runs::runable_tests,
       runable_mix,
       {"k:NOT_STARTED/KEEP_TRYING", "r:RUNNING/n/a", "\"name\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(c.op(c.in)), c.out);
  }
  for (const Op& op :
       {Op(runs::calc_fails), Op(runs::calc_prereq_fail), Op(runs::calc_not_completed),
        Op(runs::calc_runnable), Op(runs::runable_tests)})
    EXPECT_TRUE(op({}).empty());

  const MixedList texts{row("t1", "NOT_STARTED", "n/a"), row("t2", "COMPLETED", "FAIL", "x/y"),
                        std::string("t3")};
  EXPECT_EQ(runs::mixed_list_testname_and_testrec_to_list_of_strings(texts),
            (V{"t1:NOT_STARTED/n/a", "t2/x/y:COMPLETED/FAIL", "t3"}));
  EXPECT_EQ(runs::pretty_string({row("t2", "COMPLETED", "FAIL", "x"), std::string("n")}),
            (V{"t2:COMPLETED/FAIL", "n"}));
  EXPECT_EQ(runs::test_get_full_path(row("t2", "COMPLETED", "FAIL", "x")), "t2(x)");
  EXPECT_EQ(runs::test_get_full_path(row("t2", "COMPLETED", "FAIL")), "t2");
  EXPECT_TRUE(runs::pretty_string({}).empty());
  EXPECT_TRUE(runs::mixed_list_testname_and_testrec_to_list_of_strings({}).empty());
  EXPECT_EQ(runs::join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(runs::join({}, ", "), "");
}

TEST(QueueOps, MixedListFromTheRemoteAnswer) {
  using zv::Value;
  Value r = row("t1", "RUNNING", "n/a", "i").to_value();
  const Value answer = Value::list(
      {r, Value("named"), Value::list({Value("in-a-list")}), Value::vector({Value(1)}), Value(7)});
  EXPECT_EQ(shown(runs::mixed_list_from_value(answer)),
            (V{"t1:RUNNING/n/a", "\"named\"", "\"in-a-list\"", "\"#(1)\"", "\"7\""}));
  EXPECT_TRUE(runs::mixed_list_from_value(Value(false)).empty());
  EXPECT_TRUE(runs::mixed_list_from_value(Value::nil()).empty());
}
