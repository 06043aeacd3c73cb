/*
 * Saves the run directories of a run's tests into a bup repository and records for the saved tests
 * which block holds them. run_bup gets its destination from allocate_new_archive_block, which
 * picks one of the disks of get_archive_disks and registers the disk and a directory on it. The
 * tests are then gathered by the root under which their directories really lie, and each such
 * group is indexed and saved on its own into the one repository. A test gets its block id only
 * after its group's save has succeeded.
 */
#include "launch/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/configf.hpp"
#include "common/debug.hpp"
#include "common/process.hpp"
#include "common/state.hpp"
#include "common/time_text.hpp"
#include "db/files.hpp"
#include "launch/archive_paths.hpp"
#include "launch/orchestration.hpp"
#include "platform/clock.hpp"
#include "platform/codec.hpp"
#include "remote/rmt_db.hpp"

namespace archive {

namespace {

std::optional<std::int64_t> integer_of(const zv::Value& v) {
  if (v.is_integer()) return v.as_integer();
  return std::nullopt;
}

// [archive] minspace as a whole number of 1 KB blocks.
std::int64_t archive_minspace(const zelvar::area& area) {
  const std::string text =
      configf::lookup(area.configdat.get(), "archive", "minspace").value_or("1000");
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must take up the whole text: "2500.9" gives 2500 after the cast, while "2500 KB"
  // stops at the blank and falls back to 1000.
  if (ec != std::errc() || end != text.data() + text.size()) {
    debug::print(0, "WARNING: [archive] minspace \"", text, "\" is not a number, using 1000");
    return 1000;
  }
  return static_cast<std::int64_t>(value);
}

// The tests whose physical directories share one root. Both vectors are filled together at the
// front, so paths[i] is the directory of tests[i].
struct Group {
  std::vector<std::string> paths;  // newest first
  std::vector<db::test> tests;
};

}  // namespace

common::DiskList get_archive_disks(const zelvar::area& area) {
  common::DiskList disks;
  if (!area.configdat) return disks;
  auto section = area.configdat->section("archive-disks");
  if (!section) return disks;
  for (const auto& [name, value] : *section) disks.push_back({name, value.resolve()});
  return disks;
}

// Returns nothing when no disk qualifies for dneeded or when the registration does not answer with
// an integer id.
std::optional<Block> allocate_new_archive_block(const std::string& run_area_home,
                                                const std::string& testsuite_name,
                                                std::int64_t dneeded, const zelvar::area& area) {
  const common::DiskList disks = get_archive_disks(area);
  const auto best = common::get_disk_with_most_free_space(disks, dneeded);
  if (!best || !best->path) return std::nullopt;
  const std::string& disk_path = *best->path;
  // The run area's path goes into the key, so two areas with the same testsuite name get different
  // directories on a shared disk.
  const std::string key = zv::codec::md5_hex(run_area_home).substr(0, 5);
  const auto measured = common::get_df(disk_path);
  // A failed measurement does not stop the archiving: the disk is registered with false in place
  // of its free space.
  const zv::Value df = measured ? zv::Value(*measured) : zv::Value(false);
  const zv::Value disk_id = rmt::archive_register_disk(best->name, disk_path, df, area);
  const double now = zv::clock::now();
  // For year 2024, quarter 2, testsuite "ext" and key "1a2b3" this gives "2024_q2/ext_1a2b3".
  // Later calls in the same quarter that pick the same disk come to the same path, and so add to
  // the same repository.
  const std::string block_name = common::format_local_time(now, "%Y") + "_q" +
                                 std::to_string(common::seconds_to_quarter(now)) + "/" +
                                 testsuite_name + "_" + key;
  const std::string block_path = disk_path + "/" + block_name;
  const auto block_id = integer_of(rmt::archive_register_block_name(disk_id, block_path, area));
  if (!block_id) return std::nullopt;
  return Block{*block_id, block_path};
}

// Groups fail separately: when a bup step fails, that group's tests get no block id and keep their
// directories, and the next group is tried.
void run_bup(const std::string& archive_command, int run_id, const std::string& run_name,
             const std::vector<db::test>& tests, const zelvar::area& area) {
  const configf::ConfigTable* configdat = area.configdat.get();
  const std::int64_t minspace = archive_minspace(area);
  const std::string testsuite = common::get_testsuite_name(area);
  const auto block = allocate_new_archive_block(area.path, testsuite, minspace, area);
  const std::string bup = configf::lookup(configdat, "archive", "bup").value_or("bup");
  const std::string compress = configf::lookup(configdat, "archive", "compress").value_or("9");
  const std::string linktree = detail::linktree_of(area);

  if (!block) {
    std::string paths;
    for (const auto& disk : get_archive_disks(area)) {
      if (!paths.empty()) paths += "\n         ";
      paths += disk.path.value_or("");
    }
    debug::print(0, "FATAL: No archive disks found. Please add disks with at least ", minspace,
                 " MB space to the [archive-disks] section of zelvar.config");
    debug::print(0, "       use [archive] minspace to specify minimum available space");
    debug::fatal("   disks: ", paths);
  }
  debug::print_info(0, "Using path ", block->path, " for archiving");

  // Keyed by the work-area root; an ordered map so groups go in a stable order.
  std::map<std::string, Group> groups;
  for (const db::test& t : tests) {
    if (detail::is_toplevel_with_items(t, area)) continue;
    const auto partial = detail::partial_path(t, run_name, area);
    if (!partial) continue;
    const std::string test_path = linktree + "/" + *partial;
    struct stat st;
    // stat follows links, so a test whose directory is gone or whose link dangles is passed over
    // without a message.
    if (::stat(test_path.c_str(), &st) != 0) continue;
    const std::string physical = detail::resolve_links(test_path);
    const std::size_t index = physical.find(*partial);
    const std::string full_name = db::test_make_full_name(t.testname, t.item_path);
    if (index == std::string::npos) {
      debug::print(0, "ERROR: cannot find ", *partial, " in ", physical, ", ", full_name,
                   " not archived");
      continue;
    }
    // With partial path "k1/r1/t1" and physical path "/disk1/runs/k1/r1/t1" the index is 12 and
    // the base "/disk1/runs/", the part that --strip-path later takes off the saved names.
    const std::string base = physical.substr(0, index);
    debug::print(0, "From test-dat=", t.to_value(), " derived the following:\n",
                 "test-partial-path  = ", *partial, "\n", "test-path          = ", test_path, "\n",
                 "test-physical-path = ", physical, "\n", "partial-path-index = ", index, "\n",
                 "test-base          = ", base);
    Group& g = groups[base];
    g.paths.insert(g.paths.begin(), physical);
    g.tests.insert(g.tests.begin(), t);
  }

  // Testsuite "ext" and run 12 give "ext-12". The name is the same for all groups of the run, so
  // their saves follow one another on one bup branch.
  const std::string save_name = testsuite + "-" + std::to_string(run_id);
  for (const auto& [base, group] : groups) {
    debug::print(0, "Processing disk-group ", base);
    std::error_code ec;
    std::filesystem::create_directories(block->path, ec);  // a failure shows in bup's init
    auto step = [&](const std::string& name, std::vector<std::string> args) {
      const std::string log = detail::archive_log(block->path);
      const int code = detail::run_bup_step(bup, args, log);
      if (code == 0) return true;
      debug::print(0, "ERROR: bup ", name, " failed with exit code ", code, " for disk-group ",
                   base, ", its tests are not archived; see ", log);
      return false;
    };
    // A bup repository has git's layout, so a HEAD file means that an earlier group or run has
    // initialized it already.
    if (::access((block->path + "/HEAD").c_str(), F_OK) != 0) {
      debug::print_info(0, "Init bup in ", block->path);
      if (!step("init", {"-d", block->path, "init"})) continue;
    }
    debug::print_info(0, "Indexing data to be archived");
    std::vector<std::string> index_args{"-d", block->path, "index"};
    index_args.insert(index_args.end(), group.paths.begin(), group.paths.end());
    // The index has to come first: bup save takes from it what there is to store.
    if (!step("index", index_args)) continue;
    debug::print_info(0, "Archiving data with bup");
    std::vector<std::string> save_args{
        "-d", block->path, "save", "-" + compress, "-n", save_name, "--strip-path=" + base};
    save_args.insert(save_args.end(), group.paths.begin(), group.paths.end());
    if (!step("save", save_args)) continue;
    for (const db::test& t : group.tests) {
      // The block id is set before the directory is removed, so a removed test already points to
      // its saved copy. Commands other than "save-remove" leave the directory in place.
      rmt::test_set_archive_block_id(static_cast<int>(t.run_id), static_cast<int>(t.id), block->id,
                                     area);
      if (archive_command == "save-remove")
        launch::orchestration::remove_test_directory(t, "archive-remove", area);
    }
  }
}

}  // namespace archive
