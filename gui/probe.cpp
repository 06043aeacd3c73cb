// The test probe over a Unix-domain socket: one request per line, one reply
// per line, in the evaluator's printed notation, read as data only. Every
// request runs on the GUI thread through gui::post.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/debug.hpp"
#include "common/spawn.hpp"
#include "gui/kinds.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"

namespace gui::detail {

namespace {

zv::Value ok(zv::ValueList rest) {
  zv::ValueList items{zv::Value::symbol("ok")};
  for (auto& v : rest) items.push_back(std::move(v));
  return zv::Value::list(std::move(items));
}

zv::Value error_reply(const std::string& message) {
  return zv::Value::list({zv::Value::symbol("error"), zv::Value(message)});
}

// Throwing is enough to refuse a request: handle_line() turns the exception into an error reply.
int id_arg(const zv::Value& v) {
  if (!v.is_integer()) throw std::invalid_argument("an element id must be a whole number");
  return static_cast<int>(v.as_integer());
}

const std::string& text_arg(const zv::Value& v) {
  if (!v.is_text() && !v.is_symbol()) throw std::invalid_argument("expected a text");
  return v.as_string();
}

zv::Value rect_value(const Rect& r) { return zv::Value::list({r.x, r.y, r.w, r.h}); }

// Runs on the GUI thread.
zv::Value answer(const zv::Value& req) {
  // Tested first, because the code below reads req[0] and indexes the rest by the list's size.
  if (!req.is_proper_list() || req.size() == 0 || !req[0].is_symbol())
    throw std::invalid_argument("a request is a list that starts with its name");
  const std::string& op = req[0].symbol_name();
  std::size_t n = req.size();
  if (op == "find" && n == 3) {
    zv::ValueList ids;
    for (Handle h : testing::find(text_arg(req[1]), text_arg(req[2]))) ids.push_back(h.id);
    return ok({zv::Value::list(std::move(ids))});
  }
  if (op == "get" && n == 3) {
    // A missing attribute is answered with false, not with an empty text, so that Probe::get() can
    // tell the two apart.
    auto v = gui::get(Handle{id_arg(req[1])}, text_arg(req[2]));
    return ok({v ? zv::Value(*v) : zv::Value(false)});
  }
  // Two items ask for the whole element, three for one position in it. The lookup comes first so
  // that an unknown id is reported by its number.
  if (op == "rect" && (n == 2 || n == 3)) {
    Handle h{id_arg(req[1])};
    if (!lookup(h)) throw std::invalid_argument("no element " + std::to_string(h.id));
    return ok({rect_value(n == 2 ? testing::rect(h) : testing::rect(h, id_arg(req[2])))});
  }
  if (op == "rect" && n == 4) {  // a matrix cell: (rect ID LINE COLUMN)
    Handle h{id_arg(req[1])};
    if (!lookup(h)) throw std::invalid_argument("no element " + std::to_string(h.id));
    return ok({rect_value(testing::cell_rect(h, id_arg(req[2]), id_arg(req[3])))});
  }
  if (op == "fire" && n >= 3) {
    testing::Fields fields;
    // The form is (fire ID CALLBACK (NAME VALUE) ...), so the fields start at index 3 and there
    // may be none.
    for (std::size_t i = 3; i < n; ++i) {
      const zv::Value& f = req[i];
      if (!f.is_proper_list() || f.size() != 2 || !(f[0].is_symbol() || f[0].is_text()))
        throw std::invalid_argument("a field is a list of its name and its value");
      fields.emplace_back(f[0].as_string(), f[1]);
    }
    return ok({testing::fire(Handle{id_arg(req[1])}, text_arg(req[2]), fields)});
  }
  if (op == "idle" && n == 1) {
    testing::flush();
    return ok({});
  }
  throw std::invalid_argument("unknown request " + req.write());
}

// Carries one reply from the GUI thread to the connection's thread. Both hold it by shared_ptr,
// since the waiting side can give up before the GUI thread gets to the request; m guards done and
// reply.
struct Pending {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string reply;
};

std::string handle_line(const std::string& line) {
  std::string err;
  auto req = zv::try_read_value(line, &err);
  // A line that cannot be read is answered right here, without troubling the GUI thread.
  if (!req) return error_reply("cannot read the request: " + err).write();
  auto p = std::make_shared<Pending>();
  // The request is copied into the closure: after a timeout this function has returned, and its
  // locals are gone when the closure runs.
  gui::post([p, r = *req] {
    std::string reply;
    // Exceptions become replies here, as this runs inside the GUI's loop and not under the caller
    // of handle_line().
    try {
      reply = answer(r).write();
    } catch (const zv::Fatal& f) {
      reply = error_reply(f.what()).write();
    } catch (const std::exception& e) {
      reply = error_reply(e.what()).write();
    }
    // Locked only after the answer is made. wait_for() must take the mutex again before it can
    // return, so holding it during a slow request would hold up the timeout too.
    std::lock_guard lock(p->m);
    p->reply = std::move(reply);
    p->done = true;
    p->cv.notify_all();
  });
  std::unique_lock lock(p->m);
  // The predicate covers a reply that came before the wait began, as well as spurious wakeups.
  if (!p->cv.wait_for(lock, std::chrono::seconds(10), [&] { return p->done; }))
    return error_reply("timeout").write();
  return p->reply;
}

// send() may take just a part of the text, so off moves on until all is sent. MSG_NOSIGNAL makes a
// closed peer an error here instead of a SIGPIPE, which by default ends the process.
bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    off += static_cast<std::size_t>(k);
  }
  return true;
}

