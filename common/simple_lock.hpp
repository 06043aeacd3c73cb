// An advisory lock between processes, possibly on hosts that share a file
// system: one small file holding "host-pid" of its holder. A file older than
// the expiry time counts as abandoned. There is no waiting and no queue.
#pragma once

#include <functional>
#include <string>

namespace common {

// common:simple-file-lock: true when this process now holds the lock. A
// young foreign lock, a stale one that cannot be removed, or a file that
// vanishes before it is read back all give false. Other file-system errors
// throw std::system_error.
bool simple_file_lock(const std::string& path, double expire_time = 300);

// For tests: called between judging a lock stale and taking it over, where
// a competitor may take it first.
extern std::function<void()> simple_lock_before_takeover;

// common:simple-file-release-lock: removes the file, whoever holds it.
void simple_file_release_lock(const std::string& path);

// The key this process writes: host name, "-", process id.
std::string simple_lock_key();

}  // namespace common
