/*
 * Checks how a verbosity setting is parsed, matched against message levels and passed on to child
 * processes, and where printed lines end up. Verbosity and logging are process-wide, so the tests
 * that change them here hold a KeepVerbosity, while those that parse arguments run in a child
 * process and report through its exit code. Captured output is compared as whole text, so an extra
 * line fails as surely as a missing one. The interval test steps a fake clock instead of waiting.
 */
#include "common/debug.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/args.hpp"
#include "common/inline_ops.hpp"
#include "common/state.hpp"
#include "platform/clock.hpp"
#include "testing/support.hpp"

using namespace zvtest;

using debug::Level;

namespace {

// Restores the process's verbosity and logging after a test.
struct KeepVerbosity {
  // Read when the guard is built, so the guard must be declared before the test's first
  // set_verbosity.
  Level saved = debug::verbosity();
  ~KeepVerbosity() {
    debug::set_verbosity(saved);
    // Logging is switched off, not put back: its earlier state is not recorded.
    debug::set_logging(false);
  }
};

// A part that counts how often it is turned into text.
struct Probe {
  // Points to a counter in the test, so copies of the probe still count in one place.
  int* formatted;
};
void append_display(std::string& out, const Probe& p) {
  ++*p.formatted;
  out += "probe";
}

}  // namespace

// One usable number gives a plain level and several give a list: "2,x" becomes 2, "1,2,9" a list
// of three. With no usable number, as in "3x" or an empty text, the result is 1. The difference
// matters because debug_mode treats a number as a bound and a list as a set.
TEST(CalcVerbosity, FromSettingTexts) {
  struct Case {
    const char* setting;
    Level want;
  } cases[] = {
      {"3", 3},  {"1,4", Level::list({1, 4})},      {"2,x", 2}, {"x", 1},   {"", 1}, {",,5,", 5},
      {"3x", 1}, {"1,2,9", Level::list({1, 2, 9})}, {"-1", -1}, {"2.0", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug::calc_verbosity(std::string(c.setting)), c.want) << c.setting;
}

TEST(CalcVerbosity, WithoutSettingFromSwitches) {
  struct Case {
    std::vector<std::string> argv;
    // With both switches given, -v wins over -q and the result is 2.
    int want;
  } cases[] = {{{"prog"}, 1}, {{"prog", "-v"}, 2}, {{"prog", "-q"}, 0}, {{"prog", "-q", "-v"}, 2}};
  for (const auto& c : cases) {
    // calc_verbosity reads what get_args left behind in the process, so a fresh child keeps one
    // case's switches out of the next.
    auto r = run_in_child([&] {
      args::get_args(c.argv, {"-debug"}, {"-v", "-q"});
      return debug::calc_verbosity(std::nullopt) == Level(c.want) ? 0 : 1;
    });
    EXPECT_EQ(r.code, 0) << c.argv.size();
  }
}

// A list level needs a shared member: verbosity 5 shows {2, 5}, but 3 does not, although 2 lies
// below it.
TEST(DebugMode, NumbersAreBoundsListsMatchExactly) {
  KeepVerbosity keep;
  struct Case {
    Level verbosity;
    Level level;
    bool on;
  } cases[] = {
      {3, 3, true},
      {3, 4, false},
      {3, 0, true},
      {Level::list({1, 4}), 4, true},
      {Level::list({1, 4}), 2, false},
      {Level::list({1, 4}), 0, false},
      {5, Level::list({2, 5}), true},
      {Level::list({5, 7}), Level::list({2, 5}), true},
      {Level::list({3}), Level::list({2, 5}), false},
      {3, Level::list({2, 5}), false},
  };
  for (const auto& c : cases) {
    debug::set_verbosity(c.verbosity);
    EXPECT_EQ(debug::debug_mode(c.level), c.on)
        << c.verbosity.display() << " / " << c.level.display();
  }
}

TEST(Print, OneLineOfDisplayFormsOnStandardError) {
  KeepVerbosity keep;
  debug::set_verbosity(1);
  testing::internal::CaptureStderr();
  debug::print(0, "ERROR: Received signal ", 15, " exiting promptly");
  // A whole double keeps its ".0", true prints as #t, an empty optional as #f, and strings inside
  // a list lose their quotes.
  debug::print(1, "text ", 1.5, " ", 2.0, " ", true, " ", zv::Value::list({"a b", zv::Value(1)}),
               " ", std::vector<std::string>{"x", "y"}, " ", std::optional<int>{});
  debug::print(2, "not shown");
  debug::print_info(1, "x");
  // The list contains 1, so the line is shown; its own parentheses sit inside those of the prefix.
  debug::print_info(Level::list({1, 5}), "y");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "ERROR: Received signal 15 exiting promptly\n"
            "text 1.5 2.0 #t (a b 1) (x y) #f\n"
            "INFO: (1) x\n"
            "INFO: ((1 5)) y\n");
}

