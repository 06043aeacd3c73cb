// zelvar -genarea and zelvar -gentest NAME: the real program, its answers
// piped in, in temporary directories; the files read back as text and
// through the configuration reader, and a generated area run for real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/configf.hpp"
#include "common/hostinfo.hpp"
#include "common/spawn.hpp"
#include "launch/registry.hpp"
#include "launch/setup.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;
using zvtest::read_file;
using zvtest::shell_quote;
using zvtest::split_lines;
using zvtest::write_file;

namespace {

// Runs the real zelvar program as a child process with scripted answers and checks its exit code,
// its output and the files it leaves. The argument builders join the answers into one input text
// and pass it to run_with_input, which feeds the child, waits for it and returns the code and both
// output streams. Expected texts are kept as constants and small builder functions, compared
// mostly byte for byte. Tests work in temporary directories that also serve as HOME, and those
// that need a complete area generate it first. The last test drives the dialogue through tmux,
// because a pipe cannot show what a terminal does.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs argv in cwd with home as HOME and the answers on standard input
// (written whole, then closed). The helper programs are not put on PATH, so
// that a run starts no server that would outlive the test.
Result run_with_input(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& input, const std::string& home,
                      zv::env::Changes env = {}) {
  // A child that ends before reading everything must not end the test.
  zvtest::ignore_broken_pipes();
  zvtest::TempDir streams;
  common::SpawnRequest req;
  req.argv = argv;
  req.cwd = cwd;
  env.emplace_back("HOME", home);
  // An entry without a value takes the variable out of the child's environment, so a value set
  // around the test process does not reach zelvar. The USER case further down uses the same form.
  env.emplace_back("ZV_RUN_AREA_HOME", std::nullopt);
  req.env = env;
  req.in = common::Stream::pipe;
  // Both outputs go to files and not to pipes. The parent reads nothing until the child has ended,
  // so a child that filled an output pipe would block while the parent blocks on writing the input
  // or on waiting.
  req.out = common::Stream::file;
  req.err = common::Stream::file;
  req.out_file = streams / "out";
  req.err_file = streams / "err";
  req.replace = true;
  common::Spawned child = common::spawn(req);
  std::string_view rest = input;
  // write may take only part of the text, so the rest is offered again until none is left. An
  // error also ends the loop: a child that stopped reading early gives EPIPE here, and the unread
  // answers are dropped. The caller then judges the run by its code and output.
  while (!rest.empty()) {
    const ssize_t n = ::write(child.in.get(), rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing the pipe is what gives the child its end of input. It has to come before the wait, or
  // a child asking for one more answer and a parent waiting for its exit would hold each other up
  // for good.
  child.in.reset();
  const int st = common::wait_status(child.pid);
  Result r;
  // A child killed by a signal has no exit code and gives -1, which lies outside the range of real
  // exit codes (0 to 255) and so cannot match an expected one.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_file(req.out_file);
  r.err = read_file(req.err_file);
  return r;
}

// zelvar with the arguments in cwd, the answers joined by line feeds.
Result run_zelvar(const std::string& cwd, const std::vector<std::string>& args,
                  const std::vector<std::string>& answers, const std::string& home,
                  zv::env::Changes env = {}) {
  std::vector<std::string> argv{ZV_ZELVAR_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string input;
  // Each answer is ended by its own line feed: {"area", "A"} becomes "area\nA\n". An empty string
  // is therefore a blank line, which is an answer, while an empty list is an immediate end of
  // input.
  for (const auto& a : answers) input += a + "\n";
  return run_with_input(argv, cwd, input, home, std::move(env));
}

// Every path below dir with its size and modification time, for showing that
// nothing changed.
std::set<std::string> listing(const std::string& dir) {
  // A sorted set makes two listings comparable whatever order the file system returns. Only
  // entries below dir are listed, not dir itself, so its own modification time plays no part.
  std::set<std::string> out;
  std::error_code ec;
  // The error_code forms are used for both the start and the step, so a directory that is missing
  // or cannot be read ends the walk without an exception. A missing dir gives an empty set.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // lstat describes a symbolic link itself and not its target, so dangling links are listed too.
    // A subdirectory's time changes when an entry is added or removed in it, so even a file made
    // and deleted again there shows up as a difference.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out.insert(it->path().string() + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  return out;
}

// The trailing blanks belong to the text, and there is no line feed after the last prompt. Answers
// from a pipe are not echoed, so whatever the program prints next follows directly on the prompt's
// line; the expected outputs below are joined that way.
const char* const area_intro =
    "Note: don't worry too much about typos in this process, you will be able to edit\n"
    "the generated files before starting your first runs\n"
    "==================\n"
    "Where can I create your Zelvar regresssion/continuous build area? Note, your \n"
    "tests will not necessarily be run in this area, disk space needs are modest.\n"
    "Enter your zelvar directory: ";

const char* const closing =
    "You now have the basic common files for your zelvar setup. Next run \"zelvar -gentest\"\n"
    "to create a test.\n"
    "\n"
    "Thanks for using Zelvar. You can edit your config files and create tests\n"
    "in the area directory\n";

// Besides being expected output, this prompt marks how far the dialogue got: tests look for it, or
// for its absence, to tell whether the directory answer was accepted.
const char* const keys_prompt = "Enter keys separated by spaces or slashes: ";

// zelvar.config as generated for the keys A, B and C.
std::string expected_config(const std::string& links, const std::string& runs) {
  // The two paths stand in the file exactly as they were answered, so a relative answer stays
  // relative ("linktree links") and an absolute one stays absolute. Callers must pass the same
  // spelling they typed.
  return "[fields]\n"
         "A TEXT\n"
         "B TEXT\n"
         "C TEXT\n"
         "\n"
         "[setup]\n"
         "# Adjust max_concurrent_jobs to limit how much you load your machines\n"
         "max_concurrent_jobs 50\n"
         "\n"
         "# This is your link path, you can move it but it is generally better to keep it "
         "stable\n"
         "linktree " +
         links +
         "\n"
         "\n"
         "# Job tools are more advanced ways to control how your jobs are launched\n"
         "[jobtools]\n"
         "useshell yes\n"
         "launcher slotseek\n"
         "\n"
         "# You can override environment variables for all your tests here\n"
         "[env-override]\n"
         "EXAMPLE_VAR example value\n"
         "\n"
         "# As you run more tests you may need to add additional disks, the names are arbitrary "
         "but must be unique\n"
         "[disks]\n"
         "disk0 " +
         runs + "\n";
}

// The [fields] keys of the zelvar.config at path.
std::vector<std::string> config_keys(const std::string& path) {
  auto cfg = configf::read_config(path, nullptr, configf::AllowSystem::no);
  // The marker keeps a missing file apart from a file without keys. The empty key answer expects
  // an empty list, and it would pass by mistake if a missing file gave one as well.
  if (!cfg) return {"(no file)"};
  return configf::section_vars(*cfg, "fields");
}

}  // namespace

// Relative answers are taken from the working directory of the program and not from the new area,
// so runs and links end up beside area and not inside it.
TEST(GenArea, RelativeAnswersMakeTheDirectoriesAndBothFiles) {
  zvtest::TempDir dir;
  Result r = run_zelvar(dir.str(), {"-genarea"}, {"area", "A B/C", "runs", "links"}, dir.str());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* d : {"area", "runs", "links"}) EXPECT_TRUE(fs::is_directory(dir / d)) << d;

  // rfind with start position 0 can match only at the very beginning, so comparing its result with
  // 0 is a test for "starts with". The intro and the message about the missing directory must come
  // before anything else.
  EXPECT_EQ(r.out.rfind(std::string(area_intro) +
                            "The path area does not exist or is not a directory. Attempting to "
                            "create it now\n==================\n",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "Enter your test runs directory: WARNING: you have specified a path runs that "
                  "does not exist. Attempting to create it...\n\n==================\n"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "Enter link tree directory: WARNING: you have specified a path linksthat does "
                  "not exist. Attempting to create it...\n\n==================\n"))
      << r.out;
  // This also fixes the order of the questions: the text for the runs directory follows the key
  // prompt directly, with the answer not echoed in between.
  EXPECT_TRUE(has(r.out, "\nUpper case recommended.\n" + std::string(keys_prompt) +
                             "==================\nNow you need an initial place"))
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - std::string(closing).size()), closing) << r.out;

