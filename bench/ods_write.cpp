// The spreadsheet writer on [cells] cells (default 100,000): a "Runs"-like
// sheet of 22 mixed text and number columns plus test-data sheets. Prints
// the time of ods::list_to_ods (goal: under 1 s) and the peak resident
// memory, beside libzip alone writing the same member bytes with the same
// compression choices; then the time of the spreadsheet extract over 10 runs
// of 1,000 tests with 5 data rows each.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/zelvar.hpp"
#include "db/files.hpp"
#include "db/runlist.hpp"
#include "db/runs.hpp"
#include "export/extract.hpp"
#include "export/ods.hpp"

namespace fs = std::filesystem;
using zv::Value;
using zv::ValueList;
using Cell = zv::sqlite::Cell;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// On Linux the value is in kilobytes. It is a high-water mark that never falls, so a later reading
// shows growth only beyond the earlier peak.
long peak_rss_kb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The result is a list of sheets, each a list of its name followed by its rows. About 70% of the
// cells go to the first sheet and the rest to 20 data sheets. For 100000 cells that is 3181 rows
// of 22 (69982 cells), then 20 sheets of 136 rows of 11 (29920 cells), so 99902 in all; the
// divisions round down.
Value make_data(long cells) {
  const long runs_cells = cells * 7 / 10;
  const long rows = std::max(1L, runs_cells / 22);
  ValueList runs{Value("Runs")};
  for (long r = 0; r < rows; ++r) {
    ValueList row;
    for (int c = 0; c < 22; ++c) {
      // Columns repeat as integer, text, fraction. The text contains an ampersand, so the writer
      // also has to escape it for XML.
      if (c % 3 == 0)
        row.emplace_back(static_cast<long long>(r * 22 + c));
      else if (c % 3 == 1)
        row.emplace_back(fmt::format("text {} of row {} & more", c, r));
      else
        row.emplace_back(r * 0.125 + c);
    }
    runs.push_back(Value::list(std::move(row)));
  }
  ValueList sheets{Value::list(std::move(runs))};
  const long data_rows = std::max(1L, (cells - rows * 22) / 11);
  for (int s = 0; s < 20; ++s) {
    ValueList sheet{Value(fmt::format("test{}", s))};
    // Fewer than 20 data rows in total round down to none per sheet, leaving sheets that hold only
    // their name.
    for (long r = 0; r < data_rows / 20; ++r) {
      ValueList row{Value(1 + r % 10),
                    Value(fmt::format("test{}", s)),
                    Value("item"),
                    Value("cat"),
                    Value(fmt::format("var{}", r)),
                    Value(r * 0.5),
                    Value(1.0),
                    Value(0.1),
                    Value("ms"),
                    Value("pass"),
                    Value("")};
      sheet.push_back(Value::list(std::move(row)));
    }
    sheets.push_back(Value::list(std::move(sheet)));
  }
  return Value::list(std::move(sheets));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// libzip alone: the same members from memory, mimetype stored, the others
// deflated, the directories as entries.
double libzip_alone(const fs::path& tree, const fs::path& out) {
  struct member {
    std::string name;
    std::string bytes;
    bool dir;
  };
  // The OpenDocument format wants mimetype as the first member and uncompressed. Its place at
  // index 0 is what selects storing in the loop below.
  std::vector<member> members{{"mimetype", slurp(tree / "mimetype"), false}};
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(tree)) paths.push_back(e.path());
  // Directory iteration has no fixed order. Sorting makes it repeatable and puts a directory ahead
  // of its contents.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const std::string rel = fs::relative(p, tree).string();
    // Leaves out mimetype, which is already in the list, and the finished .ods, which the writer
    // put into the same tree. Both tests match anywhere in the relative path.
    if (rel.find("mimetype") != std::string::npos || rel.find(".ods") != std::string::npos)
      continue;
    members.push_back({rel, fs::is_directory(p) ? "" : slurp(p), fs::is_directory(p)});
  }
  // All files are in memory by now, so the time covers only building, compressing and writing the
  // archive.
  const auto t0 = std::chrono::steady_clock::now();
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    if (m.dir) {
      zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The final 0 tells libzip not to free the buffer. It does not copy the bytes either, and
    // reads them only in zip_close, so members must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
    const zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                             i == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // Compression and writing happen in this call, so it has to come before the time is taken.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
  return ms_since(t0);
}

