/*
 * Evaluates Scheme text in the embedded evaluator and checks what comes back, what registered C++
 * procedures can do, and how errors, threads and forks are handled. A result carries ok, an error
 * text, the displayed text and an optional value, which stays empty when the result is no plain
 * data. The Registrar objects add their procedures during static initialisation, before a test
 * runs. Definitions are global and outlast the test that made them, so a new test needs names of
 * its own.
 */
#include "platform/scheme.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.hpp"

using zv::Value;
using zvtest::TempDir;
namespace procs = zv::procs;
namespace scheme = zv::scheme;

namespace {

// Counts the Guard objects now alive. Atomic, because a procedure need not run on the thread of
// the test that reads the count.
std::atomic<int> live_guards{0};
struct Guard {
  Guard() { ++live_guards; }
  ~Guard() { --live_guards; }
};

struct Box {
  std::string text;
};

const procs::Registrar reg_sum{"zv-test-sum", [](const procs::Args& a) {
                                 std::int64_t n = 0;
                                 // integer_arg throws for an argument that is no integer, so a bad
                                 // one ends the sum without a result. With no arguments the sum is
                                 // 0.
                                 for (std::size_t i = 0; i < a.size(); ++i)
                                   n += procs::integer_arg(a, i);
                                 return Value(static_cast<long long>(n));
                               }};
const procs::Registrar reg_fail{"zv-test-fail", [](const procs::Args&) -> Value {
                                  // Lives across the throw, so the count returns to 0 only if the
                                  // C++ stack is unwound before the Scheme error is raised. A jump
                                  // straight out of the procedure would leave it at 1.
                                  Guard g;
                                  throw procs::Error("went wrong on purpose");
                                }};
const procs::Registrar reg_fatal{"zv-test-fatal", [](const procs::Args&) -> Value {
                                   throw zv::Fatal("ERROR: the end on purpose", 3);
                                 }};
const procs::Registrar reg_eval{"zv-test-eval", [](const procs::Args& a) {
                                  // An ordinary error of the inner text comes back as "failed". A
                                  // Fatal is thrown out of eval_one instead and passes through
                                  // this procedure to the outer evaluation.
                                  auto r = scheme::eval_one(procs::text_arg(a, 0));
                                  return r.value.value_or(Value("failed"));
                                }};
const procs::Registrar reg_box{"zv-test-box-text", [](const procs::Args& a) {
                                 // Gives null once the loan of the object has ended, which becomes
                                 // #f in Scheme.
                                 Box* b = procs::object_arg<Box>(a, 0);
                                 return b ? Value(b->text) : Value(false);
                               }};
const procs::Registrar reg_nested{"zv-test-nested", [](const procs::Args&) {
                                    // Calls the evaluator from inside an evaluation. It has to run
                                    // in place; waiting for the outer evaluation to finish first
                                    // would never end.
                                    auto r = scheme::eval_one("(+ 40 2)");
                                    return r.value.value_or(Value("failed"));
                                  }};

}  // namespace

TEST(Scheme, EvaluatesAndShowsValuesAsTheEvaluatorDisplaysThem) {
  struct Case {
    const char* text;
    const char* display;
    std::optional<Value> value;
  };
  // The display drops the quotes of strings, while the value keeps string and symbol apart. 10 to
  // the 30th is too large for a 64-bit integer, so its value is the double 1e30 although the
  // display has the full digits. The last text shows that reading stops after the first
  // expression.
  const Case cases[] = {
      {"(+ 1 2)", "3", Value(3)},
      {"\"a \\\"b\\\"\"", "a \"b\"", Value("a \"b\"")},
      {"(/ 3 2.0)", "1.5", Value(1.5)},
      {"'(1 \"x\" sym #t #f)", "(1 x sym #t #f)",
       Value::list({Value(1), Value("x"), Value::symbol("sym"), Value(true), Value(false)})},
      {"(cons 1 2)", "(1 . 2)", Value::dotted({Value(1)}, Value(2))},
      {"(vector 1 (list))", "#(1 ())", Value::vector({Value(1), Value::nil()})},
      {"(expt 10 30)", "1000000000000000000000000000000", Value(1e30)},
      {"(+ 1 2) this is ignored (", "3", Value(3)},
  };
  for (const auto& c : cases) {
    auto r = scheme::eval_one(c.text);
    ASSERT_TRUE(r.ok) << c.text << ": " << r.error;
    EXPECT_EQ(r.display, c.display) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
  }
  auto proc = scheme::eval_one("(lambda (x) x)");
  ASSERT_TRUE(proc.ok);
  // A procedure is a good result without a data form, so ok is true and the value empty. Only the
  // start of its display is compared, as the rest can differ between runs.
  EXPECT_FALSE(proc.value);
  EXPECT_EQ(proc.display.rfind("#<procedure", 0), 0u) << proc.display;

  // The tail of the list is set to its own head, so a plain walk would not end. The conversion has
  // to notice this and leave the value empty.
  auto circular = scheme::eval_one("(let ((l (list 1 2))) (set-cdr! (cdr l) l) l)");
  ASSERT_TRUE(circular.ok);
  EXPECT_FALSE(circular.value);
}

