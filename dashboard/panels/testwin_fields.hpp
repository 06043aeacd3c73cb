// The "Set fields" panel of the test examination window: the test's comment
// box, one button per standard state and per standard status, coloured to
// show the test's own, and the waiver that the status WAIVED asks for.
// Every change, the waiver's too, goes through the remote procedures on a
// thread of the panel's own, in the order of the clicks.
#pragma once

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "gui/gui.hpp"

namespace dtests {

// Builds the panel for test test_id of run run_id, whose row is testdat, and
// stores its two recolouring procedures in state_status. The area must
// outlive the panel.
gui::Handle set_fields_panel(int run_id, int test_id, const db::test& testdat,
                             const zelvar::area& area_dat);

// Gives the buttons of the row's state and status the test's colour and
// every other button the neutral one, repainting only what differs
// perceptibly. Does nothing before set_fields_panel.
void update_state_status_buttons(const db::test& testdat);

}  // namespace dtests