TEST(Print, DisabledLevelFormatsNothing) {
  KeepVerbosity keep;
  debug::set_verbosity(1);
  int formatted = 0;
  testing::internal::CaptureStderr();
  // Level 2 is above the bound 1 and the list {4} lacks 1, so both calls must return before
  // touching the probe.
  debug::print(2, Probe{&formatted});
  debug::print_info(Level::list({4}), Probe{&formatted});
  EXPECT_EQ(formatted, 0);
  debug::print(1, Probe{&formatted});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "probe\n");
  EXPECT_EQ(formatted, 1);
}

TEST(Print, LoggingSendsLinesToTheEventLog) {
  KeepVerbosity keep;
  std::vector<std::string> logged;
  // The hook refers to a local vector, and KeepVerbosity does not remove hooks, so the test must
  // clear it before returning.
  debug::set_log_event_hook([&](const std::string& l) { logged.push_back(l); });
  debug::set_logging(true);
  testing::internal::CaptureStderr();
  debug::print(0, "a", 1);
  debug::print_info(0, "b");
  debug::set_logging(false);
  debug::set_log_event_hook(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(logged, (std::vector<std::string>{"a1", "INFO: (0) b"}));
}

TEST(CheckVerbosity, InvalidValueMessageOnStandardOutput) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(debug::check_verbosity(zv::Value(3), "3"));
  EXPECT_TRUE(debug::check_verbosity(zv::Value::list({1, 4}), "1,4"));
  EXPECT_FALSE(debug::check_verbosity(zv::Value("abc"), "abc"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Invalid debug value \"abc\"\n");
}

TEST(Setup, VerbosityAndItsExportToChildren) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* env;  // ZV_DEBUG_MODE before, null: unset
    Level want;
    const char* exported;  // what a child process sees
  } cases[] = {
      {"option list", {"prog", "-debug", "1,4"}, nullptr, Level::list({1, 4}), "1,4"},
      {"option over environment", {"prog", "-debug", "3", "-v"}, "5", 3, "3"},
      {"nothing given", {"prog"}, nullptr, 1, "1"},
      {"inherited is left alone", {"prog", "-v"}, "5", 5, "5"},
      {"inherited list", {"prog"}, "2,x,7", Level::list({2, 7}), "2,x,7"},
      {"switch only", {"prog", "-q"}, nullptr, 0, "0"},
  };
  for (const auto& c : cases) {
    auto r = run_in_child([&] {
      // Unset explicitly when the case has no value, so a setting inherited from the test run
      // cannot decide the result.
      zv::env::set("ZV_DEBUG_MODE", c.env ? std::optional<std::string>(c.env) : std::nullopt);
      args::get_args(c.argv, {"-debug"}, {"-v", "-q"});
      debug::setup();
      if (!(debug::verbosity() == c.want)) return 1;
      // A child process inherits the setting.
      return common::system_("printf %s \"$ZV_DEBUG_MODE\"") == 0 ? 0 : 2;
    });
    EXPECT_EQ(r.code, 0) << c.name;
    // The exported text is the original one: "2,x,7" is parsed as {2, 7} but reaches the child
    // unchanged.
    EXPECT_EQ(r.out, c.exported) << c.name;
  }
}

TEST(LowNoisePrint, OncePerIntervalPerKey) {
  zv::clock::ScopedFake clock(1000);
  EXPECT_TRUE(common::low_noise_print(60, "lnp-test", 7));
  EXPECT_EQ(common::denoise.get().count("lnp-test-7"), 1u);
  EXPECT_FALSE(common::low_noise_print(60, "lnp-test", 7));
  EXPECT_TRUE(common::low_noise_print(60, "lnp-test", 8));  // another key
  // At 1060 exactly 60 seconds have passed and the line is still held back; 1061 lets it through.
  // That also shows that refused calls do not restart the interval.
  clock.advance(60);
  EXPECT_FALSE(common::low_noise_print(60, "lnp-test", 7));
  clock.advance(1);
  EXPECT_TRUE(common::low_noise_print(60, "lnp-test", 7));
  EXPECT_FALSE(common::low_noise_print(60, "lnp-test", 7));
}
