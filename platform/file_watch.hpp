// A notice of changes to a database file of another process: an inotify
// watch on the file's directory (the write-ahead log comes and goes, and a
// file renamed into place keeps the watch), for the file and its log. Where the file system gives no notice (a disk
// reached over the network) watching() is false, and a wait is a pause.
#pragma once

#include <string>

namespace zv {

class FileWatch {
 public:
  explicit FileWatch(const std::string& path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool watching() const { return fd_ >= 0; }
  // The descriptor to poll (readable when a notice is pending), -1 when
  // not watching.
  int fd() const { return fd_; }
  // Reads every pending notice; true when one concerns the file (or some
  // were lost, so that it may have).
  bool take_notices();
  // Waits at most `seconds` for a change of the file; true when one came.
  // Without a watch, the wait is the pause.
  bool wait(double seconds);

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace zv
