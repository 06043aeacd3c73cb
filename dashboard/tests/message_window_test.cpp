// The dashboard's message window, called from another thread, on the
// recording backend.
#include "dashboard/message_window.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/program.hpp"
#include "gui/element.hpp"
#include "gui/kinds.hpp"
#include "gui/testing.hpp"

namespace {

// Returns borrowed pointers in the order the backend lists its elements, so d[0] below is simply
// the first dialog found.
std::vector<gui::detail::Element*> dialogs() {
  std::vector<gui::detail::Element*> out;
  for (auto* e : gui::detail::all_elements())
    if (e->kind == "dialog") out.push_back(e);
  return out;
}

}  // namespace

TEST(MessageWindow, EachCallFromAnyThreadMakesOneDialogAtTheNextDrain) {
  gui::testing::Recorder rec;
  program::set_message_window(dashboard::message_window);
  // The join comes before the check, so the call has surely returned and an empty list means the
  // dialog waits for the drain, not for the thread.
  std::thread([] { program::message_window("Directory /tmp/x not found"); }).join();
  EXPECT_TRUE(dialogs().empty());
  gui::testing::drain();
  auto d = dialogs();
  ASSERT_EQ(d.size(), 1u);
  // The message goes into a label inside the box, and the dialog itself carries no TITLE.
  EXPECT_FALSE(d[0]->attr("TITLE"));
  ASSERT_EQ(d[0]->children.size(), 1u);
  auto* box = d[0]->children[0];
  EXPECT_EQ(box->kind, "vbox");
  ASSERT_EQ(box->children.size(), 1u);
  EXPECT_EQ(box->children[0]->kind, "label");
  EXPECT_EQ(box->children[0]->attr("TITLE"), "Directory /tmp/x not found");
  EXPECT_EQ(box->children[0]->attr("MARGIN"), "40x40");
  EXPECT_TRUE(static_cast<gui::detail::DialogElement*>(d[0])->shown);

  std::thread([] {
    program::message_window("one");
    program::message_window("two");
  }).join();
  gui::testing::drain();
  // The dialog of the first message still counts: 1 + 2 = 3.
  EXPECT_EQ(dialogs().size(), 3u);
  EXPECT_EQ(gui::testing::find("label", "one").size(), 1u);
  EXPECT_EQ(gui::testing::find("label", "two").size(), 1u);
  // The hook is global to the process, so it is cleared before a later test could reach this
  // window.
  program::set_message_window(nullptr);
}
