#include "common/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/exit.hpp"
#include "platform/clock.hpp"
#include "platform/thread_name.hpp"

namespace common {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  // Close-on-exec, so that children started by other threads at the same
  // time do not hold our ends open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path, searched on the child's own PATH (as the shell would);
// the name itself when it holds a "/"; nothing when it is found nowhere.
std::optional<std::string> program_path(const std::string& name,
                                        const std::vector<std::string>& envp,
                                        const std::optional<std::string>& cwd) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : envp)
    if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
  std::size_t from = 0;
  for (;;) {
    std::size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? colon : colon - from);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    // A relative entry names a directory below the child's own.
    std::string probe = candidate.front() != '/' && cwd ? *cwd + "/" + candidate : candidate;
    if (executable_file(probe)) return candidate;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return std::nullopt;
}

struct Attributes {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Attributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Attributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// ---- the reaper -------------------------------------------------------------

// One thread collects the children nobody waits for. It asks only about the
// ids it holds, so a child another thread waits for is never taken from it.
class Reaper {
 public:
  Reaper() {
    pthread_atfork([] { instance().m_.lock(); }, [] { instance().m_.unlock(); },
                   [] {
                     // The copy has no reaper thread: the next child handed
                     // over starts one.
                     instance().running_ = false;
                     instance().m_.unlock();
                   });
  }

  static Reaper& instance() {
    // Never destroyed: its thread may run until the process ends.
    static Reaper& r = *std::make_unique<Reaper>().release();
    return r;
  }

  void add(pid_t pid, std::function<void(int)> on_end = nullptr) {
    std::lock_guard lock(m_);
    pids_.push_back(pid);
    if (on_end) on_end_[pid] = std::move(on_end);
    if (!running_) {
      running_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
  }

  std::optional<bool> alive(pid_t pid) {
    std::unique_lock lock(m_);
    auto it = std::find(pids_.begin(), pids_.end(), pid);
    if (it == pids_.end()) return std::nullopt;
    int status = 0;
    if (!ended(pid, status)) return true;
    pids_.erase(it);
    auto done = take_callback(pid);
    zv::clock::post_event();
    if (done) {
      lock.unlock();
      call(done, status);
    }
    return false;
  }

  std::size_t pending() {
    std::lock_guard lock(m_);
    return pids_.size();
  }

 private:
  // Collects the child when it has ended (or is no child of ours any more).
  // A child that is no child of ours any more ends with status -1.
  static bool ended(pid_t pid, int& status) {
    status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) status = -1;
    return r != 0;
  }

  std::function<void(int)> take_callback(pid_t pid) {
    auto it = on_end_.find(pid);
    if (it == on_end_.end()) return nullptr;
    auto f = std::move(it->second);
    on_end_.erase(it);
    return f;
  }

  // A callback's failure is its own: the reaper goes on. A Fatal in it is
  // the end of the process, handed to main.
  static void call(const std::function<void(int)>& f, int status) noexcept {
    common::thread_edge("a child's end handler", [&] { f(status); });
  }

