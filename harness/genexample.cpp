/*
 * Turns answers typed at a terminal into starter files: the two configuration files of a run area,
 * or the skeleton of one test inside it. Both generators talk through a Dialogue, which throws
 * when a needed answer is missing, and collect their output as lines that write_lines stores in
 * one go. The area has to exist first, because the test generator searches for its zelvar.config
 * from the current directory upwards. Configuration files are replaced after a confirmation, while
 * scripts and rules files go through write_new_file, which leaves an existing file alone.
 */
#include "harness/genexample.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/keys.hpp"
#include "common/state.hpp"
#include "db/schema.hpp"
#include "platform/fatal.hpp"

namespace genexample {

// Becomes the rules file of each step with a plain name. rulesift classifies a line by the first
// rule that matches, so the ignore rule has to stand before the error rule: "// no error here" is
// ignored and not counted as an error. The required rule fails until its placeholder pattern is
// replaced by text the log really contains.
const std::string example_rulesift =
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

// Holds only comments after the interpreter line, so an unedited step does nothing and succeeds.
const std::string example_script = "#!/usr/bin/env bash\n\n# Run your step here\n";

namespace {

namespace fs = std::filesystem;

// The questions and answers of one dialogue on standard output and input.
class Dialogue {
 public:
  void print(std::string_view line) { std::cout << line << '\n'; }
  void print(std::initializer_list<std::string_view> lines) {
    for (auto line : lines) print(line);
  }

  // The next line of input after the prompt; nothing at the end of input,
  // after which the prompt's line is ended so that what follows starts a
  // line of its own.
  std::optional<std::string> ask(std::string_view prompt) {
    std::cout << prompt << std::flush;
    std::string line;
    // A last line without a line feed still counts as an answer; only input with nothing left
    // fails here.
    if (!std::getline(std::cin, line)) {
      std::cout << '\n';
      return std::nullopt;
    }
    return line;
  }

  // An answer the dialogue cannot go on without.
  std::string require(std::string_view prompt) {
    auto answer = ask(prompt);
    // An empty line is a valid answer and passes; only the end of input stops the dialogue. As
    // end() never returns, the value below is there.
    if (!answer) end("ERROR: input ended before the dialogue was complete, nothing written");
    return *answer;
  }

  // Only "y" confirms; the end of input declines.
  bool confirm() { return ask("Enter y/n: ") == "y"; }

  // Shows the message, then throws instead of exiting, so that destructors run on the way out; the
  // 1 is the exit status.
  [[noreturn]] void end(const std::string& message) {
    std::cout << message << std::endl;
    throw zv::Fatal(message, 1);
  }
};

// The keys of one answer: split at "/", each part at runs of white space,
// empty pieces dropped, in the order typed.
std::vector<std::string> split_keys(const std::string& line) {
  std::vector<std::string> keys;
  std::string piece;
  // Closes the current piece. Neighbouring separators find it empty and add nothing, so "OS / REL"
  // gives OS and REL.
  auto flush = [&] {
    if (!piece.empty()) keys.push_back(piece);
    piece.clear();
  };
  for (char ch : line) {
    if (ch == '/' || std::isspace(static_cast<unsigned char>(ch)))
      flush();
    else
      piece += ch;
  }
  // The last key has no separator after it and would be lost without this.
  flush();
  return keys;
}

// Puts the suffix on each part and "/" between them: OS and REL with "_val" give "OS_val/REL_val".
// No parts give "".
std::string join(const std::vector<std::string>& parts, std::string_view suffix) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
    out += suffix;
  }
  return out;
}

// Writes the lines to path, each with its line feed, replacing the file.
void write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  for (const auto& line : lines) out << line << '\n';
  // Closed by hand because buffered text may reach the disk only now; a failure in the destructor
  // would go unnoticed.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

