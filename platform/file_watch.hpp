// A notice of changes to a database file of another process: an inotify
// watch on the file's directory (the write-ahead log comes and goes, and a
// file renamed into place keeps the watch), for the file and its log. Where the file system gives
// no notice (a disk reached over the network) watching() is false, and a wait is a pause. The end
// of a commit in the rollback journal's mode (the journal's deletion) is a notice too.
#pragma once

#include <string>

namespace zv {

class FileWatch {
 public:
  // With one_notice, the directory gives one notice and is then quiet (the
  // writers pay nothing for the watch) until take_notices() reads it and
  // watches again; take_notices() is then true for any notice of the
  // directory, since a change of the file may have come while it was quiet.
  explicit FileWatch(const std::string& path, bool one_notice = false);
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
  int wd_ = -1;
  std::string name_;
  std::string dir_;
  bool one_notice_ = false;
};

}  // namespace zv
