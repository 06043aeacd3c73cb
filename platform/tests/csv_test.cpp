// The single-line CSV reader.
#include "platform/csv.hpp"

#include <gtest/gtest.h>

using Fields = std::vector<std::string>;

TEST(Csv, FieldsTrimmedAndQuoted) {
  struct Case {
    std::string line;
    std::optional<Fields> fields;
  };
  // No fields means that the line is refused. In "a"" the doubled quote stands for a quote
  // character, so nothing closes the field.
  for (const Case& c : {
           Case{"a,b,c", Fields{"a", "b", "c"}},
           Case{" a , b ,c ", Fields{"a", "b", "c"}},
           Case{"a,,", Fields{"a", "", ""}},
           Case{"", Fields{""}},
           Case{"\"a,b\",c", Fields{"a,b", "c"}},
           Case{" \" a \" ,c", Fields{" a ", "c"}},
           Case{"\"say \"\"hi\"\"\",x", Fields{"say \"hi\"", "x"}},
           Case{"\"\"", Fields{""}},
           Case{"a,\"open", std::nullopt},
           Case{"\"a\"\"", std::nullopt},
           Case{"x,y\r", Fields{"x", "y"}},
       }) {
    // Comparing the optionals keeps a refusal apart from the empty line, which is one empty field.
    EXPECT_EQ(zv::csv::parse_line(c.line), c.fields) << c.line;
  }
}