  void loop() noexcept {
    zv::name_thread("reaper");
    std::unique_lock lock(m_);
    for (;;) {
      // Nothing held: nothing to wait for until a child is handed over.
      cv_.wait(lock, [this] { return !pids_.empty(); });
      // An ended child wakes the waits of the process (the scheduler's
      // pauses), so a free slot is used at once.
      // Callbacks run without the lock, so that they may start children.
      std::vector<std::pair<std::function<void(int)>, int>> done;
      const auto n = std::erase_if(pids_, [&](pid_t p) {
        int status = 0;
        if (!ended(p, status)) return false;
        if (auto f = take_callback(p)) done.emplace_back(std::move(f), status);
        return true;
      });
      if (n > 0) zv::clock::post_event();
      if (!done.empty()) {
        lock.unlock();
        for (const auto& [f, status] : done) call(f, status);
        lock.lock();
        continue;
      }
      if (!pids_.empty()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<pid_t> pids_;
  std::map<pid_t, std::function<void(int)>> on_end_;
  bool running_ = false;
};

}  // namespace

std::vector<std::string> shell_argv(std::string_view cmd) {
  return {"/bin/sh", "-c", std::string(cmd)};
}

Spawned spawn(const SpawnRequest& request) {
  if (request.argv.empty()) throw std::invalid_argument("no program to run");
  Attributes a;

  // No blocked signals and every signal at its default, whatever this
  // process has blocked, ignored or caught for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (request.new_group) {
    // Group 0: the child's own id.
    posix_spawnattr_setpgroup(&a.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&a.attr, flags);

  // The environment and the working directory the child inherits are taken
  // together, while no other thread is between a change and its undoing,
  // and only copied under the lock: the child is started outside it, so
  // that starts on other threads and changes of the environment do not wait
  // for this child's exec. A child without a directory of its own is given
  // this process's as it stands now, since it may change before the exec.
  std::vector<std::string> envp;
  std::optional<std::string> cwd = request.cwd;
  {
    auto held = zv::env::lock();
    envp = zv::env::with_changes(request.env);
    if (!cwd) {
      std::error_code ec;
      const auto here = std::filesystem::current_path(ec);
      if (!ec) cwd = here.string();
    }
  }
  if (cwd) posix_spawn_file_actions_addchdir_np(&a.actions, cwd->c_str());
  if (request.in == Stream::null)
    posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.in == Stream::file)
    posix_spawn_file_actions_addopen(&a.actions, 0, request.in_file.c_str(), O_RDONLY, 0);
  if (request.out == Stream::null)
    posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
  if (request.err == Stream::null)
    posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
  const int write_flags = O_WRONLY | O_CREAT | (request.replace ? O_TRUNC : O_APPEND);
  if (request.out == Stream::file)
    posix_spawn_file_actions_addopen(&a.actions, 1, request.out_file.c_str(), write_flags, 0666);
  if (request.err == Stream::file) {
    // Both streams to one file share one opening, so neither overwrites the
    // other.
    if (request.out == Stream::file && request.out_file == request.err_file)
      posix_spawn_file_actions_adddup2(&a.actions, 1, 2);
    else
      posix_spawn_file_actions_addopen(&a.actions, 2, request.err_file.c_str(), write_flags, 0666);
  }

  Spawned child;
  UniqueFd in_r, out_w, err_w;
  if (request.in == Stream::pipe) {
    auto [r, w] = make_pipe();
    child.in = std::move(w);
    in_r = std::move(r);
    posix_spawn_file_actions_adddup2(&a.actions, in_r.get(), 0);
  }
  if (request.out == Stream::pipe) {
    auto [r, w] = make_pipe();
    child.out = std::move(r);
    out_w = std::move(w);
    posix_spawn_file_actions_adddup2(&a.actions, out_w.get(), 1);
  }
  if (request.err == Stream::pipe) {
    auto [r, w] = make_pipe();
    child.err = std::move(r);
    err_w = std::move(w);
    posix_spawn_file_actions_adddup2(&a.actions, err_w.get(), 2);
  }

  // The child gets its three streams and nothing else of ours: no database
  // file, socket or test log of this process stays open in it.
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);

  std::vector<char*> env_ptrs;
  env_ptrs.reserve(envp.size() + 1);
  for (auto& e : envp) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  std::vector<char*> args;
  args.reserve(request.argv.size() + 1);
  for (const auto& w : request.argv) args.push_back(const_cast<char*>(w.c_str()));
  args.push_back(nullptr);

  auto path = program_path(request.argv[0], envp, cwd);
  int rc = path ? ::posix_spawn(&child.pid, path->c_str(), &a.actions, &a.attr, args.data(),
                                env_ptrs.data())
                : ENOENT;
  if (rc != 0) {
    std::string what = "cannot run " + request.argv[0];
    if (request.cwd) what += " in " + *request.cwd;
    throw_errno(rc, what);
  }
  return child;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno, "waitpid");
  }
  return status;
}

void reap_in_background(pid_t pid, std::function<void(int status)> on_end) {
  if (pid <= 0) return;
  Reaper::instance().add(pid, std::move(on_end));
}

std::optional<bool> reaper_alive(pid_t pid) { return Reaper::instance().alive(pid); }

std::size_t reaper_pending() { return Reaper::instance().pending(); }

}  // namespace common
