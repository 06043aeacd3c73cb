// The smaller procedures of the server unit: the -ping command and the
// liveness probe that runs it, the login check, the idle time-out, the
// process signature and the reply encoder.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/zelvar.hpp"
#include "platform/value.hpp"

namespace server {

// server:get-best-guess-address: the host's IPv4 address as dotted text,
// the last of its addresses that does not begin with 127, else its single
// looked-up address. Throws when the name cannot be looked up.
std::string get_best_guess_address(const std::string& host);

// This process's own command line, word for word (from /proc).
std::vector<std::string> command_line_words();
// The choice itself, given the host's addresses in order and its single
// looked-up address.
std::string best_guess_from(const std::vector<std::array<unsigned char, 4>>& addresses,
                            const std::array<unsigned char, 4>& single);

// server:get-timeout: [server] timeout in hours as seconds; 60 when unset
// or not a number.
double get_timeout(const zelvar::area& area);

// A host name or an IPv4/IPv6 literal, and a port from 1 to 65535: what may
// go into the ping's command line.
bool usable_host(const std::string& host);
std::optional<int> usable_port(const std::string& port);

// server:ping (-ping HOST:PORT with -run-id): logs in to the server with the
// area's key and ends the process through zv::Fatal: status 0 after
// "LOGIN_OK", 1 after "LOGIN_FAILED" or an error line. Without a usable
// host and port the run's newest running server in the registry is pinged,
// after a NOTE naming it on standard error; "ERROR: bad host:port" when
// there is none.
// The caller has set the area up.
[[noreturn]] void ping(std::optional<int> run_id, const std::string& host_port, zelvar::area& area);

// server:ping-server: runs `zelvar -run-id N -ping IFACE:PORT` (argument
// vector, no shell) and answers true only when its last output line is
// "LOGIN_OK". An unusable interface or port starts nothing.
bool ping_server(int run_id, const std::string& iface, int port);

// server:login: the caller's area path against the area's, exactly.
bool login(const std::string& caller_path, const zelvar::area& area);

// server:mk-signature: the MD5 (32 lower-case hexadecimal digits) of the
// written list (current directory, command-line words).
std::string mk_signature();
// The text that mk_signature digests.
std::string signature_text(const std::string& cwd, const std::vector<std::string>& words);
// server:get-client-signature: *my-client-signature*, made on first use.
std::string get_client_signature();

// server:reply: the encoded #(success signature result) for http and rpc;
// the result itself for fs; for any other transport (zmq too: no ZeroMQ
// socket exists here) the ERROR line and the result unchanged.
zv::Value reply(const zv::Value& return_addr, const zv::Value& qry_sig, const zv::Value& success,
                const zv::Value& result, const zelvar::area& area);

}  // namespace server
