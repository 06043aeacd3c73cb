// The colour rule for states and statuses, and the similarity of colours.
#include "dashboard/panels/gutils.hpp"

#include <gtest/gtest.h>

namespace {

// One row of the table: the state and status given, then the colour and label expected back.
struct ColourCase {
  const char* state;
  const char* status;
  const char* colour;
  const char* label;
};

// The label is the status once a state is COMPLETED or ARCHIVED, and the state itself otherwise:
// COMPLETED/PASS reads PASS, LAUNCHED/PASS reads LAUNCHED. Unlisted states get grey 192 192 192,
// and matching is exact, so "completed" and "COMPLETED " with a trailing blank are unlisted too.
TEST(Colours, EveryStateAndStatusOfTheTable) {
  const ColourCase cases[] = {
      {"COMPLETED", "PASS", "70  249 73", "PASS"},
      {"ARCHIVED", "PASS", "70  249 73", "PASS"},
      {"COMPLETED", "WARN", "255 172 13", "WARN"},
      {"ARCHIVED", "WAIVED", "255 172 13", "WAIVED"},
      {"COMPLETED", "SKIP", "230 230 0", "SKIP"},
      {"COMPLETED", "CHECK", "223 33 49", "CHECK"},
      {"ARCHIVED", "FAIL", "223 33 49", "FAIL"},
      {"COMPLETED", "", "223 33 49", ""},
      {"LAUNCHED", "PASS", "101 123 142", "LAUNCHED"},
      {"CHECK", "PASS", "255 100 50", "CHECK"},
      {"CHECK", "n/a", "255 100 50", "CHECK"},
      {"REMOTEHOSTSTART", "n/a", "50 130 195", "REMOTEHOSTSTART"},
      {"RUNNING", "FAIL", "9 131 232", "RUNNING"},
      {"KILLREQ", "n/a", "39 82 206", "KILLREQ"},
      {"KILLED", "KILLED", "234 101 17", "KILLED"},
      {"NOT_STARTED", "PREQ_FAIL", "240 240 240", "NOT_STARTED"},
      {"completed", "PASS", "192 192 192", "completed"},
      {"", "x", "192 192 192", ""},
      {"STUCK", "PASS", "192 192 192", "STUCK"},
      {"COMPLETED ", "PASS", "192 192 192", "COMPLETED "},
  };
  // Colours are compared as text, so the double blank in "70  249 73" counts here.
  for (const auto& c : cases) {
    const auto [colour, label] = gutils::get_color_for_state_status(c.state, c.status);
    EXPECT_EQ(colour, c.colour) << c.state << "/" << c.status;
    EXPECT_EQ(label, c.label) << c.state << "/" << c.status;
  }
}

TEST(Colours, Similarity) {
  struct Case {
    const char* a;
    const char* b;
    bool similar;
  };
  // Channels may differ by up to 3 each: 249 against 246 is similar, 70 against 74 is not. Just
  // the channels both sides have are compared, so "10 20" matches "10 20 250", but having none at
  // all is no match. A channel that is no number from 0 to 255 makes the pair dissimilar, even
  // when it is off by one as in 256 against 255.
  const Case cases[] = {
      {"70  249 73", "70 249 73", true},
      {"70 249 73", "72 246 73", true},
      {"70 249 73", "74 249 73", false},
      {"255 172 13", "255 175 10", true},
      {"255 172 13", "255 176 13", false},
      {"10 20", "10 20 250", true},
      {"10 20 250", "10 20", true},
      {" 1\t2\n3 ", "1 2 3", true},
      {"abc 1 2", "1 1 2", false},
      {"1 1 2", "1 1 x2", false},
      {"-1 0 0", "0 0 0", false},
      {"256 0 0", "255 0 0", false},
      {"", "", false},
      {"   ", "0 0 0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gutils::colors_similar(c.a, c.b), c.similar) << '"' << c.a << "\" \"" << c.b << '"';
}

}  // namespace
