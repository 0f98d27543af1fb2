// Whole-file text helpers shared by the tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline void writeTextFile(const std::string& fileName, const std::string& text) {
  // Binary mode writes line endings unchanged, and any existing file is overwritten.
  std::ofstream out(fileName, std::ios::binary);
  out << text;
}

inline std::string readTextFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::ostringstream text;
  // Copies the whole file; a file that failed to open yields an empty string.
  text << in.rdbuf();
  return text.str();
}