// Creates path with text when no file of that name is there (a symbolic
// link included, so nothing is written through one), adding read permission
// for owner and group when asked. False when something was there already.
bool write_new_file(const std::string& path, const std::string& text, bool add_read) {
  // O_EXCL makes the test for an existing file and the creation one step, so nothing can slip in
  // between. The mode 0666 is narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  }
  auto fail = [&](const char* what) {
    // Saved first, since close may change errno before the exception is built.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), what + path);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take fewer bytes than offered, so the loop goes on with the rest until none is
    // left.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // This throws, so a negative count never reaches remove_prefix below.
      fail("cannot write ");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (add_read) {
    struct stat st {};
    // Works on the open descriptor and so on the very file just created. The mask drops the file
    // type bits and keeps the permissions: under umask 077 the file has 0600 and ends with 0640.
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, (st.st_mode & 07777) | S_IRUSR | S_IRGRP) != 0)
      fail("cannot change the mode of ");
  }
  // Some file systems report a failed write only at close, so the result counts as part of
  // writing.
  if (::close(fd) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  return true;
}

// The user's name for the test's author and owner lines.
std::string author_name() {
  // The environment comes first, then the name common::user supplies; with neither, the lines are
  // written with an empty value.
  if (auto user = common::getenv("USER")) return *user;
  return common::user.get().value_or("");
}

}  // namespace

// Directories are created as soon as they are named, but the two files only after the last answer.
// A dialogue that breaks off can therefore leave new directories behind, yet no half-written
// configuration.
void mk_zelvar_config() {
  Dialogue d;
  d.print({"Note: don't worry too much about typos in this process, you will be able to edit",
           "the generated files before starting your first runs", "==================",
           "Where can I create your Zelvar regresssion/continuous build area? Note, your ",
           "tests will not necessarily be run in this area, disk space needs are modest."});
  const std::string path = d.require("Enter your zelvar directory: ");
  if (!fs::is_directory(path)) {
    d.print("The path " + path +
            " does not exist or is not a directory. Attempting to create it now");
    fs::create_directories(path);
  }
  // Both files are written anew: either one already there is asked about,
  // once.
  for (const char* file : {"zelvar.config", "runconfigs.config"}) {
    if (!fs::exists(path + "/" + file)) continue;
    d.print("WARNING: " + std::string(file) + " already exists! Do you wish to clobber files in " +
            path + "?");
    if (!d.confirm()) d.end("INFO: Creation of zelvar files in " + path + " aborted");
    break;
  }

  d.print({"==================",
           "Next you must specify fields or keys for your zelvar area. These will ",
           "be used to organise your runs. One field should probably be \"RELEASE\". ",
           "Other examples of useful fields might be \"PLATFORM\", \"TARGET_OS\" or if you are in "
           "the",
           "semiconductor business perhaps things like \"TECHNOLOGY_NODE\", \"DESIGN_KIT\" or "
           "\"METAL_STACK\".",
           "",
           "The all caps is a convention because the variables you choose will be available to "
           "your tests",
           "as environment variables. You can edit these values later but it is generally a good "
           "idea to",
           "settle on them and get them right early on. Your runs will be stored in directories "
           "specified by",
           "your keys. Example, if you have keys OSFAMILY/VARIANT/OSVER/RELEASE you may get a "
           "test \"build\"",
           "in a directory like this: linux/ubuntu/11.04/rev_1.2/build", "",
           "Please enter your keys now, separated by spaces or slashes. Only alpha-numeric "
           "characters. ",
           "Upper case recommended."});
  // A key the run database refuses would make an area that no run can use.
  std::vector<std::string> keys;
  for (;;) {
    // A refused key means typing the whole list again; the assignment discards the earlier answer,
    // so nothing is carried over.
    keys = split_keys(d.require("Enter keys separated by spaces or slashes: "));
    const auto problem = db::key_names_problem(keys);
    if (!problem) break;
    d.print("WARNING: " + problem->key + " cannot be a key: " + problem->reason);
  }

  d.print({"==================",
           "Now you need an initial place to store your runs. These are called \"disks\" and you",
           "can add more at any time. To get going provide a writeable directory name. "});
  // Used as typed: a relative name is created below the current directory, not below the area, and
  // goes unchanged into the [disks] section. The link tree is handled the same way.
  const std::string runs = d.require("Enter your test runs directory: ");
  // An empty answer is written as an empty value: there is nothing to create.
  if (!runs.empty() && !fs::is_directory(runs)) {
    d.print({"WARNING: you have specified a path " + runs +
                 " that does not exist. Attempting to create it...",
             ""});
    fs::create_directories(runs);
  }

  d.print(
      {"==================",
       "Zelvar uses a tree of symlinks to provide a uniform structure for finding all the tests",
       "you run over time. Please provide a path where we can create this link tree."});
  const std::string linktree = d.require("Enter link tree directory: ");
  if (!linktree.empty() && !fs::is_directory(linktree)) {
    d.print({"WARNING: you have specified a path " + linktree +
                 "that does not exist. Attempting to create it...",
             ""});
    fs::create_directories(linktree);
  }

  // The order of the pushes is the layout of the file: a line belongs to the last section header
  // before it.
  std::vector<std::string> config{"[fields]"};
  // A key becomes a field of type TEXT, so RELEASE gives "RELEASE TEXT".
  for (const auto& key : keys) config.push_back(key + " TEXT");
  for (const char* line :
       {"", "[setup]", "# Adjust max_concurrent_jobs to limit how much you load your machines",
        "max_concurrent_jobs 50", "",
        "# This is your link path, you can move it but it is generally better to keep it stable"})
    config.emplace_back(line);
  // Has to come before the next block, which opens [jobtools]; here it still falls under [setup].
  config.push_back("linktree " + linktree);
  for (const char* line :
       {"", "# Job tools are more advanced ways to control how your jobs are launched",
        "[jobtools]", "useshell yes", "launcher slotseek", "",
        "# You can override environment variables for all your tests here", "[env-override]",
        "EXAMPLE_VAR example value", "",
        "# As you run more tests you may need to add additional disks, the names are arbitrary "
        "but must be unique",
        "[disks]"})
    config.emplace_back(line);
  // The block above ends with the [disks] header, so this line is the first disk.
  config.push_back("disk0 " + runs);
  write_lines(path + "/zelvar.config", config);

  d.print({"==================",
           "I'm now creating a runconfigs.config file for you with a default section.",
           "You can use this file to set variables for your tests based on the \"target\" (the "
           "combination",
           "of keys)."});
  // A sample target built from the keys: OSFAMILY and RELEASE give "OSFAMILY_val/RELEASE_val". The
  // user replaces it with real values; the comment line in the file shows the bare key names in
  // the same order.
  const std::string target = join(keys, "_val");
  write_lines(path + "/runconfigs.config",
              {"# The variables in the default category will be seen in all runs", "[default]",
               "ALLTESTS see this variable", "",
               "# Your variables here are grouped by targets [" + join(keys, "") + "]",
               "[" + target + "]", "ANOTHERVAR only defined if target is " + target});

  d.print(
      {"You now have the basic common files for your zelvar setup. Next run \"zelvar -gentest\"",
       "to create a test.", "",
       "Thanks for using Zelvar. You can edit your config files and create tests",
       "in the " + path + " directory"});
  // print ends its lines without flushing, so the closing text is pushed out here.
  std::cout.flush();
}

