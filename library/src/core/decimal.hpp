// Doubles written as plain decimal text: the fewest digits that read back to the same double,
// never in exponent form, and without a fraction when the value is whole ("0.98", "1.2", "2",
// "0.0000001"). Display texts and messages use this form; JSON numbers have their own (json.hpp).
#pragma once

#include <string>

namespace corvantis::core::decimal {

// Appends the plain decimal text of `value`. A value that is not finite, which no caller's
// checked input can hold, is written as "nan", "inf" or "-inf".
void append_plain(std::string& out, double value);

// The same text as a string of its own.
std::string plain(double value);

}  // namespace corvantis::core::decimal
