// Numbers, counts and foreign bytes in messages meant for people.
//
// Files keep their own number format (number_format.h: three-digit
// exponents, six significant digits, the layout tables have always had).
// Messages on a terminal read better without it: "110 %" rather than
// "1.1e+002 %", "3.16e-10 ps" rather than "3.16e-010 ps", "1 probe" rather
// than "1 probes", and bytes of a file that are not printable text shown as
// escapes instead of being sent raw to the terminal.
#pragma once

#include <cstddef>
#include <string>

// `value` rounded to `digits` significant digits: plain decimals from 1e-4
// up to 1e15 ("110", "0.0021", "12000"), else exponent notation with the
// exponent as short as it goes ("3.16e-10", "1.8e308"); nan, inf, -inf.
std::string humanReal(double value, int digits = 3);

// A size in bytes: "800 bytes", "52.1 kB", "913 MB", "39.5 GB" (powers of 1000).
std::string humanBytes(double bytes);

// "1 probe", "0 probes", "4 probes": `noun` in the singular, an "s" added
// for any other count.
std::string countOf(long long count, const char* noun);

// `bytes` as printable ASCII: every byte outside space..tilde, and the
// backslash and the double quote, as \xHH (\\ and \" for the two), cut
// after `limit` bytes with "..." so that a binary file cannot flood the
// terminal. A UTF-8 byte-order mark thus shows as \xef\xbb\xbf rather than
// vanishing.
std::string printableBytes(const std::string& bytes, std::size_t limit = 40);
