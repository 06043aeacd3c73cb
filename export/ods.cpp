/*
 * Writes nested lists as an OpenDocument spreadsheet: a list of sheets, each a name followed by
 * rows of cells. list_to_ods lays out the package tree in a given directory, turns each sheet into
 * XML text, and puts the sheets between a fixed header and footer in content.xml. pack then zips
 * the tree into a temporary file beside the target, and a rename puts it in place, so a failure
 * leaves an earlier spreadsheet as it was. The helpers report trouble by throwing; list_to_ods
 * turns that into a logged line and the result 1.
 */
#include "export/ods.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/debug.hpp"
#include "platform/codec.hpp"
#include "platform/html.hpp"

namespace ods {

namespace {

// OpenDocument wants this member first and uncompressed, so that the file type can be read at a
// fixed place near the start of the archive.
constexpr std::string_view mimetype_member = "mimetype";

[[noreturn]] void raise_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A number as office:value and cell text take it; nothing for a real that
// is no finite number.
std::optional<std::string> number_text(const zv::Value& v) {
  // Integers are written without passing through double, which would round some of them above
  // 2^53. fmt gives the shortest text that reads back as the same double, with a point whatever
  // the locale: 0.1 gives 0.1.
  if (v.is_integer()) return std::to_string(v.as_integer());
  const double d = v.as_real();
  if (!std::isfinite(d)) return std::nullopt;
  return fmt::format("{}", d);
}

std::string nonfinite_text(double d) {
  if (std::isnan(d)) return "nan";
  return d < 0 ? "-inf" : "inf";
}

// text goes in as it is, so callers must escape it first.
void append_string_cell(std::string& out, std::string_view text) {
  out += "<table:table-cell office:value-type=\"string\">\n<text:p>";
  out += text;
  out += "</text:p>\n</table:table-cell>\n";
}

void append_cell(std::string& out, const zv::Value& v) {
  if (v.is_text() || v.is_symbol()) {
    append_string_cell(out, xml_text(v.as_string()));
  } else if (v.is_number()) {
    if (auto n = number_text(v)) {
      out += "<table:table-cell office:value-type=\"float\" office:value=\"";
      out += *n;
      out += "\">\n<text:p>";
      out += *n;
      out += "</text:p>\n</table:table-cell>\n";
    } else {
      append_string_cell(out, nonfinite_text(v.as_real()));
    }
  } else {
    // Other kinds of value, such as a list or false, still take a cell, so the later cells of the
    // row keep their columns.
    append_string_cell(out, "");
  }
}

const zv::ValueList& list_items(const zv::Value& v, const char* what) {
  if (!v.is_proper_list()) throw std::invalid_argument(std::string(what) + " is not a list");
  return v.items();
}

void append_row(std::string& out, const zv::ValueList& cells) {
  out += "<table:table-row table:style-name=\"ro1\">\n";
  for (const auto& c : cells) append_cell(out, c);
  out += "</table:table-row>\n";
}

std::string sheet_name(const zv::Value& name) {
  if (name.is_text() || name.is_symbol()) return xml_text(name.as_string());
  if (name.is_number()) {
    if (auto n = number_text(name)) return *n;
    return nonfinite_text(name.as_real());
  }
  return xml_text(name.display());
}

// Creates (or truncates) a file and writes the pieces into it.
void write_whole(const std::string& file, const std::vector<std::string_view>& pieces) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) raise_errno(file);
  for (std::string_view p : pieces) {
    while (!p.empty()) {
      ssize_t n = ::write(fd, p.data(), p.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // close may change errno, and raise_errno reads it.
        const int e = errno;
        ::close(fd);
        errno = e;
        raise_errno(file);
      }
      p.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) raise_errno(file);
}

void touch(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) raise_errno(file);
  ::close(fd);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of the tree below dir, depth first, each directory before its
// contents and the names of a directory in byte order: the same member
// order from run to run. Symbolic links are not followed.
struct tree_entry {
  std::string name;  // relative, "/" between parts
  bool dir = false;
};

// rel is empty at the top and grows by one part per level. skip2 is null when the target does not
// exist yet. Names are gathered and the directory closed before descending, so depth does not use
// up open files.
void walk(const std::string& top, const std::string& rel, const struct stat& skip1,
          const struct stat* skip2, std::vector<tree_entry>& out) {
  const std::string dir = rel.empty() ? top : top + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) raise_errno(dir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    const std::string full = top + "/" + r;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) raise_errno(full);
    // The archive being written, and the file it replaces, are no members.
    auto same = [&](const struct stat& o) {
      // Device and inode identify a file whatever path led to it. This matters when the target
      // lies inside the packed tree, where a relative fname puts it.
      return st.st_dev == o.st_dev && st.st_ino == o.st_ino;
    };
    if (same(skip1) || (skip2 && same(*skip2))) continue;
    if (S_ISDIR(st.st_mode)) {
      out.push_back({r, true});
      walk(top, r, skip1, skip2, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({r, false});
    }
  }
}