// A read can end in the middle of a line or bring several, so buf keeps what is left after the
// last newline. Requests are answered one by one, which keeps the replies in the order of the
// requests.
void serve_lines(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t k = ::read(fd, chunk, sizeof chunk);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(k));
    if (buf.size() > (1u << 20)) break;  // no line is that long
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!write_all(fd, handle_line(line) + "\n")) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

// An exception that leaves a thread's function ends the whole program, so all are stopped here.
// serve_lines() closes fd when it returns; after a throw the handlers do it, so fd is closed once
// either way.
void serve(int fd) {
  try {
    serve_lines(fd);
  } catch (const zv::Fatal&) {
    ::close(fd);
  } catch (...) {
    // The test's connection fails; the program under test goes on.
    ::close(fd);
  }
}

void accept_connections(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two errors concern one attempt, so the loop goes on; others end it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The kernel reports the peer's user. Without that answer, or with another user than this
    // process's effective one, the connection is closed before anything is read from it.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      debug::print(0, "WARNING: test probe: closed a connection from user ",
                   static_cast<long long>(cred.uid));
      ::close(fd);
      continue;
    }
    // Each connection has its own thread, so one that waits for the GUI does not keep others from
    // being accepted.
    std::thread(serve, fd).detach();
  }
}

void accept_loop(int listener) {
  try {
    accept_connections(listener);
  } catch (const zv::Fatal&) {
  } catch (const std::exception& e) {
    debug::print(0, "ERROR: test probe: ", e.what());
  }
}

// Null until the probe listens. The string is never deleted, so it is still there when the exit
// handler reads it.
std::string* probe_path = nullptr;

void not_started(const std::string& why) {
  debug::print(0, "WARNING: test probe not started: ", why);
}

}  // namespace

void remove_probe_socket() {
  if (probe_path) ::unlink(probe_path->c_str());
}

