/*
 * Defines the state that the window's parts share, empty until the panels and actions fill it.
 */
#include "dashboard/panels/testwin.hpp"

namespace dtests {

updater_table<db::test> updaters;
updater_table<db::testmeta> meta_updaters;
std::array<recolour_proc, 3> state_status;
gui::Handle dashboard_comment_share_slot;
std::vector<std::string> written_comments;
std::optional<std::string> taken_comment;

}  // namespace dtests
