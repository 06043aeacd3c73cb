// Times the configuration reader on a large main configuration (several
// thousand lines spread over included files, with inline forms and
// continuation lines) and on a thousand small test configurations.
#include <fmt/core.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "platform/fatal.hpp"

namespace fs = std::filesystem;

namespace {

// Creates the parent directories first, because an ofstream does not make them. The stream is a
// temporary, so it is flushed and closed at the end of the statement and the file can be read back
// at once.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A main file of `sections` sections that includes `includes` files of the
// same shape; about `keys` keys per section.
void make_large(const fs::path& dir, int sections, int keys, int includes) {
  // Builds the text of one file. The tag goes into the section names, so sections of the main file
  // and of the included files never share a name, and the get form under key1 refers to key0 of
  // its own section.
  auto body = [&](const std::string& tag) {
    std::string s;
    for (int sec = 0; sec < sections; ++sec) {
      s += fmt::format("[{}-section-{}]\n", tag, sec);
      s += "# settings of this section\n";
      for (int k = 0; k < keys; ++k) {
        // Tested before the switch, so the scheme form appears once per section while keys 15, 25
        // and so on take the default case. The doubled braces are fmt escapes: key 5 becomes "key5
        // #{scheme (number->string (* 5 2))}".
        if (k == 5) {
          s += fmt::format("key{} #{{scheme (number->string (* {} 2))}}\n", k, k);
          continue;
        }
        switch (k % 10) {
          case 0:
            s += fmt::format("key{} #{{getenv HOME}}/path/{}\n", k, k);
            break;
          case 1:
            s += fmt::format("key{} #{{get {}-section-{} key0}}/sub\n", k, tag, sec);
            break;
          case 2:
            // One key over three physical lines; the backslash case below takes two. This is why
            // the line count exceeds the key count.
            s += fmt::format("key{} first part\n   continued {}\n   and more\n", k, k);
            break;
          case 3:
            s += fmt::format("key{} joined \\\n  by backslash {}\n", k, k);
            break;
          case 4:
            s += fmt::format("key{}\n", k);
            break;
          default:
            s += fmt::format("key{} value number {} with some text after it\n", k, k);
        }
      }
      s += "\n";
    }
    return s;
  };
  std::string main = body("main");
  for (int i = 0; i < includes; ++i) {
    std::string name = fmt::format("inc/part{}.config", i);
    write_file(dir / name, body(fmt::format("inc{}", i)));
    // The include line repeats the relative name the part was written under, so both must come
    // from the same string.
    main += fmt::format("[include {}]\n", name);
  }
  write_file(dir / "zelvar.config", main);
}

// Counts physical lines, with blanks, comments and continuations. For 10 sections of 60 keys a
// section has 81 lines (60 keys, 18 extra continuation lines, header, comment, blank), so six
// files give 4860, plus 5 include lines: 4865.
std::size_t count_lines(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) ++n;
  }
  return n;
}

void make_testconfigs(const fs::path& dir, int count) {
  for (int i = 0; i < count; ++i) {
    // The conditional keeps the index of the awaited test from going negative at i = 0. Test 8,
    // for example, waits on test7 and has priority 1.
    write_file(dir / fmt::format("tests/test{}/testconfig", i),
               fmt::format("[ezsteps]\n"
                           "step1 run-step-one.sh\n"
                           "step2 run-step-two.sh #{{getenv USER}}\n"
                           "[requirements]\n"
                           "waiton test{}\n"
                           "priority {}\n"
                           "[items]\n"
                           "ITEM [system echo a b c]\n"
                           "[test_meta]\n"
                           "author somebody\n"
                           "description a test that does\n"
                           "   several things\n"
                           "   over several lines\n"
                           "tags basic,quick\n",
                           i > 0 ? i - 1 : 0, i % 7));
  }
}

template <class F>
double seconds(F&& f) {
  // Calls f once on this thread and discards what it returns; callers pass results out through
  // captured references. The steady clock is not moved by changes of the system time.
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// With an argument "large" or "small" only that part runs.
int run(int argc, char** argv) {
  // Any word other than "large" or "small" runs both parts, since each part merely checks that the
  // other was not asked for.
  std::string only = argc > 1 ? argv[1] : "";
  debug::set_verbosity(0);
  std::string tmpl = (fs::temp_directory_path() / "zv-bench-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs the string's writable buffer, and tmpl holds
  // the real directory name afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;

  if (only != "small") {
    // Five included files plus the main one are the "6 files" of the printed line; change the two
    // together.
    make_large(dir / "area", 10, 60, 5);
    std::size_t lines = count_lines(dir / "area");
    const int rounds = 20;
    std::size_t keys = 0;
    double large = seconds([&] {
      for (int r = 0; r < rounds; ++r) {
        auto t = configf::read_config((dir / "area/zelvar.config").string(), nullptr,
                                      configf::AllowSystem::yes);
        // Reset in each round, so the figure is the key count of one read and not of all 20. The
        // walk over the sections is inside the timed region and belongs to the time per read.
        keys = 0;
        for (const auto& s : t->section_names()) keys += t->section(s)->size();
      }
    });
    fmt::print("large configuration: {} lines in 6 files, {} keys: {:.3f} ms per read\n", lines,
               keys, large / rounds * 1e3);
  }

  if (only != "large") {
    const int tests = 1000;
    make_testconfigs(dir, tests);
    // Building each path is part of the measured time, here and in the raw loop below, so the two
    // figures carry the same overhead.
    double small = seconds([&] {
      for (int i = 0; i < tests; ++i)
        configf::read_config((dir / fmt::format("tests/test{}/testconfig", i)).string(), nullptr,
                             configf::AllowSystem::return_procs);
    });
    fmt::print("test configurations: {} files: {:.1f} us per file ({:.1f} ms in all)\n", tests,
               small / tests * 1e6, small * 1e3);
    // The same files read whole without parsing, for comparison.
    std::size_t bytes = 0;
    double raw = seconds([&] {
      for (int i = 0; i < tests; ++i) {
        std::ifstream in(dir / fmt::format("tests/test{}/testconfig", i));
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += all.size();
      }
    });
    fmt::print("the same files read without parsing: {:.1f} us per file\n", raw / tests * 1e6);
  }

  fs::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  return zv::run_main([&] { return run(argc, argv); });
}
