/*
 * Writes NumPy .npy headers, and a 0-d text array built on one, as byte strings the caller puts in
 * front of the raw element data.
 */
#include "report/npy_array.h"

#include <bit>
#include <stdexcept>

static_assert(std::endian::native == std::endian::little, "the arrays are written as they lie in memory");

std::string npyHeader(const std::string& descr, const std::vector<std::size_t>& shape) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    dict += std::to_string(shape[k]);
    // A 1-D shape needs its trailing comma, as in Python's (5,); longer shapes read (3, 4); an
    // empty shape gives ().
    if (shape.size() == 1 || k + 1 < shape.size()) dict += ",";
    if (k + 1 < shape.size()) dict += " ";
  }
  dict += "), }";
  // Magic (6), version (2), header length (2), then the dictionary padded
  // with spaces and ended with a newline to a multiple of 64 bytes.
  constexpr std::size_t prefix = 10;
  // Rounds the fixed prefix, dictionary and newline up to a multiple of 64. A 60-byte dictionary
  // gives 10+60+1=71, rounded to 128, so 57 spaces are added.
  const std::size_t total = (prefix + dict.size() + 1 + 63) / 64 * 64;
  dict.append(total - prefix - dict.size() - 1, ' ');
  dict += '\n';
  if (dict.size() > 0xFFFF) throw std::length_error("npy header longer than version 1.0 holds");
  std::string header("\x93NUMPY\x01\x00", 8);
  // The header length is stored as two bytes, low byte first.
  header += static_cast<char>(dict.size() & 0xFF);
  header += static_cast<char>(dict.size() >> 8);
  return header + dict;
}

std::string npyText(const std::string& text) {
  std::string out = npyHeader("<U" + std::to_string(text.size()), {});
  for (const char c : text) {
    out += c;
    // Each ASCII byte becomes a little-endian UTF-32 code unit: the byte, then three zero bytes.
    out.append(3, '\0');
  }
  return out;
}