  const std::string config = read_file(dir / "area/zelvar.config");
  EXPECT_EQ(config, expected_config("links", "runs"));
  // The sections with their closing blank lines make 5 lines for [fields], 7 for [setup], 5 for
  // [jobtools], 4 for [env-override] and 3 for [disks], together 24.
  EXPECT_EQ(split_lines(config).size(), 24u);
  const auto rc = split_lines(read_file(dir / "area/runconfigs.config"));
  // An ASSERT and not an EXPECT, because the lines below index rc up to 6 and a shorter file must
  // stop the test here.
  ASSERT_EQ(rc.size(), 7u);
  EXPECT_EQ(rc[0], "# The variables in the default category will be seen in all runs");
  EXPECT_EQ(rc[1], "[default]");
  EXPECT_EQ(rc[2], "ALLTESTS see this variable");
  EXPECT_EQ(rc[3], "");
  EXPECT_EQ(rc[4], "# Your variables here are grouped by targets [A/B/C]");
  // The sample target is built from the keys: each key gets "_val" and the parts are joined by
  // slashes, so A, B and C give A_val/B_val/C_val.
  EXPECT_EQ(rc[5], "[A_val/B_val/C_val]");
  EXPECT_EQ(rc[6], "ANOTHERVAR only defined if target is A_val/B_val/C_val");

  // Directories that exist are used without a word.
  fs::remove(dir / "area/zelvar.config");
  // Both files have to go. Either one left behind would bring up the question about clobbering,
  // which would take "A" as its answer, count it as a refusal and end the run with status 1.
  fs::remove(dir / "area/runconfigs.config");
  Result again = run_zelvar(dir.str(), {"-genarea"}, {"area", "A", "runs", "links"}, dir.str());
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_FALSE(has(again.out, "does not exist")) << again.out;
  EXPECT_FALSE(has(again.out, "WARNING")) << again.out;
}

