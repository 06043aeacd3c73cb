// The HTTP module: the programs' requests and listeners on the HTTP
// library, behind the interface of remote/http_module.hpp. Built as
// libzv_http.so and loaded by remote/http_library.cpp on first use.
#include <httplib.h>
#include <sys/socket.h>

#include <exception>
#include <utility>

#include "remote/http_module.hpp"
#include "remote/http_module/worker_pool.hpp"

namespace http_module {

namespace {

void set_timeouts(httplib::Client& cli, double t) {
  const auto sec = static_cast<time_t>(t);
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
    for (const auto& f : fields) items.push_back({f.name, f.value, "", ""});
    auto r = cli.Post(path, items);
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
    return post_on(cli_, path, fields, timeout_s);
  }

 private:
  httplib::Client cli_;
};

std::unique_ptr<Connection> connect(const std::string& host, int port) {
  return std::make_unique<KeptConnection>(host, port);
}

std::optional<std::string> form_field(const httplib::Request& req, const std::string& name) {
  if (req.has_param(name)) return req.get_param_value(name);
  if (req.has_file(name)) return req.get_file_value(name).content;
  return std::nullopt;
}

void send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body, r.content_type);
}

class HttpListener : public Listener {
 public:
  HttpListener(const ListenerOptions& o, std::vector<Route> routes) {
    svr_.set_tcp_nodelay(true);
    svr_.set_payload_max_length(o.payload_max_length);
    svr_.set_keep_alive_max_count(o.keep_alive_max_count);
    svr_.set_keep_alive_timeout(o.keep_alive_timeout_s);
    svr_.set_read_timeout(o.read_timeout_s);
    // The library takes ownership of the queue it is handed.
    const std::size_t initial = o.workers_initial, most = o.workers_most;
    svr_.new_task_queue = [initial, most] { return new WorkerPool(initial, most); };
    svr_.set_socket_options([on_socket = o.on_socket](int fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (on_socket) on_socket(fd);
    });
    svr_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          send(res, {500, "server error"});
        });
    for (auto& route : routes) {
      auto h = [handler = std::move(route.handler)](const httplib::Request& req,
                                                    httplib::Response& res) {
        Request request{req.path,
                        [&req](const std::string& name) { return form_field(req, name); }};
        Reply reply;
        try {
          handler(request, reply);
        } catch (...) {
          reply = {500, "server error"};
        }
        send(res, reply);
      };
      if (route.post)
        svr_.Post(route.pattern, std::move(h));
      else
        svr_.Get(route.pattern, std::move(h));
    }
  }

  bool bind(const std::string& host, int port) override { return svr_.bind_to_port(host, port); }
  bool listen_after_bind() override { return svr_.listen_after_bind(); }
  void stop() override { svr_.stop(); }

 private:
  httplib::Server svr_;
};

std::unique_ptr<Listener> make_listener(const ListenerOptions& options, std::vector<Route> routes) {
  return std::make_unique<HttpListener>(options, std::move(routes));
}

const Module module{version, post_form, connect, make_listener};

}  // namespace

}  // namespace http_module

extern "C" __attribute__((visibility("default"))) const http_module::Module* zv_http_module() {
  return &http_module::module;
}
