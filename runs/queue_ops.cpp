#include "runs/queue_ops.hpp"

#include <stdexcept>

namespace runs {
namespace {
[[noreturn]] void not_yet() { throw std::logic_error("runs queue operations: not yet built"); }
}  // namespace
bool is_regfull(const KeyQueue&, std::int64_t) { not_yet(); }
std::string queue_next_hed(const KeyQueue&, const KeyQueue&, std::int64_t, bool) { not_yet(); }
KeyQueue queue_next_tal(const KeyQueue&, const KeyQueue&, std::int64_t, bool) { not_yet(); }
KeyQueue queue_next_reg(const KeyQueue&, const KeyQueue&, std::int64_t, bool) { not_yet(); }
StepResult queue_advance(KeyQueue, KeyQueue, bool, std::vector<std::string>) { not_yet(); }
KeyQueue take_newtal(std::string&, KeyQueue&&) { not_yet(); }
QueueState requeue_at_back(QueueState) { not_yet(); }
StepResult first_of(KeyQueue, KeyQueue, std::vector<std::string>) { not_yet(); }
bool has_mark(const TestRegistry&, const std::string&, std::string_view) { not_yet(); }
std::string registry_display(const TestRegistry&, const std::string&) { not_yet(); }
MixedList mixed_list_from_value(const zv::Value&) { not_yet(); }
bool is_good_status(std::string_view) { not_yet(); }
MixedList calc_fails(const MixedList&) { not_yet(); }
MixedList calc_prereq_fail(const MixedList&) { not_yet(); }
MixedList calc_not_completed(const MixedList&) { not_yet(); }
MixedList calc_runnable(const MixedList&) { not_yet(); }
MixedList runable_tests(const MixedList&) { not_yet(); }
std::vector<std::string> pretty_string(const MixedList&) { not_yet(); }
std::vector<std::string> mixed_list_testname_and_testrec_to_list_of_strings(const MixedList&) {
  not_yet();
}
std::string test_get_full_path(const db::test&) { not_yet(); }
std::string join(const std::vector<std::string>&, std::string_view) { not_yet(); }
}  // namespace runs