struct zip_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string zip_reason(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// A fresh file beside target, made with the usual permissions (or those of
// the file it will replace).
std::string reserve_temp_name(const std::string& target) {
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Target /a/x.ods with the random number 0x1f gives /a/.x.ods.0000001f. Being in the same
    // directory, it is on the same file system, which rename needs.
    const std::string tmp = fmt::format("{}/.{}.{:08x}", dir, base, rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      raise_errno(dir);
    }
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
      (void)::fchmod(fd, old.st_mode & 07777);
    ::close(fd);
    return tmp;
  }
  throw std::runtime_error("no free temporary name in " + dir);
}

// Packs the tree below path into the archive file tmp: "mimetype" first and
// stored, then every other entry of the tree, deflated.
void pack(const std::string& path, const std::string& tmp, const std::string& target) {
  struct stat tmp_st {
  }, target_st{};
  if (::stat(tmp.c_str(), &tmp_st) != 0) raise_errno(tmp);
  const bool have_target = ::stat(target.c_str(), &target_st) == 0;
  std::vector<tree_entry> entries;
  walk(path, "", tmp_st, have_target ? &target_st : nullptr, entries);

  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw zip_failure(reason);
  }
  try {
    // libzip reads the source only in zip_close, so the files must stay until then. Once
    // zip_file_add succeeds the archive owns src; only after a failure is it freed here.
    auto add_file = [&](const std::string& name, zip_int32_t method) {
      const std::string full = path + "/" + name;
      zip_source_t* src = zip_source_file(za, full.c_str(), 0, -1);
      if (!src) throw zip_failure(full + ": " + zip_reason(za));
      const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) {
        zip_source_free(src);
        throw zip_failure(name + ": " + zip_reason(za));
      }
      if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0) != 0)
        throw zip_failure(name + ": " + zip_reason(za));
    };
    add_file(std::string(mimetype_member), ZIP_CM_STORE);
    for (const auto& e : entries) {
      // Added above; without an overwrite flag libzip refuses a second member of the same name.
      if (e.name.find(mimetype_member) != std::string::npos) continue;
      if (e.dir) {
        if (zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
          throw zip_failure(e.name + ": " + zip_reason(za));
      } else {
        add_file(e.name, ZIP_CM_DEFLATE);
      }
    }
    // A failed zip_close leaves za open, so the handler discards it; after a successful one za is
    // gone and nothing more may throw.
    if (zip_close(za) != 0) throw zip_failure(zip_reason(za));
  } catch (...) {
    zip_discard(za);
    throw;
  }
}

}  // namespace

// Makes any bytes fit for XML text: characters below 0x20 other than tab, newline and return are
// dropped, malformed UTF-8 becomes U+FFFD, and markup characters are escaped last, on text that is
// already well formed.
std::string xml_text(std::string_view s) {
  std::string clean;
  clean.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') clean += static_cast<char>(c);
      ++i;
      continue;
    }
    // A multi-byte sequence: its length from the lead byte, then the
    // continuation bytes, the shortest form, no surrogates, at most U+10FFFF.
    std::size_t len = 0;
    unsigned long cp = 0;
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF; they and stray
    // continuation bytes leave len at 0.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    std::size_t k = 1;
    if (len) {
      // For E2 82 AC cp starts as 2, becomes 0x82, then 0x20AC. The loop stops at the first byte
      // that does not continue the sequence, leaving k at the number of bytes taken.
      for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k)
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    const bool ok = len && k == len && !(len == 3 && cp < 0x800) &&
                    !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
                    !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      clean += "\xEF\xBF\xBD";
      // k is at least 1, so the scan moves on. E2 82 41 stops with k at 2: one U+FFFD stands for
      // both bytes and the A is kept.
      i += std::max<std::size_t>(1, len ? k : 1);
      continue;
    }
    if (cp != 0xFFFE && cp != 0xFFFF) clean.append(s.substr(i, len));
    i += len;
  }
  return zv::html_escape(clean);
}