// The key answer split at slashes and runs of blanks; an empty one gives an
// area without keys.
TEST(GenArea, KeyLines) {
  struct Case {
    const char* line;
    std::vector<std::string> keys;
    const char* target;
  };
  // Separators may be mixed, doubled or placed at the ends without producing empty keys: "  A//B
  // C " gives the same three keys as "A B/C".
  const Case cases[] = {
      {"A B/C", {"A", "B", "C"}, "A_val/B_val/C_val"},
      {"A/B C", {"A", "B", "C"}, "A_val/B_val/C_val"},
      {"  A//B  C ", {"A", "B", "C"}, "A_val/B_val/C_val"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    zvtest::TempDir dir;
    Result r = run_zelvar(dir.str(), {"-genarea"}, {"area", c.line, "runs", "links"}, dir.str());
    ASSERT_EQ(r.code, 0) << c.line << "\n" << r.out;
    EXPECT_EQ(config_keys(dir / "area/zelvar.config"), c.keys) << c.line;
    const auto rc = split_lines(read_file(dir / "area/runconfigs.config"));
    ASSERT_EQ(rc.size(), 7u) << c.line;
    // With no keys the target is empty, and the sixth line of the file is then the bare section
    // "[]". The file still has all its 7 lines.
    EXPECT_EQ(rc[5], "[" + std::string(c.target) + "]") << c.line;
  }
}

// A key list the run database would refuse is asked for again.
TEST(GenArea, KeysTheRunDatabaseRefusesAreAskedAgain) {
  struct Case {
    const char* line;
    const char* warning;
  };
  // The first case has a character that is refused, the second a reserved name. In "os OS" the two
  // keys differ only in case, and the later one is named in the warning.
  const Case cases[] = {
      {"A-B C", "WARNING: A-B cannot be a key: "},
      {"id OS", "WARNING: id cannot be a key: "},
      {"os OS", "WARNING: OS cannot be a key: "},
  };
  for (const auto& c : cases) {
    zvtest::TempDir dir;
    // "A C" is the answer to the repeated question. If the first line were accepted, "A C" would
    // be taken as the runs directory and every later answer would shift by one.
    Result r =
        run_zelvar(dir.str(), {"-genarea"}, {"area", c.line, "A C", "runs", "links"}, dir.str());
    ASSERT_EQ(r.code, 0) << c.line << "\n" << r.out;
    EXPECT_TRUE(has(r.out, std::string(keys_prompt) + c.warning)) << r.out;
    const std::size_t at = r.out.find(c.warning);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The distance from the start of the warning to the end of its line must exceed the fixed
    // part. "WARNING: A-B cannot be a key: " has 30 characters, so a line of exactly 30 would mean
    // that no reason was given.
    const std::size_t eol = r.out.find('\n', at);
    EXPECT_GT(eol - at, std::string(c.warning).size()) << "a reason is given\n" << r.out;
    // The prompt has to start right after the warning's line feed, which shows that the question
    // itself is repeated and not just the warning printed.
    EXPECT_EQ(r.out.compare(eol + 1, std::string(keys_prompt).size(), keys_prompt), 0) << r.out;
    EXPECT_EQ(config_keys(dir / "area/zelvar.config"), (std::vector<std::string>{"A", "C"}))
        << c.line;
  }
}

TEST(GenArea, ExistingAreaIsReplacedOnlyAfterY) {
  zvtest::TempDir dir;
  ASSERT_EQ(run_zelvar(dir.str(), {"-genarea"}, {"area", "A B/C", "runs", "links"}, dir.str()).code,
            0);
  const std::string config = read_file(dir / "area/zelvar.config");
  const std::string runconfigs = read_file(dir / "area/runconfigs.config");
  const std::string question =
      "WARNING: zelvar.config already exists! Do you wish to clobber files in area?\nEnter y/n: ";
  // Only a lower-case "y" on its own agrees. "Y", "yes" and a blank line are all refusals, and
  // each must leave both files as they were read above.
  for (const char* answer : {"Y", "yes", ""}) {
    Result r =
        run_zelvar(dir.str(), {"-genarea"}, {"area", answer, "D", "runs2", "links2"}, dir.str());
    EXPECT_EQ(r.code, 1) << answer;
    // The whole output is compared and not just a part, which proves that no further prompt
    // appeared after the refusal and that the answers behind it were not used.
    EXPECT_EQ(r.out, area_intro + question + "INFO: Creation of zelvar files in area aborted\n")
        << answer;
    EXPECT_EQ(read_file(dir / "area/zelvar.config"), config) << answer;
    EXPECT_EQ(read_file(dir / "area/runconfigs.config"), runconfigs) << answer;
  }
  // The end of input at the question declines as well.
  Result eof = run_zelvar(dir.str(), {"-genarea"}, {"area"}, dir.str());
  EXPECT_EQ(eof.code, 1);
  // After a typed refusal the INFO text follows directly on the prompt. At the end of input a line
  // feed comes first, so the message starts on a line of its own.
  EXPECT_TRUE(has(eof.out, "\nINFO: Creation of zelvar files in area aborted\n")) << eof.out;
  EXPECT_EQ(read_file(dir / "area/zelvar.config"), config);

  Result yes = run_zelvar(dir.str(), {"-genarea"}, {"area", "y", "D", "runs", "links"}, dir.str());
  EXPECT_EQ(yes.code, 0) << yes.out;
  // The new key list replaces the old one and is not merged with it: A, B and C are gone.
  EXPECT_EQ(config_keys(dir / "area/zelvar.config"), std::vector<std::string>{"D"});
  EXPECT_TRUE(has(read_file(dir / "area/runconfigs.config"), "\n[D_val]\n"));
}

// A runconfigs.config without a zelvar.config beside it is asked about the
// same way, and only once when both are there.
TEST(GenArea, ExistingRunconfigsIsReplacedOnlyAfterY) {
  zvtest::TempDir dir;
  zvtest::write_file(dir / "area/runconfigs.config", "[a/b]\nMINE 1\n");
  const std::string question =
      "WARNING: runconfigs.config already exists! Do you wish to clobber files in area?\nEnter "
      "y/n: ";
  Result no = run_zelvar(dir.str(), {"-genarea"}, {"area", "n", "D", "runs", "links"}, dir.str());
  EXPECT_EQ(no.code, 1);
  EXPECT_EQ(no.out, area_intro + question + "INFO: Creation of zelvar files in area aborted\n");
  EXPECT_EQ(read_file(dir / "area/runconfigs.config"), "[a/b]\nMINE 1\n");
  // A refusal about one file also keeps the other from being made, so the area is not left half
  // generated.
  EXPECT_FALSE(std::filesystem::exists(dir / "area/zelvar.config"));

  Result yes = run_zelvar(dir.str(), {"-genarea"}, {"area", "y", "D", "runs", "links"}, dir.str());
  EXPECT_EQ(yes.code, 0) << yes.out;
  EXPECT_TRUE(has(yes.out, question)) << yes.out;
  EXPECT_TRUE(has(read_file(dir / "area/runconfigs.config"), "\n[D_val]\n"));
  // Both files exist now, and the single "y" must cover them. A second question would take the key
  // answer "E" as its reply and end the run as refused.
  Result both = run_zelvar(dir.str(), {"-genarea"}, {"area", "y", "E", "runs", "links"}, dir.str());
  EXPECT_EQ(both.code, 0) << both.out;
  EXPECT_TRUE(has(both.out, "zelvar.config already exists!")) << both.out;
  EXPECT_FALSE(has(both.out, "runconfigs.config already exists!")) << both.out;
}

TEST(GenArea, InputEndingEarlyWritesNothing) {
  const std::string error =
      "ERROR: input ended before the dialogue was complete, nothing written\n";
  struct Case {
    std::vector<std::string> answers;
    const char* last_prompt;
  };
  // Each case stops one answer later than the one before, so the input runs out at each of the
  // four plain questions in turn.
  const Case cases[] = {
      {{}, "Enter your zelvar directory: "},
      {{"area"}, keys_prompt},
      {{"area", "A"}, "Enter your test runs directory: "},
      {{"area", "A", "runs"}, "Enter link tree directory: "},
  };
  for (const auto& c : cases) {
    zvtest::TempDir dir;
    Result r = run_zelvar(dir.str(), {"-genarea"}, c.answers, dir.str());
    EXPECT_EQ(r.code, 1) << c.last_prompt;
    // The compared tail is the prompt, one line feed and the error. For "Enter link tree
    // directory: " that is 27 + 1 + 69 = 97 characters. The min keeps the start from going below
    // zero, so an output that is too short fails the comparison and is printed instead of
    // throwing.
    EXPECT_EQ(r.out.substr(r.out.size() -
                           std::min(r.out.size(), error.size() + 1 + std::strlen(c.last_prompt))),
              c.last_prompt + ("\n" + error))
        << r.out;
    // Only the files are checked. The area directory may well exist by now, since it is made as
    // soon as its name is answered.
    EXPECT_FALSE(fs::exists(dir / "area/zelvar.config")) << c.last_prompt;
    EXPECT_FALSE(fs::exists(dir / "area/runconfigs.config")) << c.last_prompt;
  }
}

// A directory that cannot be made ends the dialogue with the system's reason.
TEST(GenArea, UncreatableDirectory) {
  zvtest::TempDir dir;
  // A regular file stands where a parent directory is needed, so plain/area cannot be created
  // whatever the user's rights are, even for root.
  write_file(dir / "plain", "x");
  Result r = run_zelvar(dir.str(), {"-genarea"}, {"plain/area", "A", "runs", "links"}, dir.str());
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.err, "ERROR: ")) << r.err;
  EXPECT_FALSE(has(r.out, keys_prompt)) << r.out;
}

