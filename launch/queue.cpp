/*
 * Turns a list of test names into records that carry their waitons, items and priority, and puts
 * such records in running order. get_full_data walks from the given names through their waitons,
 * reading configurations as it goes, and then hands the names it visited to the cycle search.
 * sort_by_priority_and_waiton works on the finished map and writes into it: the priority slots of
 * the records it compares receive the numbers used.
 */
#include "launch/queue.hpp"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "common/debug.hpp"
#include "common/utils.hpp"

namespace tests {

namespace {

// For the last word end may be npos: substr then takes the rest of the text, and the next search,
// starting at npos, finds nothing and ends the loop. Empty or blank text gives no words.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(" \t\n", pos);
    if (pos == std::string::npos) return words;
    std::size_t end = text.find_first_of(" \t\n", pos);
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

std::string show(const configf::ConfigValue& v) {
  if (v.is_text()) return v.text();
  return v.is_deferred() ? "#<procedure>" : "#f";
}

// A section as the debug lines show it: ((key value) ...), #f when absent.
std::string show_section(const configf::ConfigTable& cfg, const char* name) {
  auto section = cfg.section(name);
  if (!section) return "#f";
  std::string s = "(";
  for (std::size_t i = 0; i < section->size(); ++i) {
    if (i) s += ' ';
    s += "(" + (*section)[i].first + " " + show((*section)[i].second) + ")";
  }
  return s + ")";
}

std::vector<std::string> read_waitons_of(const configf::ConfigTable& cfg, const std::string& name) {
  auto raw = configf::lookup_value(&cfg, "requirements", "waiton");
  std::string text;
  debug::print(8, "waitons string is ", raw ? show(*raw) : std::string("#f"));
  // A deferred value that yields nothing counts as empty text, so it gives an empty waiton list,
  // just as a missing entry does.
  if (raw && raw->is_deferred()) {
    text = raw->resolve().value_or("");
    debug::print(8, "waiton procedure results in string ", text, " for test ", name);
  } else if (raw && raw->is_text()) {
    text = raw->text();
  }
  std::vector<std::string> waitons = split_blanks(text);
  debug::print(8, "waitons: ", waitons);
  return waitons;
}

// One deferred entry in either section postpones the whole computation, since the combinations
// need all values at hand. A section that is present but empty still counts as present and goes on
// to get_items_from_config.
ItemsSlot items_slot(const configf::ConfigTable& cfg) {
  auto items = cfg.section("items"), table = cfg.section("itemstable");
  for (const auto& section : {items, table})
    if (section)
      for (const auto& entry : *section)
        if (entry.second.is_deferred()) return HaveProcedure{};
  if (!items && !table) return std::monostate{};
  // The level is tested first to spare building both section texts when they would not be shown.
  if (debug::debug_mode(4))
    debug::print(4, "items and itemstable are lists, calc now\n",
                 "    items: ", show_section(cfg, "items"),
                 " itemstable: ", show_section(cfg, "itemstable"));
  return items::get_items_from_config(cfg);
}

void report_cycles(const std::vector<std::string>& walk_order, const TestRecords& records) {
  for (const auto& cycle : find_waiton_cycles(walk_order, records)) {
    std::string text;
    for (std::size_t i = 0; i < cycle.size(); ++i) text += (i ? " -> " : "") + cycle[i];
    debug::print(0, "ERROR: waiton cycle ", text, ", please correct this!");
  }
}

// A missing priority and one that is not a number both count as 0, so a test with priority "high"
// sorts level with a test that gives none.
zv::Value mungepriority(const testqueue& rec) {
  auto value = configf::lookup(rec.config.get(), "requirements", "priority");
  if (!value) return zv::Value(0);
  if (auto n = common::text_to_number(*value)) return *n;
  debug::print(0, "ERROR: bad priority value ", *value, ", using 0");
  return zv::Value(0);
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

}  // namespace

std::vector<std::string> read_waitons(const configf::ConfigTable& cfg, const std::string& name) {
  return read_waitons_of(cfg, name);
}

// A test is open while it lies on the current path and done once its waitons are used up; path
// holds the same names as the stack. Meeting an open test closes a cycle, which is the path from
// that test onward. With a waiting on b and b on a, the path is a, b when a is met again, giving
// a, b, a. Done tests are not entered again, so a later root does not report the same cycle twice.
std::vector<std::vector<std::string>> find_waiton_cycles(const std::vector<std::string>& order,
                                                         const TestRecords& records) {
  enum class Mark { none, open, done };
  std::vector<std::vector<std::string>> cycles;
  std::unordered_map<std::string, Mark> marks;
  std::vector<std::string> path;
  // An explicit stack: chains of waitons may be long.
  struct Frame {
    std::string name;
    std::size_t next = 0;
  };
  for (const auto& root : order) {
    if (!records.count(root) || marks[root] != Mark::none) continue;
    std::vector<Frame> stack{{root}};
    marks[root] = Mark::open;
    path.push_back(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& waitons = records.at(top.name).waitons;
      if (top.next == waitons.size()) {
        marks[top.name] = Mark::done;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      // The index moves on before the descent, so this frame resumes at its following waiton.
      // Names without a record have no waitons to follow and are skipped.
      const std::string& w = waitons[top.next++];
      // A test waiting on itself is not a cycle among tests.
      if (!records.count(w) || w == top.name) continue;
      Mark& m = marks[w];
      if (m == Mark::open) {
        std::vector<std::string> cycle;
        bool in = false;
        for (const auto& p : path) {
          in = in || p == w;
          if (in) cycle.push_back(p);
        }
        cycle.push_back(w);
        cycles.push_back(std::move(cycle));
      } else if (m == Mark::none) {
        m = Mark::open;
        path.push_back(w);
        // This may move the frames and leave top dangling; nothing uses it afterwards, and the
        // loop takes it afresh on its next turn.
        stack.push_back({w});
      }
    }
  }
  return cycles;
}

// The front of the deque is the next name to read. If a waits on b and c, and b on d, the deque
// goes from a to b, c and then d, c, so the walk order is a, b, d, c. Pushing the waitons in
// reverse is what keeps b ahead of c.
TestRecords& get_full_data(const std::vector<std::string>& test_names, TestRecords& test_records,
                           const std::vector<std::string>& /*required_tests*/,
                           const Registry& all_tests_registry, const zelvar::area& area_dat) {
  std::deque<std::string> work(test_names.begin(), test_names.end());
  std::unordered_set<std::string> seen;
  std::vector<std::string> walk_order;
  while (!work.empty()) {
    std::string hed = work.front();
    work.pop_front();
    // Names are marked when taken up, not when queued, so duplicates may wait in the deque. This
    // check also ends the walk when waitons form a cycle.
    if (!seen.insert(hed).second) continue;
    debug::print_info(4, "hed=", hed, " at top of loop");
    auto config =
        get_testconfig(hed, all_tests_registry, configf::AllowSystem::return_procs, area_dat);
    if (!config) {
      const std::string why = testconfig_trouble(hed, all_tests_registry, area_dat);
      if (why.empty())
        debug::print(0, "ERROR: non-existent required test \"", hed,
                     "\", grep through your testconfigs to find and remove or create the test. "
                     "Discarding and continuing.");
      else
        debug::print(0, "ERROR: the configuration of test \"", hed, "\" cannot be read: ", why,
                     ". Discarding and continuing.");
      debug::print(8, "waitons string is ", "");
      continue;
    }
    std::vector<std::string> waitons = read_waitons_of(*config, hed);
    // The name is removed before the record is stored, so neither the sort nor the filter sees a
    // test that waits on itself.
    if (contains(waitons, hed)) {
      debug::print(0, "ERROR: test ", hed, " has listed itself as a waiton, please correct this!");
      std::erase(waitons, hed);
    }
    // A record the caller already had is left as it is, but its configuration has still been read
    // and the waitons found there are followed.
    if (!test_records.count(hed)) {
      testqueue rec;
      rec.name = hed;
      rec.config = config;
      rec.waitons = waitons;
      rec.priority = configf::lookup_value(config.get(), "requirements", "priority")
                         .value_or(configf::ConfigValue());
      rec.items = items_slot(*config);
      test_records.emplace(hed, std::move(rec));
    }
    walk_order.push_back(hed);
    // Waitons first, depth first. A name met again later in the list is
    // passed over when it comes up, which keeps its first place.
    for (auto w = waitons.rbegin(); w != waitons.rend(); ++w)
      if (!seen.count(*w)) work.push_front(*w);
  }
  std::erase_if(walk_order, [&](const std::string& n) { return !test_records.count(n); });
  report_cycles(walk_order, test_records);
  return test_records;
}

std::vector<std::string> sort_by_priority_and_waiton(TestRecords& test_records) {
  std::vector<std::string> names;
  for (const auto& [name, rec] : test_records) names.push_back(name);
  // A direct waiton outweighs priority: if a has priority 5 and waits on b with priority 0, b
  // still goes first. Longer chains are not looked at here. Two tests that wait on each other give
  // false both ways, so the merge leaves them in their present order.
  auto before = [&](const std::string& a, const std::string& b) {
    testqueue& ra = test_records.at(a);
    testqueue& rb = test_records.at(b);
    zv::Value pa = mungepriority(ra), pb = mungepriority(rb);
    ra.priority = pa;
    rb.priority = pb;
    if (contains(ra.waitons, rb.name)) return false;
    if (contains(rb.waitons, ra.name)) return true;
    if (pa.as_real() > pb.as_real()) return true;
    if (pa.as_real() < pb.as_real()) return false;
    return a < b;
  };
  // A stable merge sort written out: the predicate need not be a consistent
  // ordering, and every name must still come back exactly once.
  std::vector<std::string> buffer(names.size());
  for (std::size_t width = 1; width < names.size(); width *= 2) {
    // Runs of width names are merged in pairs into buffer. With five names the widths are 1, 2 and
    // 4, and min cuts the last run short at 5. A run without a partner must be copied too, because
    // the swap makes buffer the source of the next pass.
    for (std::size_t lo = 0; lo < names.size(); lo += 2 * width) {
      std::size_t mid = std::min(lo + width, names.size());
      std::size_t hi = std::min(lo + 2 * width, names.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = before(names[j], names[i]) ? names[j++] : names[i++];
      while (i < mid) buffer[k++] = names[i++];
      while (j < hi) buffer[k++] = names[j++];
    }
    names.swap(buffer);
  }
  return names;
}

}  // namespace tests
