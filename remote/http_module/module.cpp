// The HTTP module: the programs' requests on the HTTP
// library, behind the interface of remote/http_module.hpp. Built as
// libzv_http.so and loaded by remote/http_library.cpp on first use.
#include <httplib.h>

#include <exception>
#include <utility>

#include "remote/http_module.hpp"

namespace http_module {

namespace {

void set_timeouts(httplib::Client& cli, double t) {
  const auto sec = static_cast<time_t>(t);
  // The fraction is passed as microseconds: 2.5 gives sec 2 and usec 500000.
  const auto usec = static_cast<time_t>((t - static_cast<double>(sec)) * 1e6);
  cli.set_connection_timeout(sec, usec);
  cli.set_read_timeout(sec, usec);
  cli.set_write_timeout(sec, usec);
}

// One multipart form post on the client, its answer or its error.
Answer post_on(httplib::Client& cli, const std::string& path, const std::vector<Field>& fields,
               double timeout_s) {
  Answer a;
  try {
    set_timeouts(cli, timeout_s);
    httplib::MultipartFormDataItems items;
    // The empty filename and content type make each item a plain form field, not a file.
    for (const auto& f : fields) items.push_back({f.name, f.value, "", ""});
    auto r = cli.Post(path, items);
    // Any response counts as ok, a 404 or 500 included, so callers must check status too.
    if (r) {
      a.ok = true;
      a.status = r->status;
      a.body = std::move(r->body);
    } else {
      a.error = httplib::to_string(r.error());
    }
  } catch (const std::exception& e) {
    a.error = e.what();
  }
  return a;
}

Answer post_form(const std::string& host, int port, const std::string& path,
                 const std::vector<Field>& fields, double timeout_s) {
  // Constructing the client happens outside post_on's own try, so an exception from it is turned
  // into an Answer here.
  try {
    httplib::Client cli(host, port);
    cli.set_keep_alive(false);
    cli.set_tcp_nodelay(true);
    return post_on(cli, path, fields, timeout_s);
  } catch (const std::exception& e) {
    Answer a;
    a.error = e.what();
    return a;
  }
}

class KeptConnection : public Connection {
 public:
  KeptConnection(const std::string& host, int port) : cli_(host, port) {
    cli_.set_keep_alive(true);
    cli_.set_tcp_nodelay(true);
  }
  Answer post_form(const std::string& path, const std::vector<Field>& fields,
                   double timeout_s) override {
    // The timeouts are set again on each request, so one call's timeout_s does not carry over to
    // the next.
    return post_on(cli_, path, fields, timeout_s);
  }

 private:
  httplib::Client cli_;
};

std::unique_ptr<Connection> connect(const std::string& host, int port) {
  // Unlike post_form, nothing is caught here: an exception from building the client reaches the
  // caller.
  return std::make_unique<KeptConnection>(host, port);
}

// The initializers are positional and must follow the member order of Module.
const Module module{version, post_form, connect};

}  // namespace

}  // namespace http_module

// C linkage keeps the name unmangled, so dlsym finds it under entry_point; the two spellings must
// match. The returned table is static, so the caller must not free it.
extern "C" __attribute__((visibility("default"))) const http_module::Module* zv_http_module() {
  return &http_module::module;
}