// Fills an area with 10 * 1000 * 5 = 50000 data rows, untimed, and then measures the extract
// alone.
void extract_bench(const fs::path& dir) {
  zelvar::area area;
  area.path = (dir / "area").string();
  area.configdat = std::make_shared<configf::ConfigTable>();
  area.configdat->set("setup", "linktree", (dir / "area" / "lt").string());
  area.configdat->set("setup", "sychronous", "0");
  area.configdat->set("fields", "SYSTEM", "TEXT");
  area.configdat->set("fields", "RELEASE", "TEXT");
  auto h = db::make_dbstruct(std::nullopt, true);
  db::open_main(*h, area);
  constexpr int nruns = 10, ntests = 1000, nrows = 5;
  {
    auto m = db::get_db(*h, area, 0);
    // One transaction for all the inserts; otherwise SQLite would commit each of them separately.
    zv::sqlite::Transaction tx(*m.db);
    for (int t = 0; t < ntests; ++t)
      m.db->run("INSERT INTO test_meta (testname,description) VALUES (?,'bench');",
                {Cell(fmt::format("test{}", t))});
    tx.commit();
  }
  for (int r = 1; r <= nruns; ++r) {
    auto id = db::register_run(*h, area, {{"SYSTEM", "x86"}, {"RELEASE", "1"}},
                               fmt::format("run{}", r), "new", "n/a", "bench");
    if (!id) throw std::runtime_error("registration failed");
    // The returned run id selects the database that receives this run's tests, so registration has
    // to come first.
    auto d = db::get_run_db(*h, area, static_cast<int>(*id));
    zv::sqlite::Transaction tx(*d.db);
    for (int t = 0; t < ntests; ++t) {
      // Keeps test ids distinct across runs: run 3 with t = 7 gives 300007. This holds while
      // ntests stays below 100000.
      const std::int64_t tid = *id * 100000 + t;
      d.db->run("INSERT INTO tests (id,run_id,testname,item_path) VALUES (?,?,?,'');",
                {Cell(tid), Cell(*id), Cell(fmt::format("test{}", t))});
      for (int k = 0; k < nrows; ++k)
        d.db->run("INSERT INTO test_data (test_id,category,variable,value) VALUES (?,'c',?,?);",
                  {Cell(tid), Cell(fmt::format("v{}", k)), Cell(k * 1.5)});
    }
    tx.commit();
  }
  ::setenv("TMPDIR", dir.c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  // The patterns use the SQL wildcard, so that all ten registered runs are selected.
  const bool ok = db::extract_ods_file(*h, area, (dir / "extract.ods").string(),
                                       {{"SYSTEM", "%"}, {"RELEASE", "%"}}, "run%", std::nullopt);
  const double ms = ms_since(t0);
  if (!ok) throw std::runtime_error("extract failed");
  fmt::print("db::extract_ods_file, {} runs x {} tests x {} data rows: {:.0f} ms ({} bytes)\n",
             nruns, ntests, nrows, ms, fs::file_size(dir / "extract.ods"));
  db::close_all(*h, area);
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number gives 0, and make_data then still produces one row in the
  // first sheet.
  const long cells = argc > 1 ? std::atol(argv[1]) : 100000;
  char tmpl[] = "/tmp/zv-bench-ods-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir(tmpl);
  int rc = 0;
  try {
    const Value data = make_data(cells);
    // Read after the data is built, so the input's own memory is already part of the first figure.
    const long rss_before = peak_rss_kb();
    fs::create_directories(dir / "pkg");
    const auto t0 = std::chrono::steady_clock::now();
    const auto res = ods::list_to_ods((dir / "pkg").string(), "out.ods", data);
    const double ms = ms_since(t0);
    if (!res || *res != 0) throw std::runtime_error("the writer failed");
    const long rss_after = peak_rss_kb();
    // Must follow the writer, because it packs the files the writer left in pkg. The baseline
    // archive lies outside pkg and so cannot become one of its own members.
    const double base = libzip_alone(dir / "pkg", dir / "baseline.zip");
    fmt::print("ods::list_to_ods, {} cells: {:.0f} ms (goal < 1000 ms), {} bytes\n", cells, ms,
               fs::file_size(dir / "pkg" / "out.ods"));
    fmt::print("libzip alone, the same members: {:.0f} ms, {} bytes\n", base,
               fs::file_size(dir / "baseline.zip"));
    fmt::print("ratio writer / libzip alone: {:.2f}\n", ms / base);
    // The divisions are on integers and round down, so a content.xml below 1 MB is shown as 0 MB.
    fmt::print("peak resident memory: {} MB before the call, {} MB after (content.xml {} MB)\n",
               rss_before / 1024, rss_after / 1024,
               fs::file_size(dir / "pkg" / "content.xml") / (1024 * 1024));
    extract_bench(dir);
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    rc = 1;
  }
  // Reached after a failure too, since the handler above only sets the exit code.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