// A full disk (zelvar.config leads to /dev/full) ends the dialogue with the
// system's reason and status 1, not with the closing message.
TEST(GenArea, FullDisk) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  zvtest::TempDir dir;
  fs::create_directories(dir / "area");
  // The link makes zelvar.config count as existing, which is why the answers contain a "y".
  // Opening /dev/full works and only writing to it fails, so the error comes up while the file is
  // written and not earlier.
  fs::create_symlink("/dev/full", dir / "area/zelvar.config");
  Result r = run_zelvar(dir.str(), {"-genarea"}, {"area", "y", "A", "runs", "links"}, dir.str());
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(has(r.err, "ERROR: cannot write area/zelvar.config")) << r.err;
  EXPECT_FALSE(has(r.out, "Thanks for using Zelvar")) << r.out;
  // The failure on zelvar.config must stop the run before the second file is created.
  EXPECT_FALSE(fs::exists(dir / "area/runconfigs.config"));
}

namespace {

// An area made by the generator in dir/area with absolute runs and link-tree
// directories.
std::string generated_area(const zvtest::TempDir& dir) {
  Result r = run_zelvar(dir.str(), {"-genarea"}, {"area", "A B/C", dir / "runs", dir / "links"},
                        dir.str());
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. The path is returned even after a failure, and the calling test then goes on
  // with an incomplete area.
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  return dir / "area";
}

// In order: the description, the tests to wait for, the priority, two pairs of step name and
// script, a blank line that ends the steps, one variable with its values, and a blank line that
// ends the items. expected_testconfig holds the result of exactly these answers.
const std::vector<std::string> mytest_answers{
    "d", "hello", "2", "build", "build.sh", "check", "check.sh", "", "OS", "linux sun", ""};

// The user name goes into both the author and the owner line. An empty one leaves the two labels
// with their blanks and nothing after them, as the case without USER expects.
std::string expected_testconfig(const std::string& user) {
  return "# Add additional steps here. Format is \"stepname script\"\n"
         "[ezsteps]\n"
         "build build.sh\n"
         "check check.sh\n"
         "\n"
         "# Test requirements are specified here\n"
         "[requirements]\n"
         "waiton hello\n"
         "priority 2\n"
         "\n"
         "# Iteration for your tests are controlled by the items section\n"
         "[items]\n"
         "OS linux sun\n"
         "\n"
         "# test_meta is a section for storing additional data on your test\n"
         "[test_meta]\n"
         "author " +
         user + "\nowner  " + user +
         "\n"
         "description d\n"
         "tags tagone,tagtwo\n"
         "reviewed never\n";
}

// Each step gets this same text. As generated, it passes a log that contains "put pattern here"
// and has no match for the warning and error patterns; the test that really runs a generated area
// relies on that.
const char* const rules_text =
    ";; You should have at least one expect:required. This ensures that your process ran\n"
    "(expect:required in \"LogFileBody\" > 0 \"Put description here\" #/put pattern here/)\n"
    "\n"
    ";; You may need ignores to suppress false error or warning hits from the later expects\n"
    ";; NOTE: Order is important here!\n"
    "(expect:ignore   in \"LogFileBody\"  < 99 \"Ignore the word error in comments\" "
    "#/^\\/\\/.*error/)\n"
    "(expect:warning  in \"LogFileBody\"  = 0 \"Any warning\" #/warn/)\n"
    "(expect:error    in \"LogFileBody\"  = 0 \"Any error\"  (list #/ERROR/ #/error/)) ;; but "
    "disallow any other errors\n";

const char* const script_text = "#!/usr/bin/env bash\n\n# Run your step here\n";

// zelvar -gentest NAME under umask 077.
Result gentest(const std::string& cwd, const std::string& name,
               const std::vector<std::string>& answers, const std::string& home,
               zv::env::Changes env = {}) {
  std::string input;
  for (const auto& a : answers) input += a + "\n";
  // The arguments after the sh script become $0 (the zelvar path) and $@ (-gentest and the name).
  // Quoted like this, a name with blanks or "$(...)" arrives unchanged. exec puts zelvar in the
  // shell's place, so the status collected is its own.
  return run_with_input(
      {"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"", ZV_ZELVAR_EXE, "-gentest", name}, cwd,
      input, home, std::move(env));
}

// Returns the permission bits with set-id and sticky bits but without the file type. A file that
// is missing gives 0, which fails against any real expected mode.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

TEST(GenTest, WritesTheTestBesideTheOthers) {
  zvtest::TempDir dir;
  const std::string area = generated_area(dir);
  // The command is started inside another test's directory. The new test must still go to
  // area/tests/mytest and not to a tests directory below x.
  fs::create_directories(area + "/tests/x");
  Result r = gentest(area + "/tests/x", "mytest", mytest_answers, dir.str(), {{"USER", "tester"}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::string t = area + "/tests/mytest";
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(t)) names.insert(e.path().filename().string());
  // The full set of names is compared, so a stray temporary or backup file in the new directory
  // fails the test as well.
  EXPECT_EQ(names, (std::set<std::string>{"testconfig", "build.rulesift", "build.sh",
                                          "check.rulesift", "check.sh"}));
  EXPECT_EQ(read_file(t + "/testconfig"), expected_testconfig("tester"));
  for (const char* step : {"build", "check"}) {
    EXPECT_EQ(read_file(t + "/" + step + ".rulesift"), rules_text) << step;
    EXPECT_EQ(read_file(t + "/" + step + ".sh"), script_text) << step;
    // Under umask 077 a file created with mode 0640 would end up as 0600. Finding 0640 shows that
    // the mode is set explicitly and does not depend on the user's umask.
    EXPECT_EQ(mode_of(t + "/" + step + ".sh"), 0640u) << step;
  }
  EXPECT_EQ(r.out.rfind("We are going to generate a skeleton set of files for your test mytest\n"
                        " *** Note: do not worry too much about typos, you can edit the files "
                        "created when you are done.\n\n\n==================\n",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "Enter space delimited list of tests which mytest must wait for: \n"
                  "\n==================\n"))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "Enter the name for this step (blank to stop): Enter the script or progam "
                  "to run: Enter the name for this step (blank to stop): "))
      << r.out;
  EXPECT_TRUE(has(r.out,
                  "Enter the space separated list of values for OS: Enter the variable "
                  "name: "))
      << r.out;
  // Nothing is printed after the last file.
  EXPECT_EQ(r.out.substr(r.out.size() - 25), "Enter the variable name: ") << r.out;

  // Without USER the author and owner lines are empty.
  Result nouser = gentest(area, "other", mytest_answers, dir.str(), {{"USER", std::nullopt}});
  ASSERT_EQ(nouser.code, 0) << nouser.out;
  EXPECT_EQ(read_file(area + "/tests/other/testconfig"), expected_testconfig(""));

  // The area's test registry finds the new tests.
  std::string found = zvtest::in_child([&]() -> std::string {
    // The working directory belongs to the whole process, so it is changed in a child and the test
    // process keeps its own. The child reports by its string: empty means success.
    fs::current_path(area);
    zelvar::area a;
    launch::setup_for_run(a);
    const auto all = tests::get_all(a);
    return all.count("mytest") && all.count("other") ? "" : "mytest or other not found";
  });
  EXPECT_EQ(found, "");
}

// The generated area as the configuration reader and the area set-up see it.
TEST(GenArea, GeneratedAreaIsReadAndSetUp) {
  zvtest::TempDir dir;
  const std::string area = generated_area(dir);
  EXPECT_EQ(read_file(area + "/zelvar.config"), expected_config(dir / "links", dir / "runs"));
  auto r = zvtest::run_in_child(
      [&]() -> std::string {
        fs::current_path(area);
        zelvar::area a;
        launch::setup_for_run(a);
        std::string bad;
        if (configf::section_vars(*a.configdat, "fields") !=
            std::vector<std::string>{"A", "B", "C"})
          bad += "keys; ";
        if (configf::lookup(a.configdat.get(), "setup", "linktree") != dir / "links")
          bad += "linktree; ";
        // Disks are compared as a whole list, so an additional disk would fail as much as a wrong
        // path. Each mismatch adds its word to bad, so one run reports all of them together.
        if (common::get_disks(a.configdat.get()) !=
            common::DiskList{common::Disk{"disk0", dir / "runs"}})
          bad += "disks; ";
        if (a.path != area) bad += "path " + a.path + "; ";
        return bad;
      },
      zvtest::Streams::together);
  // r.text is the string the function returned and r.out is what the set-up printed. Both matter,
  // because a set-up that only prints an error would still return an empty string.
  EXPECT_EQ(r.code, 0) << r.out << r.text;
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(has(r.out, "ERROR")) << r.out;
}

// A generated area and test, with only the launcher, the script and the rules
// made real, run to a pass.
TEST(GenArea, GeneratedAreaRunsAGeneratedTest) {
  zvtest::TempDir dir;
  const std::string area = generated_area(dir);
  // The blank answers stand for no tests to wait for, no priority, the end of the steps and no
  // items. Without items there is a single run of the test, so its log lies directly in the mytest
  // directory.
  ASSERT_EQ(gentest(area, "mytest", {"d", "", "", "hello", "hello.sh", "", ""}, dir.str()).code, 0);
  std::string config = read_file(area + "/zelvar.config");
  const std::string slotseek = "launcher slotseek";
  // Checked first because replace with the position npos would throw, which would hide the real
  // cause: a changed launcher line in the generated file.
  ASSERT_NE(config.find(slotseek), std::string::npos);
  config.replace(config.find(slotseek), slotseek.size(), "launcher nohup");
  write_file(area + "/zelvar.config", config);
  // The echoed text also contains none of "warn", "error" and "ERROR", so the rules that allow
  // zero matches hold along with the required one.
  write_file(area + "/tests/mytest/hello.sh", "#!/bin/sh\necho put pattern here\n", true);
  // The generated rules file is used as it stands: the step's output is the
  // pattern it requires.

  Result run = run_zelvar(area, {"-runtests", "mytest", "-target", "a/b/c", "-runname", "r1"}, {},
                          dir.str());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // The database is read as soon as the command returns, although -run-wait was not given. The
  // test's state therefore has to be final by that time.
  EXPECT_EQ(zvtest::sqlite3(dir / "links/.db/1.db",
                            "SELECT state, status FROM tests WHERE testname='mytest';")
                .out,
            "COMPLETED|PASS\n")
      << run.err;
  EXPECT_EQ(read_file(dir / "links/a/b/c/r1/mytest/hello.log"), "put pattern here\n");
}

TEST(GenTest, AreaIsLookedForUpToThreeLevelsUp) {
  zvtest::TempDir dir;
  write_file(dir / "zelvar.config", "[fields]\nA\n");
  // From a/b/c/d the configuration lies four levels up and is not found. From a/b/c it is three
  // levels up, the last distance that works.
  fs::create_directories(dir / "a/b/c/d");
  const auto before = listing(dir.str());
  Result r = gentest(dir / "a/b/c/d", "mytest", mytest_answers, dir.str());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "ERROR: I could not find zelvar.config, please run -get-zelvar-test in the top dir of "
            "your zelvar area\n");
  EXPECT_EQ(listing(dir.str()), before);

