// Files and directory listings under a server's link tree. A request path is
// outside input: it is taken apart segment by segment, and whatever it
// resolves to after every link is followed must lie inside the link tree or
// inside one of the area's [disks] directories (where the link tree's own
// links lead), and outside the link tree's databases. Only files that their
// owner lets group or others read are served, never a test's saved
// environment.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/hostinfo.hpp"
#include "remote/http_server.hpp"

namespace http_transport {

namespace {

namespace fs = std::filesystem;

// The path's segments, or nothing when one of them is refused.
std::optional<std::vector<std::string>> checked_segments(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> segs;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(start, slash - start);
    const bool last = slash == path.size();
    if (seg.empty()) {
      // Only the end of the path (a directory's trailing "/") may be empty.
      if (!last) return std::nullopt;
    } else {
      if (seg.front() == '.' || seg.find('\0') != std::string::npos) return std::nullopt;
      segs.push_back(std::move(seg));
    }
    start = slash + 1;
  }
  return segs;
}

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool inside(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

std::string content_type_of(const std::string& name) {
  const auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "js") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "pdf") return "application/pdf";
  if (ext == "gz") return "application/gzip";
  return "text/plain";
}

// What the route never hands out, whatever the request: the saved
// environment of a test (its variables in the clear), a file its owner
// keeps to itself (no read right for group or others), anything that is not
// a regular file or a directory, and anything in the databases' directory.
bool servable(const fs::path& real, const struct stat& st, const std::string& name,
              const std::optional<fs::path>& dbdir) {
  if (dbdir && inside(real, *dbdir)) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  for (const std::string& n : {name, real.filename().string()})
    if (n == "zelvar.sh" || n == "zelvar.csh") return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::string listing(const fs::path& dir, const std::string& request_path,
                    const std::optional<fs::path>& dbdir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.empty() || n.front() == '.') continue;
      const auto real = resolved(dir / n);
      struct stat st;
      if (real && ::stat(real->c_str(), &st) == 0 && !servable(*real, st, n, dbdir)) continue;
      names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string base = request_path;
  if (base.empty() || base.back() != '/') base += '/';
  std::string out = "<html><head><title>" + html_escape(request_path) +
                    "</title></head><body><h1>" + html_escape(request_path) + "</h1>";
  for (const auto& n : names)
    out += "<a href=\"" + percent_encode(base + n) + "\">" + html_escape(n) + "</a><br>";
  return out + "</body></html>";
}

}  // namespace

file_answer serve_path(const std::string& path, const zelvar::area& area) {
  file_answer a;
  if (area.linktree.empty()) return a;
  const auto segs = checked_segments(path);
  if (!segs) return a;
  const auto root = resolved(area.linktree);
  if (!root) return a;
  fs::path p = *root;
  for (const auto& s : *segs) p /= s;
  const auto real = resolved(p);
  if (!real) return a;
  bool allowed = inside(*real, *root);
  if (!allowed) {
    const common::DiskList disks =
        area.configdat ? common::get_disks(area.configdat.get()) : common::DiskList{};
    for (const auto& disk : disks) {
      if (!disk.path || disk.path->empty() || disk.path->front() != '/') continue;
      if (auto d = resolved(*disk.path); d && inside(*real, *d)) {
        allowed = true;
        break;
      }
    }
  }
  if (!allowed) return a;
  struct stat st;
  if (::stat(real->c_str(), &st) != 0) return a;
  const auto dbdir = resolved(*root / ".db");
  // A refused file answers as a missing one does.
  if (!servable(*real, st, segs->empty() ? std::string() : segs->back(), dbdir)) return a;
  if (S_ISDIR(st.st_mode)) {
    a.status = 200;
    a.body = listing(*real, path, dbdir);
    a.content_type = "text/html";
    return a;
  }
  if (!S_ISREG(st.st_mode)) return a;
  std::ifstream in(*real, std::ios::binary);
  if (!in) return a;
  a.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  a.status = 200;
  a.content_type = content_type_of(real->filename().string());
  return a;
}

}  // namespace http_transport
