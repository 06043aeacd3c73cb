/*
 * Checks the file catalogue against real SQLite files in temporary directories, comparing returned
 * ids, raw table rows and the in-memory maps. A path is kept as a chain of rows, one name each,
 * whose parent_id leads up to 0: after /a/b and /a/b/c the table reads (1,a,0)(2,b,1)(3,c,2).
 * Registration opens the connection on first use, while the walking tests reopen the handle
 * beforehand. The literal ids hold because each Catalogue starts with an empty database whose ids
 * count up from 1.
 */
#include "stores/filedb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/support.hpp"

namespace fs = std::filesystem;
using zv::sqlite::to_text;

namespace {

// A fresh catalogue per test. rows() dereferences f.db, which is still null after open_db on a
// missing file, so register or reopen before calling it.
struct Catalogue {
  // Member order matters: file is built from tmp and f from file, and destruction runs backwards,
  // so the handle goes before its directory.
  zvtest::TempDir tmp;
  std::string file = tmp / "cat.db";
  filedb::fdb f = filedb::open_db(file);
  std::string rows() {
    std::string out;
    for (const auto& r : f.db->query("SELECT id,path,parent_id FROM paths ORDER BY id;"))
      out += "(" + to_text(r[0]) + "," + to_text(r[1]) + "," + to_text(r[2]) + ")";
    return out;
  }
};

}  // namespace

TEST(FileCatalogue, RegistersComponentChainsAndRebuildsPaths) {
  Catalogue c;
  EXPECT_FALSE(c.f.db);
  EXPECT_EQ(filedb::register_path(c.f, "/a/b"), 2);
  EXPECT_EQ(c.rows(), "(1,a,0)(2,b,1)");
  EXPECT_EQ(filedb::register_path(c.f, "/a/b/c"), 3);
  EXPECT_EQ(c.rows(), "(1,a,0)(2,b,1)(3,c,2)");
  EXPECT_EQ(filedb::get_path(c.f, 3), "/a/b/c");
  // A missing leading slash, a doubled one and a trailing one all lead to the existing chain, so
  // id 2 comes back and no row is added.
  for (const char* same : {"a/b", "/a//b/"}) EXPECT_EQ(filedb::register_path(c.f, same), 2);
  EXPECT_EQ(c.rows(), "(1,a,0)(2,b,1)(3,c,2)");
  // Four distinct spellings were registered by now (/a/b, /a/b/c, a/b and /a//b/), although the
  // table has three rows.
  EXPECT_EQ(c.f.path_to_id.size(), 4u);
  for (const char* none : {"", "/", "//"})
    EXPECT_THROW(filedb::register_path(c.f, none), std::invalid_argument) << none;
  EXPECT_EQ(filedb::get_path_record(c.f, 3), (filedb::path_record{"c", 2}));
  EXPECT_EQ(filedb::get_children(c.f, 1), (std::vector<filedb::child_row>{{2, "b", 1}}));
}

TEST(FileCatalogue, SaveStatGivesEveryInsertedComponentTheFullPathsStatus) {
  Catalogue c;
  zvtest::write_file(c.tmp / "x/y/z", "12345");
  const std::string z = c.tmp / "x/y/z";
  struct stat st {};
  ASSERT_EQ(::lstat(z.c_str(), &st), 0);
  // With true, the status of z itself is also stored for the directories above it, so each row of
  // this chain shows size 5, the length of "12345".
  filedb::register_path(c.f, z, true);
  filedb::register_path(c.f, "/plain/one");
  const std::string expect = std::to_string(st.st_mode) + "|" + std::to_string(st.st_uid) + "|" +
                             std::to_string(st.st_gid) + "|5|" + std::to_string(st.st_mtime);
  auto rows =
      c.f.db->query("SELECT path,mode||'|'||uid||'|'||gid||'|'||size||'|'||mtime FROM paths;");
  for (const auto& r : rows) {
    const std::string name = to_text(r[0]);
    // Components registered without a status hold -1 in all five columns; the others, the
    // temporary directory's own included, carry z's values.
    EXPECT_EQ(to_text(r[1]), name == "plain" || name == "one" ? "-1|-1|-1|-1|-1" : expect) << name;
  }
  EXPECT_THROW(filedb::register_path(c.f, c.tmp / "missing", true), std::system_error);
}

TEST(FileCatalogue, WalkRegistersEveryPathWithProgressLines) {
  Catalogue c;
  const fs::path base = c.tmp.path / "tree";
  // 249 files and the directory itself make 250 paths, hence progress lines at 0, 100 and 200 and
  // a closing one at 250.
  for (int i = 0; i < 249; ++i) zvtest::write_file(base / ("f" + std::to_string(i)), "");
  filedb::reopen_db(c.f);
  testing::internal::CaptureStdout();
  filedb::update(c.f, base.string());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "processed 0 files...\n          0 files\n          100 files\n          200 files\n"
            "          250 files\n");
  // False because the walk has already recorded this base; the count of 1 below confirms that
  // neither this call nor the second walk adds another.
  EXPECT_FALSE(filedb::add_base(*c.f.db, base.string()));
  const std::string before = c.rows();
  testing::internal::CaptureStdout();
  filedb::update(c.f, base.string());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.rows(), before);
  EXPECT_EQ(to_text(c.f.db->query("SELECT count(*) FROM bases;")[0][0]), "1");
  // "tree" does not match zz%, yet it is returned.
  EXPECT_EQ(filedb::get_children_patt(c.f, filedb::register_path(c.f, c.tmp.str()), "zz%").size(),
            1u);  // tree, which has entries
}

