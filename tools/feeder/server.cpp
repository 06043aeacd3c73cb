/*
 * Answers requests one at a time with the latest wait, which the queue checker thread writes and
 * the server thread reads under a mutex. The loop receives, responds and sends until a quit
 * message has been answered or the socket fails.
 */
#include <nanomsg/nn.h>
#include <unistd.h>

#include <cerrno>

#include "tools/feeder/droop.hpp"
#include "tools/feeder/say.hpp"
#include "tools/feeder/tidemark_server.hpp"

namespace tidemark_server {

double current_delay = 0;
std::mutex current_delay_mutex;

void store_current_delay(double delay) {
  std::lock_guard lock(current_delay_mutex);
  current_delay = delay;
}

double read_current_delay() {
  std::lock_guard lock(current_delay_mutex);
  return current_delay;
}

Reply respond(const std::string& msg_in, std::int64_t& count) {
  if (msg_in == "quit") return {"Ok, quitting", true};
  if (msg_in.starts_with("ping")) {
    ++count;
    // The process id lets ping_self tell this server from another one answering at the same
    // address.
    return {std::to_string(getpid())};
  }
  count = count > count_limit ? 0 : count + 1;
  // Read once, so that both places in the reply show the same wait even if the checker stores a
  // new one meanwhile.
  std::string d = number_text(read_current_delay());
  return {d + " hello " + msg_in + " you waited " + d + " seconds"};
}

void server(zv::nn::Socket& soc) {
  feeder::say("server starting");
  std::int64_t count = 0;
  try {
    for (;;) {
      auto msg_in = soc.receive();
      if (!msg_in) continue;
      if (count % 1000 == 0)
        feeder::say("server received: " + *msg_in + ", count=" + std::to_string(count));
      Reply reply = respond(*msg_in, count);
      soc.send(reply.text);
      if (reply.quit) return;
    }
  } catch (const zv::nn::SocketError& e) {
    // The library shutting down is how the program stops a waiting server.
    if (e.code != ETERM && e.code != EBADF) feeder::say(std::string("server stopped: ") + e.what());
  }
}

}  // namespace tidemark_server
