/*
 * Turns numbers, counts and raw bytes into short text for terminal messages. humanReal rounds once
 * through exponent form and then picks plain or exponent layout from the rounded exponent, and
 * humanBytes scales by powers of 1000 before handing the value to humanReal at three digits.
 */
#include "common/human_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

std::string humanReal(double value, int digits) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;
  // The rounded value first, in exponent form, so that the plain form below
  // prints the rounded digits (117 to two digits is 120, not 117).
  char scientific[64];
  std::snprintf(scientific, sizeof scientific, "%.*e", digits - 1, value);
  const char* e = std::strchr(scientific, 'e');
  const int exponent = std::atoi(e + 1);
  std::string text;
  if (value == 0 || (exponent >= -4 && exponent < 15)) {
    const double rounded = std::strtod(scientific, nullptr);
    // Enough decimals to reach the last significant digit: 0.00213 to three digits has exponent
    // -3, so 3-1+3 = 5 decimals, "0.00213"; 117 to two digits rounds to 1.2e+02, so max(0, 2-1-2)
    // = 0 decimals, "120".
    const int decimals = std::max(0, digits - 1 - exponent);
    char plain[64];
    std::snprintf(plain, sizeof plain, "%.*f", decimals, rounded);
    text = plain;
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    // A tiny negative value that rounds to zero prints "-0.00" and trims to "-0".
    if (text == "-0") text = "0";
    return text;
  }
  std::string mantissa(scientific, static_cast<size_t>(e - scientific));
  if (mantissa.find('.') != std::string::npos) {
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
  }
  return mantissa + "e" + std::to_string(exponent);
}

std::string countOf(long long count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string printableBytes(const std::string& bytes, std::size_t limit) {
  std::string text;
  const std::size_t shown = bytes.size() > limit ? limit : bytes.size();
  for (std::size_t k = 0; k < shown; ++k) {
    const unsigned char c = static_cast<unsigned char>(bytes[k]);
    if (c == '\\' || c == '"') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      // Four characters for the backslash, x and two hex digits, plus the terminating NUL.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    }
  }
  if (shown < bytes.size()) text += "...";
  return text;
}

std::string humanBytes(double bytes) {
  if (bytes < 1000) return humanReal(bytes, 3) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"kB", "MB", "GB", "TB", "PB"};
  int unit = 0;
  double value = bytes / 1000;
  // The limit is 999.5 rather than 1000, since three digits would print 999.6 kB as "1000 kB":
  // 999,600 bytes moves on to 0.9996 and prints "1 MB". Units stop at PB.
  while (value >= 999.5 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  return humanReal(value, 3) + " " + units[unit];
}
