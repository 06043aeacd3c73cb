/*
 * Stores values as text files in the user's own directory and keeps the table of run areas in one
 * of them. Saving goes from data_get_areas through write_dotfile; loading goes through
 * read_dotfile to read_areas_init_data, which checks each entry before it enters the table. Both
 * directions take the path from get_dot_file_pathn, which also creates the directory, so even a
 * load may create it.
 */
#include "dashboard/panels/dotfiles.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "common/debug.hpp"
#include "common/state.hpp"

namespace dcommon {

namespace {

std::string home_directory(const std::string& name) {
  if (auto h = common::home.get(); h && !h->empty()) return *h;
  // No HOME (or an empty one, which would put the files at the top of the
  // file system): the account's own home.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the account has no entry; found is then null, so both are
  // tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  throw std::runtime_error("cannot find the home directory for the dot file " + name);
}

std::string system_error(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

}  // namespace

std::string get_dot_file_pathn(const std::string& name) {
  // The name must be a single path component, or the result could lie outside the directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw std::runtime_error("not a dot-file name: \"" + name + "\"");
  const std::string dir = home_directory(name) + "/.zelvar";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // EEXIST means that something of that name appeared between the stat and this call, for
    // instance made by a second process, so it is no failure.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      throw std::runtime_error(system_error("cannot make the directory " + dir, errno));
  }
  return dir + "/" + name;
}

void write_dotfile(const std::string& fname, const zv::Value& dat) {
  // The process id separates processes and this counter separates calls and threads within one.
  // Process 412 writes "areas" first to "areas.new-412-0", then to "areas.new-412-1".
  static std::atomic<unsigned> serial{0};
  const std::string text = zv::pretty_write(dat) + "\n";
  const std::string tmp =
      fname + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  // The error number is passed in because unlink may overwrite errno before the message is made.
  const auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(system_error("cannot write the dot file " + fname, err));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(system_error("cannot write the dot file " + fname, errno));
  // A file rewritten keeps its permissions.
  struct stat old {};
  // Without an old file the mode is 0666 less the umask.
  if (::stat(fname.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from done. A call interrupted by
    // a signal before writing is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // whose contents were not yet written.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    fail(err);
  }
  if (::close(fd) != 0) fail(errno);
  if (::rename(tmp.c_str(), fname.c_str()) != 0) fail(errno);
}

zv::Value read_dotfile(const std::string& fname) {
  // Zeroed, so when stat fails for a reason other than ENOENT the directory test below is false
  // and the open decides.
  struct stat st {};
  if (::stat(fname.c_str(), &st) != 0 && errno == ENOENT) return zv::Value::nil();
  std::ifstream in(fname, std::ios::binary);
  // On Linux a directory can be opened for reading, so it is refused by its mode.
  if (S_ISDIR(st.st_mode) || !in.is_open())
    throw std::runtime_error("cannot read the dot file " + fname);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read the dot file " + fname);
  zv::ValueList values;
  try {
    values = zv::read_all(text);
  } catch (const zv::ReadError& e) {
    throw zv::ReadError("dot file " + fname + ": " + e.what());
  }
  if (values.empty()) return zv::Value::nil();
  return values.front();
}

zv::Value data_get_areas(const areas_table& areas) {
  zv::ValueList out;
  for (const auto& [name, d] : areas)
    out.push_back(zv::Value::dotted({zv::Value(name)}, zv::Value(dboard::data_get_area_path(d))));
  return zv::Value::list(std::move(out));
}

void dotfiles_save_areas(const areas_table& areas) {
  write_dotfile(get_dot_file_pathn("areas"), data_get_areas(areas));
}

void read_areas_init_data(areas_table& areas) {
  const std::string fname = get_dot_file_pathn("areas");
  const zv::Value dat = read_dotfile(fname);
  if (!dat.is_proper_list()) {
    debug::print(0, "WARNING: the areas file ", fname, " does not hold a list: ", dat.write());
    return;
  }
  for (const auto& entry : dat.items()) {
    const zv::Value* path = entry.tail();
    // A pair such as ("main" . "/runs/main") is a list of one element whose tail is the path; a
    // proper list ("main" "/runs/main") has two elements and is skipped.
    if (!entry.is_list() || entry.size() != 1 || !entry[0].is_text() || !path || !path->is_text()) {
      debug::print(0, "WARNING: skipping an entry of ", fname,
                   " that is not a pair of an area name and a path: ", entry.write());
      continue;
    }
    dboard::area_data d;
    dboard::data_set_area_path(d, path->as_text());
    dboard::data_set_updaters(d, {});
    areas[entry[0].as_text()] = std::move(d);
  }
}

}  // namespace dcommon
