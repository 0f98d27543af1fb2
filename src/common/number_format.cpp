#include "common/number_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

void appendReal(std::string& out, double value, int digits) {
  if (std::isnan(value)) {
    out += "nan";  // one spelling, whatever the sign bit of the NaN
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[64];
  const int length = std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
  const char* exponent = static_cast<const char*>(std::memchr(buffer, 'e', static_cast<size_t>(length)));
  if (exponent == nullptr) {
    out.append(buffer, static_cast<size_t>(length));
    return;
  }
  // printf gives at least two exponent digits; widen to three.
  const char* digitsStart = exponent + 2;  // after 'e' and its sign
  const size_t exponentDigits = static_cast<size_t>(buffer + length - digitsStart);
  out.append(buffer, static_cast<size_t>(digitsStart - buffer));
  for (size_t pad = exponentDigits; pad < 3; ++pad) out += '0';
  out.append(digitsStart, exponentDigits);
}

std::string formatReal(double value, int digits) {
  std::string out;
  appendReal(out, value, digits);
  return out;
}
