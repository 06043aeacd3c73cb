/*
 * Builds a page as a tree of elements held by value, turns it into text, and puts finished text in
 * place of a file. The el() helpers and add() grow the tree; write() walks it depth first, and
 * str() collects that walk in a string. replace_file() knows nothing of the tree: it takes the
 * finished string, so a page is complete in memory before the disk is touched.
 */
#include "platform/html_builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <system_error>

#include "platform/html.hpp"

namespace zv::html {

Element::Element(std::string name, Attributes attributes, std::vector<Element> contents)
    : name_(std::move(name)), attributes_(std::move(attributes)), contents_(std::move(contents)) {}

Element Element::text(std::string text) {
  Element e;
  e.text_ = std::move(text);
  return e;
}

Element& Element::add(Element child) {
  contents_.push_back(std::move(child));
  return *this;
}

Element& Element::add_text(std::string text) { return add(Element::text(std::move(text))); }

void Element::write(std::ostream& out) const {
  // An empty name is what marks a text, so attributes and contents are not written here.
  if (name_.empty()) {
    out << html_escape(text_);
    return;
  }
  out << '<' << name_;
  for (const auto& [name, value] : attributes_)
    out << ' ' << name << "=\"" << html_escape(value) << '"';
  out << '>';
  for (const auto& c : contents_) c.write(out);
  out << "</" << name_ << '>';
}

std::string Element::str() const {
  std::ostringstream out;
  write(out);
  return out.str();
}

Element el(std::string name, std::vector<Element> contents) {
  return Element(std::move(name), {}, std::move(contents));
}
Element el(std::string name, Element::Attributes attributes, std::vector<Element> contents) {
  return Element(std::move(name), std::move(attributes), std::move(contents));
}
Element el(std::string name, std::string text) {
  return Element(std::move(name), {}, {Element::text(std::move(text))});
}
Element el(std::string name, const char* text) { return el(std::move(name), std::string(text)); }
Element el(std::string name, Element::Attributes attributes, std::string text) {
  return Element(std::move(name), std::move(attributes), {Element::text(std::move(text))});
}
Element text(std::string text) { return Element::text(std::move(text)); }

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a.html" the slash is at 0 and the substring would be empty, hence the root by name.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void replace_file(const std::string& path, const std::string& content) {
  // A name of this process's own, created exclusively with the usual mode,
  // so that the umask applies as for any other file.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    // In the target's own directory, since rename() cannot cross file systems: "out/a.html" in
    // process 42 may give "out/.a.html.42.0.tmp".
    tmp = dir_of(path) + "/." + base_of(path) + "." + std::to_string(::getpid()) + "." +
          std::to_string(counter++) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a taken name is worth another try, with the next counter value.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail(errno, "cannot write " + path);
  std::size_t done = 0;
  int err = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A write may take only part: after 4 of 10 bytes, the next starts at offset 4 with 6 left.
    done += static_cast<std::size_t>(n);
  }
  // A failed close counts too, but the first error is the one kept; only without any does the
  // rename happen.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    fail(err, "cannot write " + path);
  }
}

}  // namespace zv::html
