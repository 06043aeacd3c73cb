/*
 * Checks the element builder and the replacement of a file by new content. Trees made with el()
 * are rendered by str(), which escapes texts and attribute values. replace_file must put the whole
 * content in place, or throw and leave the directory as it was.
 */
#include "platform/html_builder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "testing/support.hpp"

using zv::html::el;

TEST(HtmlBuilder, ElementsAttributesAndEscaping) {
  zv::html::Element page =
      el("html",
         {el("title", "a<b>&\"c'"),
          el("body", {el("a", {{"href", "x\"><script>&'"}}, {el("font", {{"color", "red"}}, "F")}),
                      el("td", ""), zv::html::text("plain")})});
  // add() returns the element it was called on, not the new child: the text lands after the empty
  // p, inside html.
  page.add(el("p")).add_text("<end>");
  EXPECT_EQ(page.str(),
            "<html><title>a&lt;b&gt;&amp;&quot;c&#39;</title><body><a "
            "href=\"x&quot;&gt;&lt;script&gt;&amp;&#39;\"><font color=\"red\">F</font></a><td></td>"
            "plain</body><p></p>&lt;end&gt;</html>");
}

TEST(HtmlBuilder, ReplaceFileIsWholeOrNothing) {
  zvtest::TempDir dir;
  const std::string page = dir / "page.html";
  zv::html::replace_file(page, "first\n");
  zv::html::replace_file(page, "second\n");
  EXPECT_EQ(zvtest::read_file(page), "second\n");
  // A name that cannot be replaced: the earlier content stays, and nothing
  // is left beside it.
  std::filesystem::create_directories(dir / "taken/inside");
  // A directory with something in it cannot give way to a file.
  EXPECT_THROW(zv::html::replace_file(dir / "taken", "x"), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken/inside"));
  EXPECT_THROW(zv::html::replace_file(dir / "missing/page.html", "x"), std::system_error);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. The exact list then shows that neither a leftover file
  // nor the missing directory was made.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"page.html", "taken"}));
}
