// The evaluator itself, built as a module of its own that the programs load
// when they first evaluate (platform/scheme.cpp): a program that never
// evaluates does not load or link the Scheme library and its collector.
#include <fmt/format.h>
#include <libguile.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/scheme_module.hpp"

// All Guile work runs on one evaluator thread that lives as long as the
// process: the collector aborts ("Signals delivery fails constantly") when
// a thread that has been in Guile exits while another collects, and callers'
// threads come and go. Callers hand their work over and wait.
//
// How this file keeps C++ and Guile apart:
// - Every call into Scheme code goes through guarded_apply: a continuation
//   barrier around a plain function, and Scheme helpers that catch every
//   throw themselves. So no Guile non-local exit ever passes a C++ frame.
// - In C++ frames only Guile calls that cannot throw are made: type tests,
//   accessors after their type test, and allocations of valid data.
// - The registry's procedures are called from one generic subr; their C++
//   exceptions are caught there and raised as Scheme errors only after every
//   C++ object of the call is gone.

namespace zv::scheme {

namespace {

// The Scheme side: each helper returns (#t value . display-text) or
// (#f . message).
constexpr const char* helpers_text = R"scm(
(let* ((message
        (lambda (key args)
          (catch #t
            (lambda ()
              (string-trim-right
               (call-with-output-string
                (lambda (port) (print-exception port #f key args)))))
            (lambda _
              (call-with-output-string
               (lambda (port) (write key port) (display " " port) (write args port)))))))
       (guarded
        (lambda (thunk)
          (catch #t
            (lambda ()
              (let ((v (thunk)))
                (cons #t (cons v (call-with-output-string (lambda (port) (display v port)))))))
            (lambda (key . args) (cons #f (message key args))))))
       (read-first
        (lambda (text)
          (let ((x (call-with-input-string text
                     (lambda (port) (set-port-filename! port "input") (read port)))))
            (if (eof-object? x) (error "no expression to evaluate") x)))))
  (vector
   (lambda (text module) (guarded (lambda () (eval (read-first text) module))))
   (lambda (text module)
     (guarded
      (lambda ()
        (call-with-input-string text
          (lambda (port)
            (let loop ((last (if #f #f)))
              (let ((x (read port)))
                (if (eof-object? x) last (loop (eval x module))))))))))
   (lambda (text module args)
     (guarded (lambda () (apply (eval (read-first text) module) args))))
   (lambda (name module args)
     (guarded (lambda () (apply (module-ref module name) args))))
   (lambda (path module)
     (guarded
      (lambda ()
        (save-module-excursion
         (lambda () (set-current-module module) (primitive-load path))))))
   (lambda (module name call)
     (guarded
      (lambda ()
        (let ((proc (lambda args (apply call name args))))
          (set-procedure-property! proc 'name name)
          (module-define! module name proc)))))))
)scm";

enum Helper { h_eval_one, h_eval_all, h_apply_text, h_call, h_load, h_bind, h_count };

struct Bridge {
  bool ready = false;
  SCM module = SCM_BOOL_F;
  SCM helpers[h_count] = {};
  SCM call_subr = SCM_BOOL_F;
  SCM handle_type = SCM_BOOL_F;
  SCM misc_error = SCM_BOOL_F;

  std::mutex bind_mutex;
  std::set<std::string, std::less<>> bound;
  std::uint64_t bound_generation = std::numeric_limits<std::uint64_t>::max();

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::packaged_task<Result()>> queue;
  bool started = false;
  // Set in the child of a fork: the evaluator thread did not come along.
  std::atomic<bool> forked{false};
};

// Never destroyed: the evaluator thread lives until the process ends.
Bridge& g = *std::make_unique<Bridge>().release();
// The program's registry, handed over when the module is loaded.
const module::Host* host = nullptr;
std::once_flag init_once;
thread_local bool on_evaluator_thread = false;
// A zv::Fatal that a registered procedure threw: it leaves the procedure as
// a Scheme error, and when the evaluation fails with it, it reaches the
// caller as itself once Guile is left.
thread_local std::exception_ptr pending_fatal;

constexpr std::size_t max_depth = 1000;

// ---- text conversion ------------------------------------------------------

// Guile refuses malformed UTF-8 with an error; texts here are bytes, so
// malformed sequences become U+FFFD instead.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0;
    for (std::size_t k = 1; ok && k < n; ++k) ok = cont(i + k);
    if (ok && n > 1) {
      std::uint32_t cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static constexpr std::uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

SCM make_string(std::string_view s) {
  std::string v = valid_utf8(s);
  return scm_from_utf8_stringn(v.data(), v.size());
}

SCM make_symbol(std::string_view s) {
  std::string v = valid_utf8(s);
  return scm_from_utf8_symboln(v.data(), v.size());
}

// The UTF-8 text of a Scheme string (the caller has checked scm_is_string).
std::string text_of(SCM str) {
  std::size_t len = 0;
  std::unique_ptr<char, decltype(&std::free)> p(scm_to_utf8_stringn(str, &len), &std::free);
  return std::string(p.get(), len);
}

// ---- values ---------------------------------------------------------------

bool is_handle(SCM x) { return SCM_STRUCTP(x) && scm_is_eq(SCM_STRUCT_VTABLE(x), g.handle_type); }

SCM make_handle(const procs::Object& o) {
  SCM h = scm_make_foreign_object_0(g.handle_type);
  scm_foreign_object_unsigned_set_x(h, 0, static_cast<scm_t_bits>(o.id()));
  return h;
}

SCM to_scm(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Boolean:
      return scm_from_bool(v.as_bool());
    case Value::Kind::Integer:
      return scm_from_int64(v.as_integer());
    case Value::Kind::Real:
      return scm_from_double(v.as_real());
    case Value::Kind::Text:
      return make_string(v.as_text());
    case Value::Kind::Symbol:
      return make_symbol(v.symbol_name());
    case Value::Kind::List: {
      SCM out = v.tail() ? to_scm(*v.tail()) : SCM_EOL;
      const auto& items = v.items();
      for (auto it = items.rbegin(); it != items.rend(); ++it) out = scm_cons(to_scm(*it), out);
      return out;
    }
    case Value::Kind::Vector: {
      const auto& items = v.items();
      SCM vec = scm_c_make_vector(items.size(), SCM_BOOL_F);
      for (std::size_t i = 0; i < items.size(); ++i)
        SCM_SIMPLE_VECTOR_SET(vec, i, to_scm(items[i]));
      return vec;
    }
  }
  return SCM_BOOL_F;
}

SCM to_scm(const procs::Arg& a) {
  return a.is_object() ? make_handle(a.object()) : to_scm(a.value());
}

SCM to_scm_list(const procs::Args& args) {
  SCM out = SCM_EOL;
  for (auto it = args.rbegin(); it != args.rend(); ++it) out = scm_cons(to_scm(*it), out);
  return out;
}

std::optional<Value> from_scm(SCM x, std::size_t depth = 0) {
  if (depth > max_depth) return std::nullopt;
  if (scm_is_bool(x)) return Value(scm_is_true(x));
  if (scm_is_exact_integer(x)) {
    if (scm_is_signed_integer(x, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max()))
      return Value(static_cast<long long>(scm_to_int64(x)));
    return Value(scm_to_double(x));
  }
  if (scm_is_real(x)) return Value(scm_to_double(x));
  if (scm_is_string(x)) return Value(text_of(x));
  if (scm_is_symbol(x)) return Value::symbol(text_of(scm_symbol_to_string(x)));
  if (SCM_CHARP(x)) return Value(text_of(scm_string(scm_list_1(x))));
  if (scm_is_null(x)) return Value::nil();
  if (scm_is_pair(x)) {
    ValueList items;
    // The slow pointer moves every second step: the walk meets it again
    // only when the list is circular.
    SCM slow = x;
    SCM p = x;
    for (std::size_t n = 1; scm_is_pair(p); ++n) {
      auto item = from_scm(SCM_CAR(p), depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      p = SCM_CDR(p);
      if (n % 2 == 0) slow = SCM_CDR(slow);
      if (scm_is_eq(p, slow)) return std::nullopt;
    }
    if (scm_is_null(p)) return Value::list(std::move(items));
    auto tail = from_scm(p, depth + 1);
    if (!tail) return std::nullopt;
    return Value::dotted(std::move(items), std::move(*tail));
  }
  if (scm_is_vector(x)) {
    ValueList items;
    std::size_t n = SCM_SIMPLE_VECTOR_LENGTH(x);
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto item = from_scm(SCM_SIMPLE_VECTOR_REF(x, i), depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    }
    return Value::vector(std::move(items));
  }
  return std::nullopt;
}

// ---- calling Scheme -------------------------------------------------------

struct ApplyData {
  SCM proc;
  SCM args;
  SCM result;
};

extern "C" void* apply_body(void* p) {
  auto* d = static_cast<ApplyData*>(p);
  d->result = scm_apply_0(d->proc, d->args);
  return d;
}

// The helper's outcome, or SCM_UNDEFINED when something escaped it anyway
// (the barrier has printed it then).
SCM guarded_apply(SCM proc, SCM args) {
  ApplyData d{proc, args, SCM_UNDEFINED};
  if (!scm_c_with_continuation_barrier(apply_body, &d)) return SCM_UNDEFINED;
  return d.result;
}

Result unpack(SCM outcome) {
  Result r;
  if (SCM_UNBNDP(outcome) || !scm_is_pair(outcome)) {
    r.error = "the evaluator gave no result";
    return r;
  }
  SCM payload = SCM_CDR(outcome);
  if (scm_is_false(SCM_CAR(outcome))) {
    r.error = scm_is_string(payload) ? text_of(payload) : "unknown evaluator error";
    return r;
  }
  r.ok = true;
  SCM v = SCM_CAR(payload);
  if (scm_is_string(SCM_CDR(payload))) r.display = text_of(SCM_CDR(payload));
  if (!is_handle(v)) r.value = from_scm(v);
  return r;
}

// Makes every registered name a procedure of the global environment. Names
// bound once are left alone, so a Scheme redefinition of one stays in force.
void sync_bindings() {
  std::uint64_t gen = host->generation();
  std::lock_guard lock(g.bind_mutex);
  if (gen == g.bound_generation) return;
  for (const auto& name : host->names()) {
    if (g.bound.count(name)) continue;
    guarded_apply(g.helpers[h_bind], scm_list_3(g.module, make_symbol(name), g.call_subr));
    g.bound.insert(name);
  }
  g.bound_generation = gen;
}

// The registry procedure's result, or SCM_BOOL_F with *failure set to the
// message. Every C++ object of the call lives and dies in here.
SCM dispatch(SCM name, SCM rest, SCM* failure) {
  try {
    if (!scm_is_symbol(name)) throw procs::Error("bad procedure name");
    std::string n = text_of(scm_symbol_to_string(name));
    procs::Args args;
    std::size_t i = 0;
    for (SCM p = rest; scm_is_pair(p); p = SCM_CDR(p), ++i) {
      SCM a = SCM_CAR(p);
      if (is_handle(a)) {
        args.emplace_back(procs::Object::from_id(scm_foreign_object_unsigned_ref(a, 0)));
      } else if (auto v = from_scm(a)) {
        args.emplace_back(std::move(*v));
      } else {
        throw procs::Error(
            fmt::format("argument {} cannot be passed (it has no data form)", i + 1));
      }
    }
    Value result;
    module::Failure failed;
    if (host->call(n, args, &result, &failed)) return to_scm(result);
    if (failed.fatal) pending_fatal = std::make_exception_ptr(Fatal(failed.message, failed.status));
    *failure = make_string(failed.message);
    return SCM_BOOL_F;
  } catch (const Fatal& e) {
    pending_fatal = std::current_exception();
    *failure = make_string(e.what());
  } catch (const std::exception& e) {
    *failure = make_string(e.what());
  } catch (...) {
    *failure = make_string("unknown failure");
  }
  return SCM_BOOL_F;
}

// The subr behind every registered name: (zv-call name arg ...). No C++
// object is alive in this frame when scm_error_scm leaves it.
extern "C" SCM call_registered(SCM name, SCM rest) {
  SCM failure = SCM_BOOL_F;
  SCM result = dispatch(name, rest, &failure);
  if (scm_is_true(failure))
    scm_error_scm(g.misc_error, scm_symbol_to_string(name), scm_from_utf8_string("~A"),
                  scm_list_1(failure), SCM_BOOL_F);
  return result;
}

extern "C" void* init_body(void*) {
  g.module = scm_permanent_object(scm_c_resolve_module("guile-user"));
  g.misc_error = scm_permanent_object(scm_from_utf8_symbol("misc-error"));
  // Ports write UTF-8 whatever the process's locale, which the library
  // leaves alone.
  scm_c_eval_string(
      "(begin (set-port-encoding! (current-output-port) \"UTF-8\")"
      " (set-port-encoding! (current-error-port) \"UTF-8\")"
      " (set-port-encoding! (current-input-port) \"UTF-8\"))");
  SCM vec = scm_permanent_object(scm_c_eval_string(helpers_text));
  for (int i = 0; i < h_count; ++i) g.helpers[i] = SCM_SIMPLE_VECTOR_REF(vec, i);
  g.call_subr = scm_permanent_object(
      scm_c_make_gsubr("zv-call", 1, 0, 1, reinterpret_cast<scm_t_subr>(&call_registered)));
  g.handle_type = scm_permanent_object(scm_make_foreign_object_type(
      scm_from_utf8_symbol("zv-handle"), scm_list_1(scm_from_utf8_symbol("id")), nullptr));
  g.ready = true;
  return nullptr;
}

// Starts the evaluator thread once, and waits until it is ready.
void start();

// Runs f in Guile mode on the evaluator thread and waits for it; a call
// made from the evaluator thread itself (a registered procedure evaluating
// again) runs at once. f must not throw Scheme errors (see the top of the
// file); its C++ exceptions reach the caller.
template <class F>
Result in_guile(F&& f) {
  if (g.forked) {
    // A forked copy has only the thread that forked, and the evaluator's
    // state may be half-changed: it never evaluates. A copy of the program
    // that must go on is the program started again.
    Result r;
    r.error = "the evaluator is not available in a forked copy of the process";
    return r;
  }
  start();
  if (!g.ready) {
    Result r;
    r.error = "the evaluator could not be started";
    return r;
  }
  auto job = [&]() -> Result {
    sync_bindings();
    Result r = f();
    // Scheme code that catches every error (a console's loop, say) has
    // handled it; otherwise the evaluation ends with the Fatal itself.
    std::exception_ptr fatal = std::exchange(pending_fatal, nullptr);
    if (fatal && !r.ok) std::rethrow_exception(fatal);
    return r;
  };
  if (on_evaluator_thread) return job();
  std::packaged_task<Result()> task(job);
  auto done = task.get_future();
  {
    std::lock_guard lock(g.queue_mutex);
    g.queue.push_back(std::move(task));
  }
  g.queue_cv.notify_one();
  return done.get();
}

extern "C" void* serve(void*) {
  on_evaluator_thread = true;
  scm_c_with_continuation_barrier(init_body, nullptr);
  {
    std::lock_guard lock(g.queue_mutex);
    g.started = true;
  }
  g.queue_cv.notify_all();
  for (;;) {
    std::packaged_task<Result()> task;
    {
      std::unique_lock lock(g.queue_mutex);
      g.queue_cv.wait(lock, [] { return !g.queue.empty(); });
      task = std::move(g.queue.front());
      g.queue.pop_front();
    }
    task();
  }
  return nullptr;
}

// The Evaluator's calls: only data leaves them, never an exception.
void start() {
  std::call_once(init_once, [] {
    pthread_atfork(nullptr, nullptr, [] { g.forked = true; });
    std::thread([] { scm_with_guile(serve, nullptr); }).detach();
    std::unique_lock lock(g.queue_mutex);
    g.queue_cv.wait(lock, [] { return g.started; });
  });
}

template <class F>
bool answer(F&& evaluation, Result* result, module::Failure* failure) noexcept {
  try {
    *result = in_guile(evaluation);
    return true;
  } catch (...) {
    return module::failure_of_current_exception(failure);
  }
}

bool init(module::Failure* failure) noexcept {
  try {
    start();
    return true;
  } catch (...) {
    return module::failure_of_current_exception(failure);
  }
}

bool eval_one(std::string_view text, Result* result, module::Failure* failure) noexcept {
  return answer(
      [&] {
        return unpack(
            guarded_apply(g.helpers[h_eval_one], scm_list_2(make_string(text), g.module)));
      },
      result, failure);
}

bool eval_all(std::string_view text, Result* result, module::Failure* failure) noexcept {
  return answer(
      [&] {
        return unpack(
            guarded_apply(g.helpers[h_eval_all], scm_list_2(make_string(text), g.module)));
      },
      result, failure);
}

bool apply_text(std::string_view text, const procs::Args& args, Result* result,
                module::Failure* failure) noexcept {
  return answer(
      [&] {
        return unpack(guarded_apply(g.helpers[h_apply_text],
                                    scm_list_3(make_string(text), g.module, to_scm_list(args))));
      },
      result, failure);
}

bool call(std::string_view name, const procs::Args& args, Result* result,
          module::Failure* failure) noexcept {
  return answer(
      [&] {
        return unpack(guarded_apply(g.helpers[h_call],
                                    scm_list_3(make_symbol(name), g.module, to_scm_list(args))));
      },
      result, failure);
}

bool load(const std::string& path, Result* result, module::Failure* failure) noexcept {
  return answer(
      [&] {
        return unpack(guarded_apply(g.helpers[h_load], scm_list_2(make_string(path), g.module)));
      },
      result, failure);
}

const module::Evaluator evaluator{module::version, init, eval_one, eval_all,
                                  apply_text,      call, load};

}  // namespace
}  // namespace zv::scheme

extern "C" __attribute__((visibility("default"))) const zv::scheme::module::Evaluator*
zv_scheme_evaluator(const zv::scheme::module::Host* host) {
  if (!host || host->version != zv::scheme::module::version) return nullptr;
  zv::scheme::host = host;
  return &zv::scheme::evaluator;
}