TEST(Scheme, ReadAndEvaluationErrorsBecomeMessagesAndTheEvaluatorGoesOn) {
  struct Case {
    const char* text;
    const char* in_message;
  };
  // The first text is one closing parenthesis short. (exit 3) must come back as an error too and
  // must not end the test program.
  const Case cases[] = {
      {"(lambda (ht)(+ 1 2)", "unexpected end of input"},
      {"(car 1)", "car"},
      {"(no-such-procedure-here 1)", "no-such-procedure-here"},
      {"(error \"boom\" 42)", "boom 42"},
      {"", "no expression"},
      {"(exit 3)", "quit"},
      {"(raise 'custom-condition)", "custom-condition"},
  };
  for (const auto& c : cases) {
    auto r = scheme::eval_one(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_NE(r.error.find(c.in_message), std::string::npos) << c.text << " gave: " << r.error;
    // Messages come without a trailing newline. The test for empty has to stand first, since
    // back() on an empty string is undefined.
    EXPECT_FALSE(r.error.empty() || r.error.back() == '\n');
  }
  auto after = scheme::eval_one("(* 6 7)");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.display, "42");
}

TEST(Scheme, EvalAllRunsEveryExpressionAndDefinesGlobally) {
  auto r = scheme::eval_all(
      "(define zv-test-x 20) (define (zv-test-f y) (+ zv-test-x y)) (zv-test-f 1)");
  ASSERT_TRUE(r.ok) << r.error;
  // The value is that of the last expression: 20 + 1 = 21.
  EXPECT_EQ(r.value, Value(21));
  EXPECT_EQ(scheme::eval_one("(zv-test-f 2)").value, Value(22));

  auto stopped = scheme::eval_all("(define zv-test-y 1) (car '()) (define zv-test-y 2)");
  EXPECT_FALSE(stopped.ok);
  // The error in the middle stops the run: the second define is not reached, and the first is not
  // undone, so 1 remains.
  EXPECT_EQ(scheme::eval_one("zv-test-y").value, Value(1));
}

TEST(Scheme, RegisteredProceduresAreReachableAndTheirErrorsAreSchemeErrors) {
  auto sum = scheme::eval_one("(zv-test-sum 1 2 3)");
  ASSERT_TRUE(sum.ok) << sum.error;
  EXPECT_EQ(sum.value, Value(6));

  auto bad = scheme::eval_one("(zv-test-sum 1 \"two\")");
  ASSERT_FALSE(bad.ok);
  // The procedure does not put its own name in the error; it is added from the name it was
  // registered under.
  EXPECT_NE(bad.error.find("In procedure zv-test-sum"), std::string::npos) << bad.error;
  EXPECT_NE(bad.error.find("must be an integer"), std::string::npos) << bad.error;

  auto fail = scheme::eval_one("(zv-test-fail)");
  ASSERT_FALSE(fail.ok);
  EXPECT_NE(fail.error.find("went wrong on purpose"), std::string::npos) << fail.error;
  EXPECT_EQ(live_guards.load(), 0) << "a C++ object of the failed call was not destroyed";

  // The handler takes the key and any number of further arguments, so it fits whatever form the
  // error has.
  auto caught = scheme::eval_one("(catch #t (lambda () (zv-test-fail)) (lambda (k . a) 'caught))");
  ASSERT_TRUE(caught.ok) << caught.error;
  EXPECT_EQ(caught.display, "caught");
  EXPECT_EQ(live_guards.load(), 0);

  EXPECT_EQ(scheme::eval_one("(zv-test-nested)").value, Value(42));

  // A name registered after the evaluator started is bound too.
  procs::define("zv-test-late", [](const procs::Args&) { return Value("late"); });
  EXPECT_EQ(scheme::eval_one("(zv-test-late)").display, "late");

  // A Scheme redefinition of a registered name stays in force.
  ASSERT_TRUE(scheme::eval_one("(define (zv-test-late) \"mine\")").ok);
  // Registering another name makes the evaluator bind new names again; that must not put the C++
  // version back over the Scheme one.
  procs::define("zv-test-later", [](const procs::Args&) { return Value(1); });
  EXPECT_EQ(scheme::eval_one("(zv-test-late)").display, "mine");
}

