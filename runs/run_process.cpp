/*
 * Keeps one small file per run process in the run's directory and reads the files of other
 * processes to tell live runs from dead ones. The file name, built from host and process id in
 * record_file, ties the parts together: the writer, the remover, both scans and the match against
 * queued tasks rely on it. A file's first line holds the process record, which process::gone
 * judges. mark_dead_run_tasks also changes the task queue, while another_run_process only reads.
 */
#include "runs/run_process.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "common/debug.hpp"
#include "common/process.hpp"
#include "remote/rmt_db.hpp"
#include "runs/run_tests.hpp"
#include "stores/identity.hpp"
#include "stores/tasks_queue.hpp"

namespace fs = std::filesystem;

namespace runs {

namespace {

// Both scans know a record by this prefix and pass over whatever else lies in the run's directory.
constexpr const char* prefix = ".zelvar.run.";

std::string run_dir(const std::string& target, const std::string& runname,
                    const zelvar::area& area) {
  return area.linktree + "/" + target + "/" + runname;
}

// The part of a file name that a host name puts there: nothing that leaves
// the directory or hides a blank.
std::string name_part(const std::string& host) {
  std::string out;
  for (char c : host) {
    // Dots are replaced as well: "n1.lab" becomes "n1_lab".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

// Host "n1.lab" and process 4312 give ".zelvar.run.n1_lab.4312" in the directory.
std::string record_file(const std::string& dir, const std::string& host, long long pid) {
  return dir + "/" + prefix + name_part(host) + "." + std::to_string(pid);
}

std::string own_file(const std::string& dir) {
  return record_file(dir, stores::host_name(), ::getpid());
}

// The host and process id that end a run-tests task's params.
std::optional<std::pair<std::string, long long>> params_process(const std::string& params) {
  std::istringstream in(params);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // Params that end in "n1 4312" give the pair n1 and 4312; a single word cannot hold both.
  if (words.size() < 2) return std::nullopt;
  try {
    std::size_t used = 0;
    // stoll stops at the first character that is no digit, so "43x" gives used = 2 against a
    // length of 3 and is refused. Text without a number, or one too large, throws and gives
    // nothing as well.
    const long long pid = std::stoll(words.back(), &used);
    if (used != words.back().size() || pid <= 0) return std::nullopt;
    return std::make_pair(words[words.size() - 2], pid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void note_run_process(const std::string& target, const std::string& runname,
                      const zelvar::area& area) {
  const std::string dir = run_dir(target, runname, area);
  std::error_code ec;
  // Made now, not by the first launch: a second run of the same name sees
  // this one from its start.
  fs::create_directories(dir, ec);
  // The directory itself is tested rather than ec; without it no record is written.
  if (!fs::is_directory(dir, ec)) return;
  const std::string file = own_file(dir);
  // The text is written under a temporary name and renamed, so that a scan does not read a
  // half-written record. Both scans skip names that end in ".tmp".
  const std::string tmp = file + ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << process::record_text(process::this_process()) << "\n";
    if (!out) {
      debug::print_info(1, "cannot write the run's process record ", file);
      fs::remove(tmp, ec);
      return;
    }
  }
  // Replaces a file left under the same name by an earlier process with this id.
  fs::rename(tmp, file, ec);
}

void forget_run_process(const std::string& target, const std::string& runname,
                        const zelvar::area& area) {
  std::error_code ec;
  // A file that is already missing is no error here.
  fs::remove(own_file(run_dir(target, runname, area)), ec);
}

std::optional<process::Record> another_run_process(const std::string& target,
                                                   const std::string& runname,
                                                   const zelvar::area& area) {
  const std::string dir = run_dir(target, runname, area);
  const std::string own = own_file(dir);
  std::error_code ec;
  // A missing directory sets ec at once, so the loop body does not run and the answer is nothing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Comparing path strings finds the own file because both begin with the same dir text.
    if (name.rfind(prefix, 0) != 0 || name.ends_with(".tmp") || it->path().string() == own)
      continue;
    std::ifstream in(it->path());
    std::string line;
    std::getline(in, line);
    const auto rec = process::parse_record(line);
    if (rec && !process::gone(*rec)) return rec;
  }
  return std::nullopt;
}

void mark_dead_run_tasks(const std::string& target, const std::string& runname,
                         const zelvar::area& area) {
  const std::string dir = run_dir(target, runname, area);
  std::error_code ec;
  // Collected first, so the scan is over before files are removed, and the queue is asked once,
  // and only if some process is gone.
  std::vector<std::pair<std::string, process::Record>> gone;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.ends_with(".tmp")) continue;
    std::ifstream in(it->path());
    std::string line;
    std::getline(in, line);
    const auto rec = process::parse_record(line);
    if (!rec || !process::gone(*rec)) continue;
    gone.emplace_back(it->path().string(), *rec);
  }
  if (gone.empty()) return;
  const zv::Value rows =
      rmt::tasks_find_task_queue_records(zv::Value(target), zv::Value(runname), zv::Value("%"),
                                         zv::Value("%"), zv::Value("run-tests"), area);
  for (const auto& [file, rec] : gone) {
    if (rows.is_proper_list())
      for (const auto& row : rows.items()) {
        const auto q = tasks::queue_record::from_value(row);
        if (q.state != "running" && q.state != "new") continue;
        // The task's host goes through record_file too, so "n1.lab" in the params matches a file
        // named with "n1_lab". Process id and file name must both fit, since two hosts can use the
        // same id.
        const auto p = params_process(q.params);
        // The record is of this host's process under that id, and the
        // file's name says which task's host it was written for.
        if (!p || p->second != rec.pid || record_file(dir, p->first, rec.pid) != file) continue;
        debug::print_info(0, "The run-tests task ", q.id, " of process ", rec.pid, " on ", p->first,
                          " ended without its end: marked killed");
        // The params text serves as a pattern here; escaping keeps a "%" or "_" in it from
        // matching other tasks.
        rmt::tasks_set_state_given_param_key(zv::Value(like_escape(q.params)), zv::Value("killed"),
                                             area);
      }
    // The record goes last, so an interruption before this point leaves it for the next scan.
    fs::remove(file, ec);
  }
}

}  // namespace runs
