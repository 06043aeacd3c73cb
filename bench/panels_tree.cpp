// Building the Run Summary tab's tree of runs: run paths of three levels
// (100 targets, a release under each, the runs) added with tree::add_node on
// the recording backend, beside the same nodes added by ADDBRANCH writes to
// node numbers the writer keeps itself. The helper keeps no index and walks
// the nodes from the top for every lookup, so its cost grows with the nodes
// already there. Prints milliseconds and node-attribute reads per added
// node, and the ratio helper / direct.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "dashboard/panels/tree.hpp"
#include "gui/gui.hpp"
#include "gui/testing.hpp"

namespace {

constexpr int targets = 100;
constexpr int releases = 3;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string target(int i) { return fmt::format("target{:03}", i % targets); }
std::string release(int i) { return fmt::format("v{}", (i / targets) % releases); }
std::string run(int i) { return fmt::format("run{:05}", i); }

int count(gui::Handle t) { return std::stoi(gui::get(t, "COUNT").value_or("0")); }

void one_size(int paths) {
  double helper_ms = 0, direct_ms = 0;
  std::uint64_t reads = 0;
  int helper_nodes = 0, direct_nodes = 0;
  {
    gui::testing::Recorder rec;
    const gui::Handle t = gui::tree();
    gui::set(t, "ADDBRANCH0", "Runs");
    const std::uint64_t reads0 = tree::attribute_reads();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < paths; ++i) tree::add_node(t, "Runs", {target(i), release(i), run(i)});
    helper_ms = ms_since(t0);
    reads = tree::attribute_reads() - reads0;
    helper_nodes = count(t) - 1;
  }
  {
    // The same nodes, target by target: a branch added to node n is its
    // first child, n + 1.
    gui::testing::Recorder rec;
    const gui::Handle t = gui::tree();
    gui::set(t, "ADDBRANCH0", "Runs");
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < targets && k < paths; ++k) {
      gui::set(t, "ADDBRANCH0", target(k));
      for (int r = 0; r < releases; ++r) {
        bool made = false;
        for (int i = k + r * targets; i < paths; i += targets * releases) {
          if (!made) gui::set(t, "ADDBRANCH1", release(i));
          made = true;
          gui::set(t, "ADDBRANCH2", run(i));
        }
      }
    }
    direct_ms = ms_since(t0);
    direct_nodes = count(t) - 1;
  }
  fmt::print("{} run paths ({} nodes; direct {}):\n", paths, helper_nodes, direct_nodes);
  fmt::print("  tree::add_node     {:10.1f} ms  {:10.4f} ms/node  {:10.1f} reads/node\n", helper_ms,
             helper_ms / helper_nodes, static_cast<double>(reads) / helper_nodes);
  fmt::print("  direct ADDBRANCH   {:10.1f} ms  {:10.4f} ms/node  {:10.1f} reads/node\n", direct_ms,
             direct_ms / direct_nodes, 0.0);
  fmt::print("  ratio add_node / direct: {:.1f}\n", helper_ms / direct_ms);
}

}  // namespace

int main() {
  for (int paths : {1000, 10000}) one_size(paths);
  return 0;
}
