// The start-up benchmark's baseline: a bare C++ program linked against
// SQLite the way the harness's programs are, doing what `zelvar -version`
// does (prints one line) and nothing else.
#include <sqlite3.h>

#include <cstdio>
#include <string>

int main() {
  const std::string line = std::string("sqlite ") + sqlite3_libversion();
  std::printf("%s\n", line.c_str());
  return 0;
}
