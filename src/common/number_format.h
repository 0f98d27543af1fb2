// The one text format for reals in every file meshvolt writes.
//
// General notation with `digits` significant digits (6 by default): exponent
// notation when the decimal exponent is below -4 or at least `digits`, fixed
// notation otherwise, trailing zeros and a trailing point dropped. The
// exponent always carries a sign and at least three digits (1e-005, 1e+006),
// the layout that grid files and tables have always had. Non-finite values
// are written nan, inf and -inf.
#pragma once

#include <string>

inline constexpr int defaultDigits = 6;

// Appends the text of `value` to `out`.
void appendReal(std::string& out, double value, int digits = defaultDigits);

// The text of `value` as a new string.
std::string formatReal(double value, int digits = defaultDigits);