  Result found = gentest(dir / "a/b/c", "mytest", mytest_answers, dir.str());
  EXPECT_EQ(found.code, 0) << found.out;
  // The test is created beside the zelvar.config that was found, not below the directory the
  // command was started in.
  EXPECT_TRUE(fs::exists(dir / "tests/mytest/testconfig"));
}

TEST(GenTest, ExistingTestconfig) {
  zvtest::TempDir dir;
  write_file(dir / "zelvar.config", "[fields]\nA\n");
  write_file(dir / "tests/mytest/testconfig", "[ezsteps]\nold old.sh\n");
  // build.sh exists before the run while check.sh and the rules files do not, so one run shows
  // both a kept file and newly made ones.
  write_file(dir / "tests/mytest/build.sh", "real work\n");
  const auto before = listing(dir.str());
  const std::string question =
      "WARNING: You already have a testconfig in ./tests/mytest, do you want to clobber your "
      "files?\nEnter y/n: ";
  for (const char* answer : {"n", "Y", ""}) {
    // The answer to the clobber question goes in front, followed by the full set of dialogue
    // answers. If the question were not asked, the dialogue would have enough input to overwrite
    // the files, and the comparison with the earlier listing would show it.
    std::vector<std::string> answers{answer};
    answers.insert(answers.end(), mytest_answers.begin(), mytest_answers.end());
    Result r = gentest(dir.str(), "mytest", answers, dir.str());
    EXPECT_EQ(r.code, 1) << answer;
    EXPECT_EQ(r.out, question + "INFO: user abort of creation of test mytest\n") << answer;
    EXPECT_EQ(listing(dir.str()), before) << answer;
  }
  // After "y" testconfig is replaced, and the user's script is kept.
  std::vector<std::string> answers{"y"};
  answers.insert(answers.end(), mytest_answers.begin(), mytest_answers.end());
  Result r = gentest(dir.str(), "mytest", answers, dir.str(), {{"USER", "tester"}});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(read_file(dir / "tests/mytest/testconfig"), expected_testconfig("tester"));
  // Agreeing to clobber covers testconfig only. A script that is already there keeps its content,
  // and its step still gets the rules file it lacked.
  EXPECT_EQ(read_file(dir / "tests/mytest/build.sh"), "real work\n");
  EXPECT_EQ(read_file(dir / "tests/mytest/check.sh"), script_text);
  EXPECT_EQ(read_file(dir / "tests/mytest/build.rulesift"), rules_text);
  EXPECT_TRUE(
      has(r.out, "Enter the variable name: INFO: keeping existing file ./tests/mytest/build.sh\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "keeping existing file ./tests/mytest/check")) << r.out;
}

TEST(GenTest, NamesThatAreNoPlainDirectoryName) {
  zvtest::TempDir dir;
  const std::string area = dir / "area";
  write_file(area + "/zelvar.config", "[fields]\nA\n");
  fs::create_directories(area + "/tests");
  const auto before = listing(dir.str());
  for (const char* name : {"../evil", "a/b", "..", ".", ""}) {
    // A full set of answers is supplied, yet the output must be the error alone: the name is
    // refused before the first question.
    Result r = gentest(area, name, mytest_answers, dir.str());
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.out,
              "ERROR: test name must be a plain directory name: " + std::string(name) + "\n");
    EXPECT_EQ(listing(dir.str()), before) << name;
  }
  // Blanks and shell characters are used literally.
  const std::string odd = "my test;$(touch x)";
  Result r = gentest(area, odd, {"d", "", "", "s 1", "run it.sh", "", ""}, dir.str());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::exists(area + "/tests/" + odd + "/run it.sh"));
  EXPECT_TRUE(fs::exists(area + "/tests/" + odd + "/s 1.rulesift"));
  // The program runs in area, so a shell that expanded "$(touch x)" from the test's name would
  // have left x there.
  EXPECT_FALSE(fs::exists(area + "/x"));
}