TEST(Scheme, DataCrossesBothWaysUnchanged) {
  // Holds an exact 1 beside an inexact 1.0, which must not merge. The last number is -(2^53 + 1),
  // which a double cannot hold: a detour through one would give ...992.
  Value v = Value::list({Value(1), Value(1.0), Value("t\"x\\"), Value::symbol("s"),
                         Value::vector({Value(true), Value::nil()}),
                         Value::dotted({Value("k")}, Value(3)), Value(-9007199254740993LL)});
  auto r = scheme::apply_text("(lambda (x) x)", {v});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, v);

  // Asks on the Scheme side whether the numbers kept their exactness; a round trip alone could
  // hide two errors that cancel out.
  auto typed = scheme::apply_text("(lambda (a b) (list (exact? a) (inexact? b) (string? \"s\")))",
                                  {Value(1), Value(1.0)});
  EXPECT_EQ(typed.display, "(#t #t #t)");

  auto called = scheme::call("string-append", {Value("a"), Value("b")});
  EXPECT_EQ(called.value, Value("ab"));
  EXPECT_FALSE(scheme::call("zv-no-such-name", {}).ok);
}

TEST(Scheme, LentObjectsAreOpaqueAndStopWorkingWhenTheLoanEnds) {
  // Defined beforehand because set! on an unbound name is an error.
  ASSERT_TRUE(scheme::eval_one("(define zv-test-kept #f)").ok);
  Box box{"inside"};
  {
    procs::Loan<Box> loan(box, "box");
    // Stores the handle in a global, so that Scheme still has it after both this call and the loan
    // have ended.
    auto r = scheme::apply_text("(lambda (h) (set! zv-test-kept h) (zv-test-box-text h))",
                                {loan.object()});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Value("inside"));
    // The handle is no data: nothing can read it as a value.
    auto as_data = scheme::eval_one("zv-test-kept");
    ASSERT_TRUE(as_data.ok);
    EXPECT_FALSE(as_data.value);
  }
  // The box itself is still alive here and only the loan is gone, so the #f comes from the end of
  // the loan and not from the object's destruction.
  auto later = scheme::eval_one("(zv-test-box-text zv-test-kept)");
  ASSERT_TRUE(later.ok) << later.error;
  EXPECT_EQ(later.value, Value(false));
}

TEST(Scheme, LoadsFilesWithPrimitiveLoad) {
  TempDir dir;
  std::string file = dir / "init.scm";
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is loaded.
  std::ofstream(file) << "(define zv-test-loaded (* 2 21))\n";
  auto r = scheme::load(file);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(scheme::eval_one("zv-test-loaded").value, Value(42));

  std::ofstream(dir / "bad.scm") << "(define zv-test-half (+ 1\n";
  EXPECT_FALSE(scheme::load(dir / "bad.scm").ok);
  auto missing = scheme::load(dir / "missing.scm");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("missing.scm"), std::string::npos) << missing.error;
}

