// An X server of a test's own, and the images of windows and screenshots.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/process.hpp"
#include "common/spawn.hpp"
#include "gui/testing.hpp"
#include "platform/env.hpp"

namespace gui::testing {

namespace {

// A program on PATH, or "".
std::string on_path(const std::string& name) {
  // An unset PATH falls back to the two usual directories; a set but empty PATH is one empty entry
  // and so means the current directory.
  std::string path = zv::env::get("PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  // The bound is inclusive so that a trailing colon counts as an entry: for "/bin:" start becomes
  // 5, the size, and the empty rest is looked up as ".".
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// Sixteen random bytes as 32 hex digits, the form xauth takes a key in. A failed open or a short
// read gives "", which the constructor reports as an error.
std::string random_cookie() {
  unsigned char bytes[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  ::close(fd);
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// Runs xauth on the authority file; "" or why it failed.
std::string xauth(const std::string& file, const std::vector<std::string>& args) {
  // With -f xauth works on the given file, so the user's own authority file stays as it was.
  std::vector<std::string> argv{"xauth", "-q", "-f", file};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    common::Captured c = common::run_argv_capture(argv);
    if (c.status != 0) return "xauth failed: " + c.err;
  } catch (const std::exception& e) {
    return std::string("xauth: ") + e.what();
  }
  return "";
}

// Waits at most `seconds` for the child to end; true when it did.
bool wait_end(pid_t pid, double seconds) {
  // A pidfd turns readable when its process ends, so poll can sleep without waking in between.
  // Where the kernel lacks the call the result is negative and the loop below takes over.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(seconds * 1000));
    while (r < 0 && errno == EINTR);
    ::close(pfd);
    int status;
    // The poll only tells that the child ended; this call reaps it. After a timeout WNOHANG makes
    // it return 0, hence false.
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look, for a child that ended during the last sleep.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// The last line of the file without trailing blanks, for error messages. If the last 300
// characters hold no line break, they are returned with "..." in front; an unreadable file gives
// "".
std::string tail_of(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.size() > 300) s = "..." + s.substr(s.size() - 300);
  std::size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

}  // namespace

// Starts Xvfb under a fresh cookie, learns which display it chose, and points this process's
// DISPLAY and XAUTHORITY at it. The failures checked here do not throw: they leave their text in
// error_ and the environment unchanged.
XServer::XServer(const std::string& dir) {
  if (on_path("Xvfb").empty()) {
    error_ = "no Xvfb on PATH";
    return;
  }
  if (on_path("xauth").empty()) {
    error_ = "no xauth on PATH";
    return;
  }
  authority_ = dir + "/xauthority";
  log_ = dir + "/xvfb.log";
  // O_EXCL refuses a file or link that is already there, and mode 0600 keeps the cookie readable
  // by the owner alone.
  int fd = ::open(authority_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = authority_ + ": " + std::strerror(errno);
    // The name is dropped because the file was not made here, and stop() unlinks whatever
    // authority_ names.
    authority_.clear();
    return;
  }
  ::close(fd);
  std::string cookie = random_cookie();
  if (cookie.empty()) {
    error_ = "cannot read /dev/urandom";
    return;
  }
  // The server takes every cookie of its file; the entry for the display it
  // chooses is added once that is known.
  if (std::string e =
          xauth(authority_, {"add", "placeholder/unix:0", "MIT-MAGIC-COOKIE-1", cookie});
      !e.empty()) {
    error_ = e;
    return;
  }
  common::SpawnRequest req;
  // With -displayfd 1 the server picks a free display itself and writes its number to standard
  // output, which is why that stream is a pipe while errors go to the log.
  req.argv = {"Xvfb",         "-displayfd", "1",   "-screen", "0",
              "1280x1024x24", "-nolisten",  "tcp", "-auth",   authority_};
  req.out = common::Stream::pipe;
  req.err = common::Stream::file;
  req.err_file = log_;
  req.replace = true;
  common::Spawned child;
  try {
    child = common::spawn(req);
  } catch (const std::exception& e) {
    error_ = std::string("Xvfb: ") + e.what();
    return;
  }
  // Recorded before anything else can fail, so that stop() can end the child.
  pid_ = child.pid;
  std::string number;
  // One deadline for the whole loop: each pass polls only for the time left, so output arriving in
  // pieces does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "no display number within 10 s";
      break;
    }
    pollfd p{child.out.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout goes back to the check of the time left, which sets the error.
    if (r == 0) continue;
    char buf[64];
    ssize_t k = ::read(child.out.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    // End of file means the server closed its output before giving a full line; the last line of
    // its log usually says why.
    if (k <= 0) {
      error_ = "Xvfb ended: " + tail_of(log_);
      break;
    }
    number.append(buf, static_cast<std::size_t>(k));
  }
  if (error_.empty()) {
    number = number.substr(0, number.find('\n'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
      error_ = "Xvfb gave no display number: " + number;
  }
  if (error_.empty()) {
    // Output "99\n" was cut to "99" above and becomes ":99" here.
    display_ = ":" + number;
    // The real entry goes in first and the placeholder is removed only after that worked. The
    // result of the removal is not looked at, as a leftover entry does not stop clients from
    // finding theirs.
    if (std::string e = xauth(authority_, {"add", display_, "MIT-MAGIC-COOKIE-1", cookie});
        !e.empty())
      error_ = e;
    else
      xauth(authority_, {"remove", "placeholder/unix:0"});
  }
  if (!error_.empty()) {
    // Ends a server that did start now, not when the object is destroyed. The destructor's second
    // call finds pid_ at -1 and signals nothing.
    stop();
    return;
  }
  saved_display_ = zv::env::get("DISPLAY");
  saved_authority_ = zv::env::get("XAUTHORITY");
  zv::env::set("DISPLAY", display_);
  zv::env::set("XAUTHORITY", authority_);
  // Set last, so that the destructor restores the two variables only if they were replaced.
  exported_ = true;
}

// Asks the server to end, forces it after five seconds, then removes the authority file and the
// log. It may be called more than once.
void XServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // A true result means the child has been reaped and its number may be reused, so SIGKILL is
    // sent only on false.
    if (!wait_end(pid_, 5.0)) {
      ::kill(pid_, SIGKILL);
      wait_end(pid_, 5.0);
    }
    pid_ = -1;
  }
  if (!authority_.empty()) ::unlink(authority_.c_str());
  if (!log_.empty()) ::unlink(log_.c_str());
}

XServer::~XServer() {
  // The environment is put back before the server goes, so it does not name a display that has
  // ended.
  if (exported_) {
    zv::env::set("DISPLAY", saved_display_);
    zv::env::set("XAUTHORITY", saved_authority_);
  }
  stop();
}

zv::env::Changes XServer::env() const {
  return {{"DISPLAY", display_}, {"XAUTHORITY", authority_}};
}

// ---- images --------------------------------------------------------------------------------

std::string to_text(const Pixel& p) {
  return std::to_string(p.r) + " " + std::to_string(p.g) + " " + std::to_string(p.b);
}

Pixel Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height)
    throw std::out_of_range("pixel " + std::to_string(x) + "," + std::to_string(y) +
                            " outside the image");
  // Rows run from the top, three bytes a pixel without padding: x 2, y 1 in an image 10 wide is
  // (10 + 2) * 3 = 36. The cast comes first so that the product is not computed in int.
  std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Reads a binary (P6) or plain text (P3) PPM and scales its samples to 0..255. Anything malformed,
// out of range or cut short throws.
Image read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  // Skips white space and "#" comments, then returns the run of characters up to the next white
  // space, or "" at the end of the data. pos is left on that white space, which the binary branch
  // relies on.
  auto token = [&]() -> std::string {
    for (;;) {
      while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
      if (pos < data.size() && data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    std::size_t start = pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    return data.substr(start, pos - start);
  };
  auto number = [&](const char* what) {
    std::string t = token();
    // Nine digits at most keep stol in range even for a 32-bit long; a sign is refused too.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
      throw std::runtime_error(path + ": not a PPM (" + what + ")");
    return std::stol(t);
  };
  std::string magic = token();
  if (magic != "P6" && magic != "P3") throw std::runtime_error(path + ": not a PPM");
  Image img;
  long w = number("width"), h = number("height"), maxval = number("maxval");
  if (w <= 0 || h <= 0 || w > 100000 || h > 100000 || maxval <= 0 || maxval > 65535)
    throw std::runtime_error(path + ": a PPM header out of range");
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  std::size_t samples = static_cast<std::size_t>(w) * h * 3;
  img.rgb.resize(samples);
  auto scale = [&](long v) {
    if (v > maxval) throw std::runtime_error(path + ": a sample above maxval");
    // Adding half of maxval rounds to the nearest value: 50 of 100 gives (12750 + 50) / 100 = 128,
    // where plain division would give 127.
    return static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval);
  };
  if (magic == "P3") {
    for (std::size_t i = 0; i < samples; ++i) img.rgb[i] = scale(number("sample"));
    return img;
  }
  ++pos;  // the one white-space character after maxval
  std::size_t bytes = maxval < 256 ? 1 : 2;
  // Checked before the raw pointer is used, since the loop reads exactly this many bytes. Extra
  // data after the samples is ignored.
  if (data.size() < pos + samples * bytes) throw std::runtime_error(path + ": a PPM cut short");
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
  for (std::size_t i = 0; i < samples; ++i) {
    // Two-byte samples have the high byte first: 0x01 0x2c is 300.
    long v = bytes == 1 ? p[i] : (static_cast<long>(p[2 * i]) << 8) | p[2 * i + 1];
    img.rgb[i] = scale(v);
  }
  return img;
}

// Writes rgb as it is, so it must hold width * height * 3 bytes. With maxval 255 read_ppm returns
// the same samples.
void write_ppm(const Image& image, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(image.rgb.data()),
            static_cast<std::streamsize>(image.rgb.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace gui::testing
