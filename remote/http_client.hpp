// The client side of a run server's /api: a keep-alive HTTP/1.1 connection
// of our own that posts a multipart form and reads its answer. A test
// process talks to its run's server with it; it needs no library beyond the
// C library, so a program that makes a few requests and ends pays for the
// requests only (the HTTP library's module with its TLS and compression
// libraries costs more to load than a test's whole exchange with its server).
#pragma once

#include <memory>
#include <string>

#include "remote/http_module.hpp"

namespace http_client {

// The longest answer read; a longer one fails the request.
inline constexpr std::size_t max_answer_bytes = 256u * 1024 * 1024;

// A connection to host:port (a numeric address or a name); nothing is sent
// until its first request. Each request goes on the same connection while
// the server keeps it open; one the server has closed meanwhile is opened
// again before the request is sent, and a request is never sent twice.
std::unique_ptr<http_module::Connection> connect(const std::string& host, int port);

}  // namespace http_client