// Scripts that name files elsewhere go into testconfig as typed; nothing is
// written outside the test directory, not even through a symbolic link.
TEST(GenTest, ScriptsOutsideTheTestDirectoryAreNotWritten) {
  zvtest::TempDir dir;
  const std::string area = dir / "area";
  write_file(area + "/zelvar.config", "[fields]\nA\n");
  // The test directory is made ahead of time so that creating it does not change the modification
  // time of area/tests, which is part of the listing compared below.
  fs::create_directories(area + "/tests/mytest");
  // The link's target does not exist. Writing through the link would create victim.sh, so its
  // absence at the end shows that the link was not followed.
  fs::create_symlink(dir / "victim.sh", area + "/tests/mytest/link.sh");
  // Lists everything except mytest and its contents, the one place where changes are expected. The
  // prefix also matches the entry of the directory itself, whose time changes when files are
  // added.
  const auto outside = [&] {
    auto all = listing(dir.str());
    std::erase_if(all,
                  [&](const std::string& e) { return e.rfind(area + "/tests/mytest", 0) == 0; });
    return all;
  };
  const auto before = outside();
  struct stat make_before {};
  const bool have_make = ::stat("/usr/bin/make", &make_before) == 0;
  // After the three opening answers come five pairs of step and script: a relative path leading
  // out, an absolute path, the step names ".." and "../e" with plain scripts, and a script that is
  // a symbolic link.
  Result r = gentest(area, "mytest",
                     {"d", "", "", "a", "../../outside.sh", "b", "/usr/bin/make", "..", "c.sh",
                      "../e", "e.sh", "d", "link.sh", "", ""},
                     dir.str());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto lines = split_lines(read_file(area + "/tests/mytest/testconfig"));
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 7),
            (std::vector<std::string>{"a ../../outside.sh", "b /usr/bin/make", ".. c.sh",
                                      "../e e.sh", "d link.sh"}));
  EXPECT_EQ(outside(), before);
  EXPECT_FALSE(fs::exists(dir / "victim.sh"));
  EXPECT_TRUE(fs::exists(area + "/tests/mytest/c.sh"));
  EXPECT_TRUE(fs::exists(area + "/tests/mytest/a.rulesift"));
  // The name is the step ".." followed by ".rulesift". A step whose name is no plain file name
  // gets no rules file, while its script c.sh, a plain name, is still written.
  EXPECT_FALSE(fs::exists(area + "/tests/mytest/...rulesift"));
  // The link counts as an existing file even though its target is missing, so it is reported and
  // left alone like a user's own script.
  EXPECT_TRUE(has(r.out, "INFO: keeping existing file ./tests/mytest/link.sh\n")) << r.out;
  if (have_make) {
    struct stat make_after {};
    ASSERT_EQ(::stat("/usr/bin/make", &make_after), 0);
    EXPECT_EQ(make_after.st_size, make_before.st_size);
    EXPECT_EQ(make_after.st_mtim.tv_sec, make_before.st_mtim.tv_sec);
    EXPECT_EQ(make_after.st_mode, make_before.st_mode);
  }
}