std::string cell(const zv::Value& value) {
  std::string out;
  append_cell(out, value);
  return out;
}

std::string row(const zv::ValueList& cells) {
  std::string out;
  append_row(out, cells);
  return out;
}

std::string column() {
  return "<table:table-column table:style-name=\"co1\" table:number-columns-repeated=\"2\" "
         "table:default-cell-style-name=\"Default\"/>\n";
}

std::string sheet(const zv::Value& sheet) {
  const auto& parts = list_items(sheet, "a sheet");
  if (parts.empty()) throw std::invalid_argument("a sheet has no name");
  std::string out = "<table:table table:name=\"" + sheet_name(parts[0]) +
                    "\" table:style-name=\"ta1\" table:print=\"false\">\n";
  out += column();
  for (std::size_t i = 1; i < parts.size(); ++i) append_row(out, list_items(parts[i], "a row"));
  out += "</table:table>";
  return out;
}

void construct_dir(const std::string& path) {
  for (const auto& d : dirs) {
    const std::string full = path + "/" + d;
    if (::mkdir(full.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(full)))
      raise_errno(full);
  }
}

void add_non_content_files(const std::string& path) {
  for (const auto& f : zero_len_files) touch(path + "/" + f);
  for (const auto& m : files) write_whole(path + "/" + m.path, m.pieces);
}

void make_thumbnail(const std::string& path) {
  // The text between the "begin-base64" line and the "====" line.
  std::string_view t = thumbnail_text;
  // Without a newline find gives npos, and npos + 1 wraps to 0, so nothing is cut. Base64 padding
  // is at most two "=", so four in a row cannot be data.
  t.remove_prefix(t.find('\n') + 1);
  t = t.substr(0, t.find("===="));
  auto png = zv::codec::base64_decode(t);
  if (!png) throw std::runtime_error("the thumbnail text is not Base64");
  write_whole(path + "/Thumbnails/thumbnail.png", {*png});
}

std::optional<int> list_to_ods(const std::string& path, const std::string& fname,
                               const zv::Value& data) {
  if (!is_directory(path)) {
    std::fputs("ERROR: path to create ods data must pre-exist\n", stdout);
    std::fflush(stdout);
    return std::nullopt;
  }
  // A relative fname lands inside the package directory itself; walk then skips it and the
  // temporary file by inode.
  const std::string target = !fname.empty() && fname[0] == '/' ? fname : path + "/" + fname;
  std::string tmp;
  try {
    const std::string content = path + "/content.xml";
    write_whole(content, {});
    construct_dir(path);
    add_non_content_files(path);
    make_thumbnail(path);
    std::vector<std::string> sheets;
    for (const auto& s : list_items(data, "the data")) sheets.push_back(sheet(s) + "\n");
    // The pieces are views into the strings of sheets, so sheets must be complete before this and
    // unchanged until write_whole returns.
    std::vector<std::string_view> pieces{content_header};
    for (const auto& s : sheets) pieces.push_back(s);
    pieces.push_back(content_footer);
    write_whole(content, pieces);
    sheets.clear();

    tmp = reserve_temp_name(target);
    pack(path, tmp, target);
    if (::rename(tmp.c_str(), target.c_str()) != 0) raise_errno(target);
    return 0;
  } catch (const std::exception& e) {
    // tmp is empty when the failure came before the name was reserved; otherwise the half-made
    // archive is removed.
    if (!tmp.empty()) ::unlink(tmp.c_str());
    debug::print(0, "ERROR: could not write spreadsheet ", target, ": ", e.what());
    return 1;
  }
}

}  // namespace ods
