/*
 * Provides the pieces that servers and their callers share: choosing the address to advertise,
 * checking host and port text, pinging, answering logins, signing the client and packing replies.
 * A ping ends its process with a verdict on standard output, so ping_server runs it in a child and
 * reads the last line. Login also stamps the shared access time that the RPC keep-alive loop
 * watches. The client signature is made once from the working directory and command line, then
 * kept in process-wide state.
 */
#include "remote/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config_table.hpp"
#include "common/debug.hpp"
#include "common/helper_program.hpp"
#include "common/process.hpp"
#include "common/state.hpp"
#include "db/encoding.hpp"
#include "db/rundb.hpp"
#include "platform/clock.hpp"
#include "platform/codec.hpp"
#include "platform/fatal.hpp"
#include "remote/http_transport.hpp"
#include "remote/rmt_db.hpp"
#include "stores/monitor.hpp"
#include "stores/servers.hpp"

namespace server {

namespace {

std::string dotted(const std::array<unsigned char, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace

std::string best_guess_from(const std::vector<std::array<unsigned char, 4>>& addresses,
                            const std::array<unsigned char, 4>& single) {
  std::optional<std::array<unsigned char, 4>> chosen;
  for (const auto& a : addresses)
    if (a[0] != 127) chosen = a;
  return dotted(chosen.value_or(single));
}

std::string get_best_guess_address(const std::string& host) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  // Without a socket type the lookup may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res)
    throw std::runtime_error("cannot look up the host " + host + ": " + ::gai_strerror(rc));
  std::vector<std::array<unsigned char, 4>> addresses;
  for (addrinfo* p = res; p; p = p->ai_next) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    std::array<unsigned char, 4> a;
    // The address is stored in network byte order, so the first byte is the first number of the
    // dotted form.
    std::memcpy(a.data(), &sin->sin_addr, 4);
    addresses.push_back(a);
  }
  ::freeaddrinfo(res);
  // The front exists: an empty result list was turned into an exception above.
  return best_guess_from(addresses, addresses.front());
}

// The setting is in hours and the result in seconds, so "0.5" gives 1800. A missing or empty
// value, or text with anything beyond the number such as "2h", gives 60 seconds.
double get_timeout(const zelvar::area& area) {
  const auto text = configf::lookup(area.configdat.get(), "server", "timeout");
  if (!text || text->empty()) return 60;
  double hours = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, hours);
  if (ec != std::errc() || p != end) return 60;
  return hours * 60 * 60;
}

bool usable_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) return true;
  // A host name: labels of letters, digits and inner dashes.
  std::size_t label = 0;
  // Starting as if after a dot; label counts the characters since the last one. So "a-b.c" passes,
  // while "-a", "a-.b", "a..b" and a trailing dot are rejected.
  char prev = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || (c == '-' && label > 0)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  return label > 0 && prev != '-';
}

// The whole text must be a number from 1 to 65535: "8080" passes, while "80a", "+80", "0" and
// "70000" do not.
std::optional<int> usable_port(const std::string& port) {
  int n = 0;
  const char* end = port.data() + port.size();
  auto [p, ec] = std::from_chars(port.data(), end, n);
  if (port.empty() || ec != std::errc() || p != end || n < 1 || n > 65535) return std::nullopt;
  return n;
}

namespace {

// The line is printed before the throw because ping_server, reading from outside, judges by that
// output.
[[noreturn]] void end_with(const std::string& line, int status) {
  std::cout << line << std::endl;
  throw zv::Fatal(line, status);
}

}  // namespace

