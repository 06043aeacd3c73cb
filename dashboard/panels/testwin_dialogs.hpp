// The two small dialogs of the test examination window: the step control
// dialog, which re-runs one ezstep of the test (or the steps from it on) on
// a thread of the window's process, and the "SET WAIVER" dialog, which
// checks a justification against the area's comment pattern and sets the
// status WAIVED with it. Each returns its dialog unshown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "db/records.hpp"
#include "gui/gui.hpp"
#include "platform/value.hpp"

namespace dashboard_tests {

// What a re-run button starts: (test row, step name, this step only, area).
using step_starter = std::function<void(const db::test& testdat, const std::string& step_name,
                                        bool run_one, const zelvar::area& area_dat)>;
// Replaces the starter (tests record it); an empty one restores the one that
// starts ezsteps::start_run_from and lets its thread go.
// test seam: dashboard_tests::set_step_starter
void set_step_starter(step_starter starter);

// The dialog titled with the step name, with "Re-run" (this step only) and
// "Re-run and continue" (this step and the ones after it). Each press
// starts another re-run. A name that is none of step_names (the window's
// current steps) starts nothing and says so in a message window. The area
// must outlive the re-runs.
gui::Handle step_run_control(const db::test& testdat, const std::string& stepname,
                             const zelvar::area& area_dat,
                             const std::vector<std::string>& step_names);

// A placeholder that does nothing.
bool run_a_step(const zv::Value& info);

// Sends the waiver of a test (status WAIVED, the justification as its
// comment) on its way; the test window's writer, which writes it off the
// window's thread after the window's earlier writes.
using waiver_write = std::function<void(const std::string& justification)>;

// The "SET WAIVER" dialog for the test row testdat. ovrdval is the
// justification offered (nothing: the stored comment); "Apply and Close "
// hands the justification to write, then calls cmtcmd with it and closes.
// [setup] waivercommentpatt, when set, must match the whole justification.
// The row's status becomes WAIVED when the waiver is applied.
gui::Handle waiver(std::shared_ptr<db::test> testdat, const std::optional<std::string>& ovrdval,
                   waiver_write write, std::function<void(const std::string&)> cmtcmd,
                   const zelvar::area& area_dat);

}  // namespace dashboard_tests
