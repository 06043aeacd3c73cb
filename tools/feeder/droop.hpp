// How long a feeder waits, from the measured and the target queue length.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidemark_server {

// The wait in seconds for measured length `x` and target length `targ` (> 0).
double piecewise_droop_calc(double x, double targ);

// A whole or decimal number written in full (optional sign, digits, optional
// fraction and exponent); nullopt for anything else, blanks included.
std::optional<double> parse_number(std::string_view text);

// A whole number without a decimal point, any other value with the fewest
// fractional digits that give it back exactly.
std::string number_text(double value);

}  // namespace tidemark_server