void ping(std::optional<int> run_id, const std::string& host_port, zelvar::area& area) {
  std::vector<std::string> pieces;
  // Splits at colons and drops empty pieces. For "node1:8080" the pieces are "node1" and "8080";
  // start then becomes 11, past the size of 10, and the loop ends.
  for (std::size_t start = 0; start <= host_port.size();) {
    const std::size_t colon = host_port.find(':', start);
    const std::size_t stop = colon == std::string::npos ? host_port.size() : colon;
    if (stop > start) pieces.push_back(host_port.substr(start, stop - start));
    start = stop + 1;
  }
  std::optional<std::pair<std::string, int>> target;
  if (pieces.size() == 2 && usable_host(pieces[0]))
    if (auto port = usable_port(pieces[1])) target.emplace(pieces[0], *port);

  if (!run_id) {
    debug::print(0, "ERROR: must specify run-id when doing ping, -run-id n");
    end_with("ERROR: No run-id", 1);
  }
  // Without a usable address the run's newest running server is asked, and
  // the note says which: an answer is never taken for one nobody named.
  if (!target) {
    const db::dbdat mdb = tasks::open_db(area);
    const auto handle = mdb ? db::delay_if_busy(mdb, area) : nullptr;
    const auto rec = handle ? tasks::get_server(*handle, *run_id) : std::nullopt;
    // The registry's address passes the same host and port limits as one typed by the user.
    if (!rec || !usable_host(rec->interface) || rec->port < 1 || rec->port > 65535)
      end_with("ERROR: bad host:port", 1);
    target.emplace(rec->interface, static_cast<int>(rec->port));
    // Flushed first, so earlier output appears ahead of the note; the note goes to standard error
    // and leaves standard output to the verdict.
    std::cout.flush();
    std::cerr << "NOTE: " << host_port << " is not HOST:PORT; pinging the run's server at "
              << target->first << ":" << target->second << std::endl;
  }

  const auto conn = http_transport::client_connect(target->first, target->second, area);
  const zv::Value answer = rmt::login_no_auto_client_setup(conn, *run_id, area);
  // Success needs a non-empty list whose first element is true; any other shape of answer counts
  // as a failed login.
  if (answer.is_proper_list() && !answer.items().empty() && answer[0].is_true())
    end_with("LOGIN_OK", 0);
  end_with("LOGIN_FAILED", 1);
}

// Runs the ping as a child process, since ping always ends by throwing Fatal. Only the last line
// counts, so output before the verdict does no harm, and a child that prints nothing or cannot be
// run gives false.
bool ping_server(int run_id, const std::string& iface, int port) {
  if (!usable_host(iface) || port < 1 || port > 65535) return false;
  std::string last = "NOREPLY";
  try {
    common::stream_lines(
        common::helper_program("zelvar"),
        {"-run-id", std::to_string(run_id), "-ping", iface + ":" + std::to_string(port)},
        [&](const std::string& line) { last = line; });
  } catch (const std::exception&) {
    return false;
  }
  return last == "LOGIN_OK";
}

bool login(const std::string& caller_path, const zelvar::area& area) {
  // Stamped before the paths are compared, so a refused login also postpones the idle shutdown in
  // rpc_transport::keep_alive.
  common::last_db_access = zv::clock::now_seconds();
  if (area.path == caller_path) {
    debug::print_info(2, "login successful");
    return true;
  }
  debug::print_info(2, "login failed");
  return false;
}

namespace {

// Quotes a string and puts a backslash before each quote and backslash, so the end of one word
// cannot be confused with its content in the signed text.
std::string written(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Directory /tmp with the words ls and -l gives ("/tmp" ("ls" "-l")); no words give an empty inner
// list.
std::string signature_text(const std::string& cwd, const std::vector<std::string>& words) {
  std::string text = "(" + written(cwd) + " (";
  bool first = true;
  for (const auto& w : words) {
    if (!first) text += ' ';
    first = false;
    text += written(w);
  }
  return text + "))";
}

// The same directory and command line give the same signature. The error-code form keeps a working
// directory that cannot be read from throwing.
std::string mk_signature() {
  std::error_code ec;
  const std::string text =
      signature_text(std::filesystem::current_path(ec).string(), command_line_words());
  return zv::codec::md5_hex(text);
}

std::string get_client_signature() {
  if (auto sig = common::my_client_signature.get()) return *sig;
  // Made outside the lock, so two threads may both compute it; the test under the lock then gives
  // both the same stored value.
  const std::string made = mk_signature();
  // Whoever sets it first fixes it for the process.
  return common::my_client_signature.with([&](auto& s) {
    if (!s) s = made;
    return *s;
  });
}

// For rpc and http the answer is an encoded vector in the order success, query signature, result,
// which the reader must follow. For fs the bare result is returned, without the success flag, and
// an unknown transport does the same after logging an error.
zv::Value reply(const zv::Value& return_addr, const zv::Value& qry_sig, const zv::Value& success,
                const zv::Value& result, const zelvar::area& area) {
  debug::print_info(11, "server:reply return-addr=", return_addr, ", result=", result);
  const std::string& t = area.transport;
  if (t == "rpc" || t == "http")
    return zv::Value(db::encode_text(zv::Value::vector({success, qry_sig, result})));
  if (t == "fs") return result;
  debug::print(0, "ERROR: unrecognised transport type: ", t);
  return result;
}

// This process's own command line, word for word.
std::vector<std::string> command_line_words() { return process::command_words(::getpid()); }

}  // namespace server
