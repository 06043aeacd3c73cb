// zv_xterm [-T title] [-e program args...]: the terminal the test window
// opens in a test's run directory. It becomes xterm with the same title and
// command; without -e the terminal runs the user's default shell.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness/wiring.hpp"

void wire_zv_xterm() {}

int main(int argc, char** argv) {
  wire_zv_xterm();
  std::vector<std::string> args{"xterm"};
  int i = 1;
  while (i < argc) {
    const std::string a = argv[i];
    if (a == "-T" && i + 1 < argc) {
      args.push_back("-T");
      args.push_back(argv[i + 1]);
      i += 2;
    } else if (a == "-e" && i + 1 < argc) {
      // Everything after -e is the program and its arguments.
      for (; i < argc; ++i) args.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "Usage: zv_xterm [-T title] [-e program args...]\n");
      return 2;
    }
  }
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  ::execvp(cargs[0], cargs.data());
  std::fprintf(stderr, "ERROR: zv_xterm cannot start xterm: %s\n", std::strerror(errno));
  return 127;
}
