// Reads back one "Running: " line of the feeder driver.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

namespace feeder_test {

// Holds just the parts that vary between passes; the fixed words are checked and dropped.
struct PassLine {
  std::string address;
  std::int64_t counter = -1;
  int random = -1;
};

inline std::optional<PassLine> parse_pass_line(const std::string& line) {
  std::istringstream in(line);
  std::string running, client, address, bsub, job, extra;
  PassLine pass;
  if (!(in >> running >> client >> address >> bsub >> job >> pass.counter >> pass.random))
    return std::nullopt;
  if (in >> extra) return std::nullopt;
  // Rebuilding the line from the parsed values catches what the stream reads too leniently, such
  // as doubled blanks or a counter written as 007, which would come back as 7.
  if (running != "Running:" || client != "./tidemark" || bsub != "bsub" ||
      job != "./testopenlava.sh" ||
      line != "Running: ./tidemark " + address +
                  " bsub "
                  "./testopenlava.sh " +
                  std::to_string(pass.counter) + " " + std::to_string(pass.random))
    return std::nullopt;
  pass.address = address;
  return pass;
}

}  // namespace feeder_test
