// The spreadsheet writer, checked by reading its files back with python3's
// zip and XML readers (and LibreOffice where installed).
#include "export/ods.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ods_support.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;
using zv::Value;
using zv::ValueList;

namespace {

// Turns short list texts or hand-built values into spreadsheets and checks the result with an
// independent reader. The data is a list of sheets, each a name followed by rows, and
// ods::list_to_ods writes the package files into a directory and packs them into the output. Tests
// compare the reader's fact lines, chosen by their first word, with expected ones, and look at the
// package files that stay in the directory. Others cover the outcomes of a call: 0 for success, 1
// for a failed write, no value for an unusable directory. Snapshots of directory listings show
// what a refused or failed call left behind.
Value data_of(const char* text) { return zv::read_value(text); }

// The quoted text must be given as the reader prints it, escapes included. Text cells have "-" as
// their value: cell_line("string", "-", "sym") is the line: cell string - "sym".
std::string cell_line(const std::string& type, const std::string& value, const std::string& text) {
  return "cell " + type + " " + value + " \"" + text + "\"";
}

// Full paths at every depth, for comparison before and after a call. It shows entries that were
// added or removed, not files whose contents changed.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

TEST(OdsWriter, ExampleArchiveHasTheMembersInOrderAndReadsBack) {
  zvtest::TempDir dir;
  // Two sheets: "Runs" with two rows, and "t1" with one. The "<" needs escaping in the XML, and
  // the boolean is expected as an empty text cell.
  const Value data = data_of(R"(((Runs ("Run Id" "Testname") (1 "a<b")) (t1 (2.5 #t))))");
  ASSERT_EQ(ods::list_to_ods(dir.str(), "out.ods", data), 0);
  const auto lines = odstest::read_ods(dir / "out.ods");

  // Each line has the name, the method and the unpacked size. The mimetype member comes first and
  // uncompressed, as the OpenDocument format wants, so a file's kind can be read at a fixed place;
  // its 46 bytes are the length of the media type. Sizes of the generated files are taken from the
  // copies left in the directory, so the archive must agree with them.
  const std::vector<std::string> members{
      "member mimetype stored 46",
      "member Configurations2/ stored 0",
      "member Configurations2/accelerator/ stored 0",
      "member Configurations2/accelerator/current.xml deflated 0",
      "member Configurations2/floater/ stored 0",
      "member Configurations2/images/ stored 0",
      "member Configurations2/images/Bitmaps/ stored 0",
      "member Configurations2/menubar/ stored 0",
      "member Configurations2/popupmenu/ stored 0",
      "member Configurations2/progressbar/ stored 0",
      "member Configurations2/statusbar/ stored 0",
      "member Configurations2/toolbar/ stored 0",
      "member Configurations2/toolpanel/ stored 0",
      "member META-INF/ stored 0",
      "member META-INF/manifest.xml deflated " +
          std::to_string(fs::file_size(dir.path / "META-INF/manifest.xml")),
      "member Thumbnails/ stored 0",
      "member Thumbnails/thumbnail.png deflated 1169",
      "member content.xml deflated " + std::to_string(fs::file_size(dir.path / "content.xml")),
      "member meta.xml deflated " + std::to_string(fs::file_size(dir.path / "meta.xml")),
      "member settings.xml deflated " + std::to_string(fs::file_size(dir.path / "settings.xml")),
      "member styles.xml deflated " + std::to_string(fs::file_size(dir.path / "styles.xml")),
  };
  EXPECT_EQ(odstest::facts(lines, {"member"}), members);
  // The name right after the 30-byte local header, the text after the name:
  // no extra field.
  EXPECT_EQ(odstest::facts(lines, {"mimetype-header"}),
            std::vector<std::string>{"mimetype-header 30 38"});
  EXPECT_EQ(zvtest::read_file(dir.path / "mimetype"),
            "application/vnd.oasis.opendocument.spreadsheet");

  // A manifest line gives a path and its media type, with "-" where the type is empty. The order
  // is the manifest's own and differs from that of the archive members.
  const std::vector<std::string> manifest{
      "manifest / application/vnd.oasis.opendocument.spreadsheet",
      "manifest Configurations2/statusbar/ -",
      "manifest Configurations2/accelerator/current.xml -",
      "manifest Configurations2/accelerator/ -",
      "manifest Configurations2/floater/ -",
      "manifest Configurations2/popupmenu/ -",
      "manifest Configurations2/progressbar/ -",
      "manifest Configurations2/toolpanel/ -",
      "manifest Configurations2/menubar/ -",
      "manifest Configurations2/toolbar/ -",
      "manifest Configurations2/images/Bitmaps/ -",
      "manifest Configurations2/images/ -",
      "manifest Configurations2/ application/vnd.sun.xml.ui.configuration",
      "manifest content.xml text/xml",
      "manifest styles.xml text/xml",
      "manifest meta.xml text/xml",
      "manifest Thumbnails/thumbnail.png image/png",
      "manifest Thumbnails/ -",
      "manifest settings.xml text/xml",
  };
  EXPECT_EQ(odstest::facts(lines, {"manifest"}), manifest);
  EXPECT_EQ(
      odstest::facts(lines, {"xml"}),
      (std::vector<std::string>{"xml Configurations2/accelerator/current.xml empty",
                                "xml META-INF/manifest.xml ok", "xml content.xml ok",
                                "xml meta.xml ok", "xml settings.xml ok", "xml styles.xml ok"}));

  const std::string content = zvtest::read_file(dir.path / "content.xml");
  // The search is held to position 0, so this asks that the content begin with the fixed header;
  // the check of the tail does the same for the footer.
  ASSERT_EQ(content.rfind(ods::content_header, 0), 0u);
  EXPECT_EQ(zvtest::split_lines(std::string(ods::content_header)).size(), 22u);
  EXPECT_EQ(content.substr(content.size() - ods::content_footer.size()), ods::content_footer);
  EXPECT_NE(content.find("<text:p>a&lt;b</text:p>"), std::string::npos);
  EXPECT_NE(content.find("<table:table table:name=\"Runs\" table:style-name=\"ta1\" "
                         "table:print=\"false\">\n"),
            std::string::npos);
  // Both sheets declare two columns, and the reader undoes the XML escape, so the cell reads "a<b"
  // again.
  EXPECT_EQ(odstest::tables(lines), (std::vector<std::string>{
                                        "table \"Runs\"",
                                        "column 2",
                                        "row",
                                        cell_line("string", "-", "Run Id"),
                                        cell_line("string", "-", "Testname"),
                                        "row",
                                        cell_line("float", "1", "1"),
                                        cell_line("string", "-", "a<b"),
                                        "table \"t1\"",
                                        "column 2",
                                        "row",
                                        cell_line("float", "2.5", "2.5"),
                                        cell_line("string", "-", ""),
                                    }));
  odstest::check_with_libreoffice(dir / "out.ods", dir / "lo-check");
}

TEST(OdsWriter, CellsRowsAndSheetsForEveryKindOfData) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Value data;
    std::vector<std::string> tables;
  };
  // Builds one sheet w with a single row of the numbers 0 to 19, ten times as wide as the two
  // columns declared.
  std::string twenty = "((w (";
  for (int i = 0; i < 20; ++i) twenty += std::to_string(i) + " ";
  twenty += ")))";
  // Each case pairs the data with the full list of lines expected back. Infinities and NaN become
  // text cells since they have no finite value to store, symbols are written by name, booleans and
  // nested lists give empty text, and the real 2.0 looks the same as an integer 2.
  const std::vector<Case> cases{
      {"empty data", Value::list(), {}},
      {"a sheet without rows", data_of("((s))"), {"table \"s\"", "column 2"}},
      {"a row without cells", data_of("((s ()))"), {"table \"s\"", "column 2", "row"}},
      {"a symbol, a boolean, a list",
       data_of("((s (sym #f (1 2))))"),
       {"table \"s\"", "column 2", "row", cell_line("string", "-", "sym"),
        cell_line("string", "-", ""), cell_line("string", "-", "")}},
      {"numbers",
       Value::list({Value::list({Value("n"), Value::list({Value(1), Value(2.0), Value(0.1),
                                                          Value(1e300), Value(-0.5)})})}),
       {"table \"n\"", "column 2", "row", cell_line("float", "1", "1"),
        cell_line("float", "2", "2"), cell_line("float", "0.1", "0.1"),
        cell_line("float", "1e+300", "1e+300"), cell_line("float", "-0.5", "-0.5")}},
      {"reals that are no finite number",
       Value::list({Value::list(
           {Value("x"), Value::list({Value(inf), Value(-inf), Value(std::nan(""))})})}),
       {"table \"x\"", "column 2", "row", cell_line("string", "-", "inf"),
        cell_line("string", "-", "-inf"), cell_line("string", "-", "nan")}},
      {"several markup characters",
       data_of(R"(((s ("<<a>> <b>"))))"),
       {"table \"s\"", "column 2", "row", cell_line("string", "-", "<<a>> <b>")}},
      {"two columns declared for a row of twenty",
       zv::read_value(twenty),
       {"table \"w\"", "column 2", "row"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zvtest::TempDir dir;
    ASSERT_EQ(ods::list_to_ods(dir.str(), dir / "x.ods", c.data), 0);
    auto got = odstest::tables(odstest::read_ods(dir / "x.ods"));
    // For the wide row only the table, column and row lines are compared and its twenty cell lines
    // are cut off. Should the reader give fewer than three lines, resize adds empty ones and the
    // comparison fails.
    if (std::string(c.what).rfind("two columns", 0) == 0) got.resize(3);
    EXPECT_EQ(got, c.tables);
    odstest::check_with_libreoffice(dir / "x.ods", dir / "lo-check");
    // Without sheets the content must be the header followed directly by the footer, with nothing
    // in between.
    if (c.data.is_null()) {
      EXPECT_EQ(zvtest::read_file(dir.path / "content.xml"),
                std::string(ods::content_header) + std::string(ods::content_footer));
    }
  }
  // The numbers read back as the same doubles.
  for (double d : {1.0, 2.0, 0.1, 1e300, -0.5, 1.0 / 3}) {
    // The number is cut out of the XML and parsed again, and it must equal the first double
    // exactly. A value such as 1.0 / 3 fails if too few digits are written.
    const std::string xml = ods::cell(Value(d));
    // The 14 is the length of the searched text, so at stands on the first character of the
    // number. The search includes the "=" and thus passes over office:value-type.
    const auto at = xml.find("office:value=\"") + 14;
    EXPECT_EQ(std::stod(xml.substr(at, xml.find('"', at) - at)), d) << xml;
  }
  EXPECT_EQ(ods::cell(Value(42)),
            "<table:table-cell office:value-type=\"float\" office:value=\"42\">\n"
            "<text:p>42</text:p>\n</table:table-cell>\n");
  // A row without cells still yields its opening and closing tags, so an empty row keeps its place
  // in the sheet.
  EXPECT_EQ(ods::row({}), "<table:table-row table:style-name=\"ro1\">\n</table:table-row>\n");
}

TEST(OdsWriter, TextsAndSheetNamesAreEscapedForXml) {
  zvtest::TempDir dir;
  // The sheet name goes into an XML attribute and the cells into element text, so quotes and
  // markup are tried in both. The control character 0x07 is not allowed in XML and is dropped, the
  // tab stays, the stray byte 0xff becomes the replacement character, and valid UTF-8 passes
  // through.
  const Value data = Value::list(
      {Value::list({Value("R&D \"q\" it's"),
                    Value::list({Value("a & b"), Value("<x> & \"y\""), Value("bell\x07here\ttab"),
                                 Value("bad \xff byte"), Value("caf\xc3\xa9")})})});
  ASSERT_EQ(ods::list_to_ods(dir.str(), "e.ods", data), 0);
  const auto lines = odstest::read_ods(dir / "e.ods");
  // The reader's xml lines follow the archive order, so index 2 is content.xml, after the
  // accelerator file and the manifest.
  EXPECT_EQ(odstest::facts(lines, {"xml"}).at(2), "xml content.xml ok");
  EXPECT_EQ(
      odstest::tables(lines),
      (std::vector<std::string>{
          "table \"R&D \\\"q\\\" it's\"", "column 2", "row", cell_line("string", "-", "a & b"),
          cell_line("string", "-", "<x> & \\\"y\\\""), cell_line("string", "-", "bellhere\\ttab"),
          cell_line("string", "-", "bad \\ufffd byte"), cell_line("string", "-", "caf\\u00e9")}));
  // Shows how many replacement characters malformed UTF-8 gives. An encoded surrogate counts as
  // one, the two bytes of an overlong slash as two, a sequence above U+10FFFF as one, and a
  // sequence cut short at the end of the text as one.
  EXPECT_EQ(ods::xml_text("\xed\xa0\x80|\xc0\xaf|\xf4\x90\x80\x80|\xe2\x82"),
            "\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD");
  odstest::check_with_libreoffice(dir / "e.ods", dir / "lo-check");
}

TEST(OdsWriter, ThumbnailIsTheSmallPictureOfTheRightKind) {
  zvtest::TempDir dir;
  ASSERT_EQ(ods::list_to_ods(dir.str(), "t.ods", Value::list()), 0);
  // The unpacked picture size follows from the header: 190 pixels of three bytes plus one filter
  // byte make 571 bytes a line, and 256 lines make 146176. Empty data is enough here, since the
  // thumbnail does not come from the sheets.
  EXPECT_EQ(odstest::facts(odstest::read_ods(dir / "t.ods"), {"thumbnail"}),
            (std::vector<std::string>{"thumbnail size 1169", "thumbnail signature ok",
                                      "thumbnail ihdr 190x256 depth 8 colour 2", "thumbnail crc ok",
                                      "thumbnail inflated " + std::to_string(256 * 571)}));
  odstest::check_with_libreoffice(dir / "t.ods", dir / "lo-check");
  // Kept as 26 lines of 60 characters between its first and last line.
  const auto text = zvtest::split_lines(std::string(ods::thumbnail_text));
  ASSERT_EQ(text.size(), 28u);
  EXPECT_EQ(text.front(), "begin-base64 640 Thumbnail.png");
  EXPECT_EQ(text.back(), "====");
  // The loop leaves out the first and last lines, which frame the data. The full lines hold 26
  // times 60, or 1560 characters, which decode to at most 1170 bytes and so have room for the
  // picture's 1169.
  for (std::size_t i = 1; i + 1 < text.size(); ++i) EXPECT_EQ(text[i].size(), 60u) << i;
  // The program that made it makes it still.
  auto made = zvtest::run_command(
      "python3 " + zvtest::shell_quote(std::string(ZV_EXPORT_TESTS_DIR) + "/make_thumbnail.py"));
  EXPECT_EQ(made.out, std::string(ods::thumbnail_text));
}

TEST(OdsWriter, MissingOrPlainFilePathCreatesNothing) {
  zvtest::TempDir dir;
  zvtest::write_file(dir.path / "plain", "x");
  // One path does not exist and the other is a file, and both are to be refused in the same way:
  // the directory is a precondition and is not created by the call.
  for (const std::string& path : {dir / "missing", dir / "plain"}) {
    SCOPED_TRACE(path);
    const auto before = listing(dir.path);
    testing::internal::CaptureStdout();
    const auto res = ods::list_to_ods(path, "out.ods", data_of("((s (1)))"));
    const std::string out = testing::internal::GetCapturedStdout();
    // An absent value sets this refusal apart from a failed write, which returns 1. The message is
    // also captured from standard output here, while a failed write reports on standard error.
    EXPECT_FALSE(res.has_value());
    EXPECT_EQ(out, "ERROR: path to create ods data must pre-exist\n");
    EXPECT_EQ(listing(dir.path), before);
  }
}

TEST(OdsWriter, ExistingFileIsReplacedWhole) {
  zvtest::TempDir dir;
  // Three sheets first and one afterwards, so an archive that was updated or appended to in place
  // would still show old tables or members.
  ASSERT_EQ(ods::list_to_ods(dir.str(), "out.ods", data_of("((a (1)) (b (2)) (c (3)))")), 0);
  ASSERT_EQ(odstest::facts(odstest::read_ods(dir / "out.ods"), {"table"}).size(), 3u);
  ::chmod((dir / "out.ods").c_str(), 0640);
  ASSERT_EQ(ods::list_to_ods(dir.str(), "out.ods", data_of("((new (\"x\")))")), 0);
  const auto lines = odstest::read_ods(dir / "out.ods");
  EXPECT_EQ(odstest::facts(lines, {"table"}), std::vector<std::string>{"table \"new\""});
  odstest::check_with_libreoffice(dir / "out.ods", dir / "lo-check");
  // The old archive is no member of the new one, and no temporary file is left.
  for (const auto& m : odstest::facts(lines, {"member"}))
    EXPECT_EQ(m.find(".ods"), std::string::npos) << m;
  // Looks for leftovers whose names begin with ".out.ods", the hidden form of the output name. The
  // finished file has no leading dot and so does not match.
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().rfind(".out.ods", 0), std::string::npos) << e.path();
  // The mode 0640 was set on the old file between the two writes, so the replacement must carry
  // over the permissions of the file it takes the place of.
  EXPECT_EQ(fs::status(dir.path / "out.ods").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(OdsWriter, FailedWriteLeavesTheOldFileAndReportsIt) {
  // Runs in a child process, so that giving up root does not affect the other tests. The child
  // hands its finding back as text: empty for success, a "SKIPPED" reason, or a short description
  // of the first check that failed.
  const std::string problem = zvtest::in_child([]() -> std::string {
    // Root may write to a directory whatever its mode, so the write would not fail under root. If
    // the privileges cannot be dropped, the test is skipped and not failed.
    const std::string dropped = zvtest::drop_root_in_child();
    if (!dropped.empty()) return "SKIPPED: " + dropped;
    zvtest::TempDir dir;
    // The package directory and the output directory are separate, so that only the output can be
    // made read-only: the package files are still written and the failure comes at the target.
    fs::create_directories(dir.path / "pkg");
    fs::create_directories(dir.path / "out");
    const std::string target = dir / "out/r.ods";
    if (ods::list_to_ods(dir / "pkg", target, data_of("((old (1)))")) != 0) return "first write";
    const std::string old = zvtest::read_file(target);
    ::chmod((dir / "out").c_str(), 0555);
    // Taken after the directory has lost its write permission and before the second write, so a
    // temporary file left beside the target would show up as a difference.
    const auto before = listing(dir.path / "out");
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    const auto res = ods::list_to_ods(dir / "pkg", target, data_of("((new (2)))"));
    const std::string err = testing::internal::GetCapturedStderr();
    ::chmod((dir / "out").c_str(), 0755);
    // A value of 1 means the write failed. In the message -1 stands for a call that returned no
    // value.
    if (res != 1) return "result " + std::to_string(res.value_or(-1));
    if (err.rfind("ERROR: could not write spreadsheet " + target + ": ", 0) != 0)
      return "message: " + err;
    // The old bytes must be intact, so a failed write may not have cut short or partly overwritten
    // the target.
    if (zvtest::read_file(target) != old) return "old file changed";
    if (listing(dir.path / "out") != before) return "a file was left";
    return "";
  });
  // A skip is printed and the test then ends as passed; any other non-empty text reaches the
  // comparison below and fails with its description.
  if (problem.rfind("SKIPPED", 0) == 0) {
    std::cout << problem << "\n";
    return;
  }
  EXPECT_EQ(problem, "");
}

TEST(OdsWriter, NamesWithBlanksAndShellTextAreOnlyPaths) {
  zvtest::TempDir dir;
  // Both the directory and the file name hold text that a shell would run. If either reached a
  // shell unquoted, a file X would be created.
  const fs::path pkg = dir.path / "a b $(touch X)";
  fs::create_directories(pkg);
  // The working directory is moved into the temporary tree, because a "touch X" would create its
  // file there, within reach of the recursive walk at the end.
  zvtest::ScopedCwd cwd(dir.path);
  ASSERT_EQ(ods::list_to_ods(pkg.string(), "c d; $(touch X) `touch X`.ods", data_of("((s (1)))")),
            0);
  EXPECT_TRUE(fs::exists(pkg / "c d; $(touch X) `touch X`.ods"));
  EXPECT_EQ(odstest::facts(odstest::read_ods((pkg / "c d; $(touch X) `touch X`.ods").string()),
                           {"table"}),
            std::vector<std::string>{"table \"s\""});
  for (const auto& e : fs::recursive_directory_iterator(dir.path))
    EXPECT_NE(e.path().filename(), "X") << e.path();
  odstest::check_with_libreoffice((pkg / "c d; $(touch X) `touch X`.ods").string(),
                                  dir / "lo check $(touch X)");
}

}  // namespace
