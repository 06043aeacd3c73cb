// The copy of a test's source directory into its work area, done in this
// process: the contents, modes, modification times and group of files and
// directories, symbolic links kept as links with their own times, the way an
// archive-mode copy with rsync leaves them. Files at the destination that the
// source does not have stay.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace launch {

// Copies the contents of directory src into directory dst (made when
// missing). Each file and link is written under a temporary name in its
// directory and renamed into place, so a reader never sees half a file; no
// destination path is resolved through a symbolic link: a link found where
// a file or directory goes is replaced. A file whose size and modification
// time already match is left as it is. The relative path of each copied
// entry is appended to the file listing when one is named. Entries of src
// itself named in leave_out are not copied. A directory gets its mode after
// its contents, and one that exists already is made writable for its owner
// while it is copied into, so a read-only directory copies again. Gives the
// first failure's description, or nothing when the whole tree was copied.
std::optional<std::string> copy_tree(const std::string& src, const std::string& dst,
                                     const std::string& listing = "",
                                     const std::vector<std::string>& leave_out = {});

}  // namespace launch