void start_probe() {
  auto dir = zv::env::get("ZV_GUI_PROBE");
  // Without the variable the probe stays off and says nothing. A set probe_path means it already
  // runs, so a second call changes nothing.
  if (!dir || dir->empty() || probe_path) return;
  struct stat st {};
  // lstat() does not follow links, so a symbolic link to a directory is refused by the next test.
  if (::lstat(dir->c_str(), &st) != 0) return not_started(*dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return not_started(*dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return not_started(*dir + " is not owned by this user");
  // Mode 0755 passes and 0775 does not: whoever can write to the directory could replace the
  // socket in it.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return not_started(*dir + " is writable by others");
  // Named by process id, so that several programs can share the directory and a client can work
  // out the path from the pid.
  std::string path = *dir + "/" + std::to_string(::getpid()) + ".sock";
  sockaddr_un addr{};
  // The test is >= because the copy below includes the terminating zero, which needs a byte of
  // sun_path as well.
  if (path.size() >= sizeof addr.sun_path) return not_started(path + ": the path is too long");
  if (::lstat(path.c_str(), &st) == 0) return not_started(path + " exists already");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return not_started(std::string("socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() and unlink() may change errno, so it is saved before the clean-up.
    int e = errno;
    ::close(fd);
    return not_started(path + ": " + std::strerror(e));
  }
  // The mode is set before listen(): until then connections are refused, so nobody gets in under
  // the mode that bind() left.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return not_started(path + ": " + std::strerror(e));
  }
  // Set only once the socket is bound and listening, so the exit handler removes no path that this
  // process did not make.
  probe_path = new std::string(path);
  std::atexit(remove_probe_socket);
  std::thread(accept_loop, fd).detach();
}

}  // namespace gui::detail

// ---- the client ------------------------------------------------------------------------------

namespace gui::testing {

Probe::Probe(const std::string& dir, pid_t pid) {
  std::string path = dir + "/" + std::to_string(pid) + ".sock";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error(path + ": the path is too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The program makes its socket once it opens: each try after the first
  // waits for a change in the directory, at most 50 ms (the socket listens
  // just after its last change).
  common::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // The watch is set up before the first try. A socket made between a failed connect() and the
  // wait then leaves an event in the queue, and poll() returns at once.
  if (watch) ::inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // A new socket for each try, since POSIX leaves the state of one whose connect() failed
    // unspecified.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
    int e = errno;
    ::close(fd_);
    // A constructor that throws gets no destructor call, so the socket is closed here and not left
    // to ~Probe().
    fd_ = -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw std::runtime_error("no test probe at " + path + " within 10 s: " + std::strerror(e));
    // Never past the deadline: with 20 ms left it waits 20, not 50.
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), 50));
    if (watch) {
      pollfd p{watch.get(), POLLIN, 0};
      if (::poll(&p, 1, wait_ms) > 0) {
        char events[4096];
        // Empties the queue, or the next poll() would return at once for old events. The
        // descriptor is non-blocking, so the read fails when nothing is left and ends the loop.
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
  }
}

Probe::~Probe() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends one line and waits for one reply, which is matched to the request by order alone. Bytes
// after the reply's newline stay in buffer_ for the next call.
zv::Value Probe::request(const zv::Value& req) {
  std::string line = req.write() + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t k = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) throw std::runtime_error("the test probe's connection broke");
    off += static_cast<std::size_t>(k);
  }
  std::size_t nl;
  while ((nl = buffer_.find('\n')) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    // Longer than the 10 s that handle_line() waits, so a busy GUI thread shows up as its
    // "timeout" reply and not as silence.
    int r = ::poll(&p, 1, 20000);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) throw std::runtime_error("no reply from the test probe within 20 s");
    char chunk[4096];
    ssize_t k = ::read(fd_, chunk, sizeof chunk);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) throw std::runtime_error("the test probe closed the connection");
    buffer_.append(chunk, static_cast<std::size_t>(k));
  }
  std::string reply = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  zv::Value v = zv::read_value(reply);
  if (!v.is_proper_list() || v.size() == 0 || !v[0].is_symbol())
    throw std::runtime_error("a reply that is not one: " + reply);
  if (v[0].symbol_name() == "error")
    throw std::runtime_error(v.size() > 1 ? v[1].display() : std::string("error"));
  if (v[0].symbol_name() != "ok") throw std::runtime_error("a reply that is not one: " + reply);
  // A bare (ok), as the idle request gets, becomes nil.
  return v.size() > 1 ? v[1] : zv::Value::nil();
}

std::vector<int> Probe::find(const std::string& kind, const std::string& text) {
  zv::Value v = request(zv::Value::list({zv::Value::symbol("find"), kind, text}));
  std::vector<int> ids;
  for (const auto& x : v.items()) ids.push_back(static_cast<int>(x.as_integer()));
  return ids;
}

std::optional<std::string> Probe::get(int id, const std::string& name) {
  zv::Value v = request(zv::Value::list({zv::Value::symbol("get"), id, name}));
  // The false that stands for a missing attribute is no text and ends as nullopt.
  if (v.is_text()) return v.as_text();
  return std::nullopt;
}

// The order x, y, w, h is the one rect_value() writes.
static Rect to_rect(const zv::Value& v) {
  if (!v.is_proper_list() || v.size() != 4)
    throw std::runtime_error("not a rectangle: " + v.write());
  return {static_cast<int>(v[0].as_integer()), static_cast<int>(v[1].as_integer()),
          static_cast<int>(v[2].as_integer()), static_cast<int>(v[3].as_integer())};
}

Rect Probe::rect(int id) {
  return to_rect(request(zv::Value::list({zv::Value::symbol("rect"), id})));
}

Rect Probe::rect(int id, int pos) {
  return to_rect(request(zv::Value::list({zv::Value::symbol("rect"), id, pos})));
}

Rect Probe::rect(int id, int line, int column) {
  return to_rect(request(zv::Value::list({zv::Value::symbol("rect"), id, line, column})));
}

int Probe::fire(int id, const std::string& callback, const Fields& fields) {
  zv::ValueList req{zv::Value::symbol("fire"), id, callback};
  for (const auto& [k, v] : fields) req.push_back(zv::Value::list({zv::Value::symbol(k), v}));
  return static_cast<int>(request(zv::Value::list(std::move(req))).as_integer());
}

// The reply is sent after testing::flush() has returned on the GUI thread, so this call waits for
// it.
void Probe::idle() { request(zv::Value::list({zv::Value::symbol("idle")})); }

}  // namespace gui::testing
