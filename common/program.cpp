/*
 * Keeps a few process-wide values behind one mutex. Getters return copies, so a caller's string
 * stays intact when another thread sets a new one.
 */
#include "common/program.hpp"

#include <mutex>

#include "common/debug.hpp"

namespace program {

namespace {
std::mutex m;
std::optional<std::string> help_text;
#ifndef ZV_REVISION
#define ZV_REVISION "0000000000000000000000000000000000000000"
#endif
std::string hash = ZV_REVISION;
std::string prog_name = "zelvar";
MessageWindow window;
}  // namespace

std::optional<std::string> help() {
  std::lock_guard lock(m);
  return help_text;
}
void set_help(std::string text) {
  std::lock_guard lock(m);
  help_text = std::move(text);
}
void clear_help() {
  std::lock_guard lock(m);
  help_text.reset();
}
std::string fossil_hash() {
  std::lock_guard lock(m);
  return hash;
}
void set_fossil_hash(std::string h) {
  std::lock_guard lock(m);
  hash = std::move(h);
}
std::string name() {
  std::lock_guard lock(m);
  return prog_name;
}
void set_name(std::string argv0) {
  std::lock_guard lock(m);
  prog_name = std::move(argv0);
}

void message_window(const std::string& text) {
  // The hook is copied under the lock and called after its release. The mutex is not recursive, so
  // a hook that called name() or set_message_window() with it held would deadlock.
  MessageWindow shown;
  {
    std::lock_guard lock(m);
    shown = window;
  }
  if (shown)
    shown(text);
  else
    debug::print(0, text);
}
void set_message_window(MessageWindow w) {
  std::lock_guard lock(m);
  window = std::move(w);
}

}  // namespace program