TEST(GenTest, EndOfInput) {
  zvtest::TempDir dir;
  write_file(dir / "zelvar.config", "[fields]\nA\n");
  // In the step loop: the steps so far are written; a step without its
  // script is left out.
  Result loop = gentest(dir.str(), "mytest", {"d", "w", "1", "build", "build.sh", "half"},
                        dir.str(), {{"USER", "u"}});
  EXPECT_EQ(loop.code, 0) << loop.out;
  const auto lines = split_lines(read_file(dir / "tests/mytest/testconfig"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "build build.sh");
  EXPECT_EQ(lines[3], "");
  // With the input gone there are no items, but the section heading is still written with a blank
  // line after it.
  EXPECT_TRUE(has(read_file(dir / "tests/mytest/testconfig"), "\n[items]\n\n"));
  EXPECT_FALSE(fs::exists(dir / "tests/mytest/half.rulesift"));

  // Before the steps: nothing is written.
  const std::string error =
      "ERROR: input ended before the dialogue was complete, nothing written\n";
  // The three lists run out at the description, the tests to wait for and the priority, the
  // questions that come before the first step.
  for (const auto& answers : std::vector<std::vector<std::string>>{{}, {"d"}, {"d", "w"}}) {
    Result r = gentest(dir.str(), "early", answers, dir.str());
    EXPECT_EQ(r.code, 1) << answers.size();
    // The tail is 3 characters longer than the error: the colon and blank that end a prompt and
    // the line feed printed at the end of input. This holds for all three prompts, so one
    // comparison serves them.
    EXPECT_EQ(r.out.substr(r.out.size() - error.size() - 3), ": \n" + error) << r.out;
    EXPECT_FALSE(fs::exists(dir / "tests/early")) << answers.size();
  }
}

TEST(GenOptions, HelpAndUsage) {
  zvtest::TempDir dir;
  Result help = run_zelvar(dir.str(), {"-h"}, {}, dir.str());
  EXPECT_EQ(help.code, 0);
  // Both streams are joined, so the check does not depend on which of them carries the help text.
  const std::string text = help.out + help.err;
  EXPECT_TRUE(has(text, "\n  -genarea ")) << text;
  EXPECT_TRUE(has(text, "\n  -gentest NAME ")) << text;
  Result extra = run_zelvar(dir.str(), {"-genarea", "now"}, {}, dir.str());
  // An unknown word after the option gives status 2, while the missing argument of -gentest below
  // gives 1. In the first case the dialogue must not begin at all.
  EXPECT_EQ(extra.code, 2);
  EXPECT_TRUE(has(extra.err, "ERROR: unknown option now\n")) << extra.err;
  EXPECT_FALSE(has(extra.out, "Enter")) << extra.out;
  Result missing = run_zelvar(dir.str(), {"-gentest"}, {}, dir.str());
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(has(missing.out + missing.err, "param given without argument -gentest"));
}

namespace {

// The text without blanks before a line feed or at its end.
std::string trim_lines(const std::string& text) {
  // Blanks are taken off the end of what has been collected whenever a line feed arrives, and once
  // more at the end: "a  \nb " becomes "a\nb". Blanks at the start of a line stay, since the
  // removal stops at the preceding line feed.
  std::string out;
  for (char ch : text) {
    if (ch == '\n')
      while (!out.empty() && out.back() == ' ') out.pop_back();
    out += ch;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A tmux server of its own on a socket in dir, with one window running a
// command; ended with the test.
struct Terminal {
  std::string socket;
  // A socket of its own each time: a server told to end may still be
  // answering on the old one while the next session starts.
  explicit Terminal(const zvtest::TempDir& dir, const std::string& cwd, const std::string& cmd)
      : socket(dir / ("tmux" + std::to_string(++count()) + ".sock")) {
    // The session is detached and needs no terminal of its own. At 200 columns the prompts and
    // messages looked for fit on one line; in a narrow window they would wrap and the captured
    // text would contain extra line feeds.
    tmux("new-session -d -x 200 -y 50 -c " + shell_quote(cwd) + " " + shell_quote(cmd));
  }
  // The destructor also runs when a failed ASSERT leaves the test early, so the server and the
  // sleeping command in its window do not stay behind.
  ~Terminal() { tmux("kill-server"); }
  // The counter is shared by all terminals of the process and raised before use, so the sockets
  // are named tmux1.sock, tmux2.sock and so on.
  static int& count() {
    static int n = 0;
    return n;
  }
  zvtest::CommandResult tmux(const std::string& args) const {
    // The socket keeps this server apart from one the user may be running, and /dev/null as
    // configuration keeps personal settings such as key bindings out of the test.
    return zvtest::run_command("tmux -S " + shell_quote(socket) + " -f /dev/null " + args);
  }
  // The capture starts up to 100 lines back in the history, so text that has scrolled off the
  // visible window is still found.
  std::string screen() const { return tmux("capture-pane -p -S -100").out; }
  // With -l the text is sent letter by letter. Without it, as in key, tmux reads words like Enter
  // or C-d as names of keys.
  void type(const std::string& keys) const { tmux("send-keys -l " + shell_quote(keys)); }
  void key(const std::string& name) const { tmux("send-keys " + name); }
  // Whether the screen shows text (blanks at the ends of lines aside, which
  // the screen does not keep) within a bound; it is polled, as a terminal
  // gives no other sign of what it shows.
  bool shows(const std::string& text) const {
    const std::string want = trim_lines(text);
    // The steady clock is not affected by changes to the system time. After 20 seconds the answer
    // is false, and the callers then print the screen.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (has(trim_lines(screen()), want)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

bool have_tmux() { return zvtest::run_command("command -v tmux").code == 0; }

}  // namespace

// On a terminal each prompt is on the screen before the answer is typed, and
// an end of input (^D) or an interrupt (^C) ends the dialogue cleanly.
TEST(GenTerminal, PromptsShowBeforeAnswersAndCtrlDOrCtrlCEnds) {
  if (!have_tmux()) GTEST_SKIP() << "no tmux";
  zvtest::TempDir dir;
  // The echo puts the exit status on the screen, where shows can find it. The sleep keeps the
  // window open, since the session would otherwise end with the command and take its last output
  // along.
  const std::string cmd = "env HOME=" + shell_quote(dir.str()) + " " + shell_quote(ZV_ZELVAR_EXE) +
                          " -genarea; echo \"status $?\"; sleep 60";
  {
    Terminal t(dir, dir.str(), cmd);
    // Waiting for the prompt before typing is the point of the test: a prompt still held in an
    // output buffer would not appear, and this would time out.
    ASSERT_TRUE(t.shows("Enter your zelvar directory: ")) << t.screen();
    t.type("area");
    t.key("Enter");
    ASSERT_TRUE(t.shows(keys_prompt)) << t.screen();
    t.type("A B");
    t.key("Enter");
    ASSERT_TRUE(t.shows("Enter your test runs directory: ")) << t.screen();
    t.type("runs");
    t.key("Enter");
    ASSERT_TRUE(t.shows("Enter link tree directory: ")) << t.screen();
    t.type("links");
    t.key("Enter");
    ASSERT_TRUE(t.shows("in the area directory\nstatus 0")) << t.screen();
  }
  EXPECT_EQ(config_keys(dir / "area/zelvar.config"), (std::vector<std::string>{"A", "B"}));

  {
    // A directory name that was not used before avoids the question about clobbering, so the
    // dialogue goes straight from the area to the keys.
    Terminal t(dir, dir.str(), cmd);
    ASSERT_TRUE(t.shows("Enter your zelvar directory: ")) << t.screen();
    t.type("fresh");
    t.key("Enter");
    ASSERT_TRUE(t.shows(keys_prompt)) << t.screen();
    // On an empty input line the terminal turns this key into an end of input, so the program sees
    // the same as with a closed pipe.
    t.key("C-d");
    EXPECT_TRUE(t.shows(std::string(keys_prompt) +
                        "\nERROR: input ended before the dialogue was complete, nothing "
                        "written\nstatus 1"))
        << t.screen();
  }
  // The directory is made when its name is answered, before the keys are asked for, so it remains
  // although "nothing written" was reported. The message concerns the files.
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));
  EXPECT_FALSE(fs::exists(dir / "fresh/zelvar.config"));

  // ^C at a prompt ends the program at once, with nothing written.
  {
    Terminal t(dir, dir.str(), cmd);
    ASSERT_TRUE(t.shows("Enter your zelvar directory: ")) << t.screen();
    t.type("other");
    t.key("Enter");
    ASSERT_TRUE(t.shows(keys_prompt)) << t.screen();
    t.key("C-c");
    // The number after "status" is left open, because the test only requires that the program has
    // ended and the shell has gone on to the echo.
    EXPECT_TRUE(t.shows("\nstatus ")) << t.screen();
  }
  EXPECT_FALSE(fs::exists(dir / "other/zelvar.config"));
}