TEST(Scheme, WorksFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 50; ++i) {
        auto r = scheme::apply_text("(lambda (a b) (zv-test-sum a b))", {Value(t), Value(i)});
        // The sum depends on both the thread and the round, so an answer handed to the wrong
        // caller would mostly be noticed. For t = 3 and i = 4 it must be 7.
        if (r.ok && r.value == Value(t + i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8 * 50);
}

// A forked copy never takes the evaluator over: while the evaluator thread
// is busy, every child gets an error at once and ends; none hangs.
TEST(Scheme, AForkedCopyGetsAnErrorWhileTheEvaluatorIsBusy) {
  // Starts the evaluator in the parent before the first fork, so the children are copies of a
  // process that already has one.
  ASSERT_TRUE(scheme::eval_one("(define zv-test-before-fork 5)").ok);
  std::atomic<bool> busy_done{false};
  std::thread busy([&] {
    // The long count keeps the evaluator occupied while the children are forked. busy_done shows
    // afterwards that the forks did not disturb it.
    auto r = scheme::eval_one("(let loop ((i 0)) (if (< i 20000000) (loop (+ i 1)) i))");
    busy_done = r.ok;
  });
  int good = 0;
  const int children = 20;
  for (int i = 0; i < children; ++i) {
    auto child = zvtest::run_in_child([] {
      alarm(20);  // a hang ends the child instead of the test run
      auto r = scheme::eval_one("(+ zv-test-before-fork 1)");
      // A fork copies only the calling thread, so the child has no evaluator thread to answer it.
      // The exit code 0 stands for the expected error.
      return !r.ok && r.error.find("forked copy") != std::string::npos ? 0 : 1;
    });
    // A child ended by its alarm did not exit by itself and so does not count as good.
    good += child.exited && child.code == 0;
  }
  busy.join();
  EXPECT_EQ(good, children);
  EXPECT_TRUE(busy_done);
  // The parent evaluates as before.
  EXPECT_EQ(scheme::eval_one("(+ zv-test-before-fork 1)").value, Value(6));
}

// A procedure that ends the process ends the evaluation, also from a nested
// one, and its Fatal reaches the caller's thread; the evaluator goes on.
TEST(Scheme, AFatalOfAProcedureReachesTheCaller) {
  // The second text raises the Fatal two evaluations deep; status and message must arrive the same
  // as from the direct call.
  for (const char* text : {"(begin (zv-test-fatal) 1)", "(zv-test-eval \"(zv-test-fatal)\")"}) {
    try {
      scheme::eval_one(text);
      ADD_FAILURE() << text << ": no Fatal";
    } catch (const zv::Fatal& f) {
      EXPECT_EQ(f.status(), 3) << text;
      EXPECT_STREQ(f.what(), "ERROR: the end on purpose") << text;
    }
  }
  // Code that catches every error has handled it.
  auto handled = scheme::eval_one("(catch #t (lambda () (zv-test-fatal)) (lambda _ 'handled))");
  EXPECT_EQ(handled.value, Value::symbol("handled"));
  EXPECT_EQ(scheme::eval_one("(+ 1 2)").value, Value(3));
}

namespace {

// Counts how often the two functions below run, which shows whether a table is defined more than
// once.
std::atomic<int> late_tables{0};
void define_late_table() {
  ++late_tables;
  procs::define("zv-test-first-use", [](const procs::Args&) { return Value(42); });
}
void define_other_late_table() {
  ++late_tables;
  procs::define("zv-test-first-use-2", [](const procs::Args&) { return Value("later"); });
}

}  // namespace

// A table defined on first use is there for the evaluator's first look (its
// bindings) and for threads that look it up by name at once; it is defined
// once.
TEST(Scheme, ATableDefinedOnFirstUseIsThereForEveryCaller) {
  late_tables = 0;
  // Only hands over the function. It runs when names are next looked up, here by the evaluator,
  // which may have been started by an earlier test.
  procs::define_on_first_use(define_late_table);
  auto r = scheme::eval_one("(zv-test-first-use)");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.display, "42");
  EXPECT_EQ(late_tables, 1);

  procs::define_on_first_use(define_other_late_table);
  std::atomic<int> found{0};
  std::vector<std::thread> lookers;
  for (int i = 0; i < 8; ++i)
    lookers.emplace_back([&] {
      // Eight threads may race for the first lookup. One of them has the table defined, and the
      // others must wait until that is complete, or their find would come back empty.
      if (procs::find("zv-test-first-use-2")) ++found;
    });
  for (auto& t : lookers) t.join();
  EXPECT_EQ(found, 8);
  // One run for each of the two tables, in spite of the eight lookups.
  EXPECT_EQ(late_tables, 2);
  EXPECT_EQ(procs::call("zv-test-first-use-2", {}).as_text(), "later");
}