TEST(FileCatalogue, ANameWithALineBreakIsOnePath) {
  Catalogue c;
  const fs::path base = c.tmp.path / "odd";
  zvtest::write_file(base / "two\nlines", "");
  zvtest::write_file(base / "-dash", "");
  filedb::reopen_db(c.f);
  testing::internal::CaptureStdout();
  filedb::update_recursively(c.f, base.string());
  std::string out = testing::internal::GetCapturedStdout();
  // Three paths: the directory, "-dash" and the name with the line break, which would raise the
  // count if it were split in two.
  EXPECT_NE(out.find("          3 files\n"), std::string::npos) << out;
  auto ids = filedb::find_all(c.f, "two%", [](std::int64_t) {});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(filedb::get_path(c.f, ids[0]), base.string() + "/two\nlines");

  // A directory whose name begins with "-" is no option to find.
  zvtest::write_file(c.tmp / "-d/inner", "");
  // The name has to be given relative to the working directory, since an absolute path would not
  // begin with "-".
  zvtest::ScopedCwd cwd(c.tmp.path);
  testing::internal::CaptureStdout();
  filedb::update_recursively(c.f, "-d");
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("          2 files\n"), std::string::npos) << out;
  EXPECT_EQ(filedb::find_all(c.f, "inner", [](std::int64_t) {}).size(), 1u);
}

TEST(FileCatalogue, FindAllSearchAndDropBase) {
  Catalogue c;
  filedb::register_path(c.f, "/r/apple");
  filedb::register_path(c.f, "/r/apricot");
  int calls = 0;
  EXPECT_TRUE(filedb::find_all(c.f, "zz%", [&](std::int64_t) { ++calls; }).empty());
  EXPECT_EQ(calls, 0);
  testing::internal::CaptureStdout();
  // The pattern is in capitals because LIKE ignores ASCII case. The paths are printed in the order
  // apple (2), apricot (3), while the returned list is the reverse, {3, 2}.
  auto ids = filedb::search(c.f, "AP%");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(out, "/r/apple\n/r/apricot\n");
  filedb::add_base(*c.f.db, "/r");
  testing::internal::CaptureStdout();
  filedb::drop_base(c.f, "/r");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sorry, I don't do anything yet\n");
  // The base keeps its id: dropping prints its message and leaves the row in place.
  EXPECT_EQ(filedb::get_base_id(*c.f.db, "/r"), 1);
}

TEST(FileCatalogue, BrokenChainsAndCyclesGiveFalseAndCacheNothing) {
  Catalogue c;
  filedb::register_path(c.f, "/a/b");
  c.f.db->run("INSERT INTO paths (id,path,parent_id) VALUES (10,'orphan',99);");
  // Rows 20 and 21 name each other as parent, so following parent_id would not end by itself; row
  // 10 breaks off at the absent 99.
  c.f.db->run("INSERT INTO paths (id,path,parent_id) VALUES (20,'x',21),(21,'y',20);");
  EXPECT_FALSE(filedb::get_path(c.f, 10));
  EXPECT_FALSE(filedb::get_path(c.f, 20));
  EXPECT_EQ(c.f.id_to_path.count(10) + c.f.id_to_path.count(20), 0u);
}

TEST(FileCatalogue, AnExistingFileGetsNoSchema) {
  zvtest::TempDir t;
  {
    // The inner scope closes this connection before the catalogue opens the same file.
    auto c = db::Connection::open(t / "old.db");
    c->exec("CREATE TABLE other (x);");
  }
  auto f = filedb::open_db(t / "old.db");
  filedb::reopen_db(f);
  EXPECT_EQ(to_text(f.db->query("SELECT group_concat(name) FROM sqlite_master;")[0][0]), "other");
  filedb::finalize_db(f);
  // Finalizing closes the connection but leaves f.db set, so it can still be asked.
  EXPECT_FALSE(f.db->is_open());
}

TEST(FileCatalogue, RealPathResolvesLinksWithoutAProgram) {
  zvtest::TempDir t;
  zvtest::write_file(t / "real/file", "");
  fs::create_symlink(t / "real", t / "link");
  filedb::set_real_path(std::nullopt);
  EXPECT_EQ(filedb::get_real_path(t / "link/file"), fs::canonical(t / "real/file").string());
  // A path that cannot be resolved comes back unchanged.
  EXPECT_EQ(filedb::get_real_path(t / "nowhere"), t / "nowhere");
  zvtest::write_file(t / "resolver", "#!/bin/sh\necho \"resolved:$1\"\n", true);
  filedb::set_real_path(t / "resolver");
  // The blank and the semicolon reach the script within one argument, so no shell has split or run
  // them.
  EXPECT_EQ(filedb::get_real_path("a b;c"), "resolved:a b;c");
  // The resolver setting outlives the test, so it is cleared before the script's directory
  // disappears.
  filedb::set_real_path(std::nullopt);
  EXPECT_EQ(filedb::get_current_time_string().size(), 24u);
}