// All questions are asked before anything is created, so a dialogue that is declined or breaks off
// leaves the disk as it was.
void mk_zelvar_test(const std::string& testname) {
  Dialogue d;
  // The name becomes one directory below tests/, never a path elsewhere.
  if (!keys::is_path_part(testname))
    d.end("ERROR: test name must be a plain directory name: " + testname);

  std::optional<std::string> top;
  // Tried from the nearest directory outwards, and the first hit wins. The prefixes end in "/" so
  // that names can be appended: from tests/old inside an area, "../../" matches and the new test
  // goes to "../../tests/" plus its name.
  for (const char* up : {"./", "../", "../../", "../../../"}) {
    if (fs::exists(std::string(up) + "zelvar.config")) {
      top = up;
      break;
    }
  }
  if (!top)
    d.end(
        "ERROR: I could not find zelvar.config, please run -get-zelvar-test in the top dir of "
        "your zelvar area");
  // Relative to the current directory, which must stay the same until the files are written.
  const std::string testdir = *top + "tests/" + testname;

  // Only testconfig needs consent, as it is the one file that gets replaced; place keeps the
  // others.
  if (fs::exists(testdir + "/testconfig")) {
    d.print("WARNING: You already have a testconfig in " + testdir +
            ", do you want to clobber your files?");
    if (!d.confirm()) d.end("INFO: user abort of creation of test " + testname);
  }

  d.print({"We are going to generate a skeleton set of files for your test " + testname,
           " *** Note: do not worry too much about typos, you can edit the files created when you "
           "are done."});
  d.print({"", "", "==================",
           "Please describe this test. The description will be visible in various dialogs and "
           "reports"});
  const std::string description = d.require("Enter one line description for this test: ");

  d.print({"", "", "==================",
           "Does this test, " + testname + ", require any other test be run prior to launch?"});
  const std::string waitons =
      d.require("Enter space delimited list of tests which " + testname + " must wait for: ");

  d.print({"", "", "==================",
           "Do you wish to prioritize the running of this test over other tests? If so",
           "enter a number greater than zero here"});
  // Kept as text and copied to the priority line without being parsed; a blank answer leaves the
  // value empty. The waitons are treated likewise.
  const std::string priority = d.require("Enter a priority of 0 (default) or higher: ");

  d.print({"", "", "==================",
           "Now to enter the one or more steps that make up your test, note; you can add more "
           "later",
           "Hint; use .sh extension on the script names and we'll create placeholder scripts."});
  // The end of input ends a loop as an empty answer does; a step or item
  // whose second answer never came is left out.
  std::vector<std::pair<std::string, std::string>> steps;
  for (;;) {
    auto name = d.ask("Enter the name for this step (blank to stop): ");
    if (!name || name->empty()) break;
    auto script = d.ask("Enter the script or progam to run: ");
    if (!script) break;
    steps.emplace_back(*name, *script);
  }

  d.print({"", "", "==================",
           "Next we need to get the variables and values you wish to iterate this test over "
           "(blank for none)"});
  std::vector<std::string> items;
  for (;;) {
    auto var = d.ask("Enter the variable name: ");
    if (!var || var->empty()) break;
    auto values = d.ask("Enter the space separated list of values for " + *var + ": ");
    if (!values) break;
    // Variable and values share one line: OS with "linux mac" becomes "OS linux mac" under
    // [items].
    items.push_back(*var + " " + *values);
  }

  // The first change on disk. A test directory that already exists is accepted, which the
  // confirmed replacement above depends on.
  fs::create_directories(testdir);
  std::vector<std::string> config{"# Add additional steps here. Format is \"stepname script\"",
                                  "[ezsteps]"};
  // Steps are listed in the order typed, under the [ezsteps] header just added.
  for (const auto& [name, script] : steps) config.push_back(name + " " + script);
  for (const char* line : {"", "# Test requirements are specified here", "[requirements]"})
    config.emplace_back(line);
  config.push_back("waiton " + waitons);
  config.push_back("priority " + priority);
  for (const char* line :
       {"", "# Iteration for your tests are controlled by the items section", "[items]"})
    config.emplace_back(line);
  // Without items the [items] section stays empty.
  config.insert(config.end(), items.begin(), items.end());
  for (const char* line :
       {"", "# test_meta is a section for storing additional data on your test", "[test_meta]"})
    config.emplace_back(line);
  const std::string user = author_name();
  config.push_back("author " + user);
  config.push_back("owner  " + user);
  config.push_back("description " + description);
  config.push_back("tags tagone,tagtwo");
  config.push_back("reviewed never");
  write_lines(testdir + "/testconfig", config);

  // Files go only into the test directory, under plain names, and a file
  // already there (a user's real script, say) is kept. A name given twice is
  // written once.
  std::set<std::string> seen;
  auto place = [&](const std::string& name, const std::string& text, bool add_read) {
    // insert both tests and records the name. For two steps that share run.sh the second call
    // returns here; otherwise it would find the file just made and announce it as an existing one
    // being kept.
    if (!keys::is_path_part(name) || !seen.insert(name).second) return;
    const std::string file = testdir + "/" + name;
    if (!write_new_file(file, text, add_read)) d.print("INFO: keeping existing file " + file);
  };
  for (const auto& [name, script] : steps) {
    // The bare step name is tested too, because place sees it only with the suffix on, and the
    // suffix could make a refused name look plain.
    if (keys::is_path_part(name)) place(name + ".rulesift", example_rulesift, false);
    // A script that is not a plain name, such as a path to a program, gets no placeholder but
    // still stands in testconfig.
    place(script, example_script, true);
  }
  std::cout.flush();
}

}  // namespace genexample
