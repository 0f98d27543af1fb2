/*
 * Reads a design's pads file and loads file into a PadSet and a LoadSet, refusing any fault with
 * an InputError that names the file and the line. Each file is read whole through its descriptor,
 * then cut into numbered lines with comments and blank lines dropped. Each line is then checked
 * token by token against the mesh size nx by ny. The text readers take text already in memory
 * under any file name, and the file readers only add the reading. Pads use a table of first lines
 * per node to catch a node listed twice; loads check the period against every waveform only after
 * all lines are read.
 */
#include "grid/design_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/input_error.h"
#include "common/human_text.h"
#include "common/token_reader.h"

namespace {

// Every real number echoed in a message goes through this one call, so messages format numbers
// alike.
std::string humanReal6(double value) { return humanReal(value, 6); }

// One line of a design file, its comment cut away, split at whitespace.
struct Line {
  // Counted from 1 over every line of the file, blank and comment-only ones included, so a message
  // points at the line as an editor shows it.
  int number = 0;
  std::vector<std::string> tokens;
};

// Returns the file's bytes; the descriptor is closed on every path, including a throw from
// refuseDirectory or a failed read.
std::string readWhole(const std::string& fileName) {
  // Read with the descriptor itself: a stream reads a directory as an empty
  // file and a failed read as the end of one.
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError(fileName + ": cannot open for reading: " + std::strerror(errno));
  std::string text;
  try {
    refuseDirectory(fileName, fd);
    char block[65536];
    for (;;) {
      const ssize_t got = read(fd, block, sizeof block);
      // A read interrupted by a signal is retried, not taken as a failure.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw InputError(fileName + ": read failed: " + std::strerror(errno));
      if (got == 0) break;
      text.append(block, static_cast<size_t>(got));
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return text;
}

[[noreturn]] void refuse(const std::string& fileName, int line, const std::string& what) {
  throw InputError(fileName + ": line " + std::to_string(line) + ": " + what);
}

// The lines that hold tokens. A last line without its newline means the
// file was cut short (a copy or a writer that stopped): refused, not guessed at.
std::vector<Line> splitLines(const std::string& fileName, const std::string& text) {
  std::vector<Line> lines;
  size_t start = 0;
  int number = 0;
  // Empty text yields no lines; text ending in a newline ends the loop cleanly, because start then
  // equals the size.
  while (start < text.size()) {
    ++number;
    const size_t end = text.find('\n', start);
    if (end == std::string::npos)
      refuse(fileName, number, "the file ends in the middle of this line (no newline after it): is it complete?");
    std::string content = text.substr(start, end - start);
    const size_t hash = content.find('#');
    // Everything from the first '#' on is dropped, even inside a token: "3 4#pad" yields the
    // tokens 3 and 4.
    if (hash != std::string::npos) content.resize(hash);
    Line line;
    line.number = number;
    std::istringstream words(content);
    // Extraction splits at any whitespace, so tabs and a trailing '\r' separate tokens too.
    for (std::string word; words >> word;) line.tokens.push_back(word);
    // A line left with no tokens is dropped, but its number was already counted.
    if (!line.tokens.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// k counts from 0, while the message counts from 1, so the first token is reported as "token 1".
int intToken(const std::string& fileName, const Line& line, size_t k, const char* field) {
  std::int32_t value = 0;
  if (!parseInt32(line.tokens[k], value))
    refuse(fileName, line.number,
           "token " + std::to_string(k + 1) + ": expected an integer for " + field + ", found \"" + printableBytes(line.tokens[k]) + "\"");
  return value;
}

double realToken(const std::string& fileName, const Line& line, size_t k, const std::string& field) {
  double value = 0;
  if (!parseReal(line.tokens[k], value))
    refuse(fileName, line.number,
           "token " + std::to_string(k + 1) + ": expected a finite real number for " + field + ", found \"" +
               printableBytes(line.tokens[k]) + "\"");
  return value;
}

// The message names nx when the field's name starts with i or I, and ny otherwise: "I0" reports
// nx, "J1" reports ny.
void checkIndex(const std::string& fileName, const Line& line, const char* name, int value, int count) {
  if (value < 0 || value >= count)
    refuse(fileName, line.number,
           std::string(name) + " is " + std::to_string(value) + ", must be in 0.." + std::to_string(count - 1) +
               " (the mesh is " + (name[0] == 'i' || name[0] == 'I' ? "nx" : "ny") + " = " + std::to_string(count) +
               " nodes across)");
}

// For example (3,5).
std::string nodeName(int i, int j) {
  std::string name = "(";
  name.append(std::to_string(i)).append(",").append(std::to_string(j)).append(")");
  return name;
}

}  // namespace

PadSet readPadsText(const std::string& fileName, const std::string& text, int nx, int ny) {
  PadSet set;
  set.fileName = fileName;
  // One slot per node at i * ny + j, holding the line that first listed it; 0 means not yet
  // listed, since lines count from 1. The product is taken in size_t so a large mesh does not
  // overflow int.
  std::vector<int> lineOfNode(static_cast<size_t>(nx) * ny, 0);
  for (const Line& line : splitLines(fileName, text)) {
    const size_t n = line.tokens.size();
    if (n != 2 && n != 4)
      refuse(fileName, line.number,
             "expected \"i j\" (an ideal connection) or \"i j R L\" (through the package), found " + countOf(static_cast<long long>(n), "value"));
    SupplyConnection pad;
    pad.line = line.number;
    pad.i = intToken(fileName, line, 0, "i");
    pad.j = intToken(fileName, line, 1, "j");
    // Both indices are checked before the table is indexed below, so the slot is in range.
    checkIndex(fileName, line, "i", pad.i, nx);
    checkIndex(fileName, line, "j", pad.j, ny);
    if (n == 4) {
      pad.ideal = false;
      pad.r = realToken(fileName, line, 2, "R");
      pad.l = realToken(fileName, line, 3, "L");
      if (pad.r < 0) refuse(fileName, line.number, "R is " + humanReal6(pad.r) + ", must be at least 0");
      if (pad.l < 0) refuse(fileName, line.number, "L is " + humanReal6(pad.l) + ", must be at least 0");
      // Either value may be 0 alone: "1 2 0 1e-9" is accepted, "1 2 0 0" is refused.
      if (pad.r == 0 && pad.l == 0)
        refuse(fileName, line.number, "R and L are both 0; an ideal connection is written \"i j\"");
    }
    int& first = lineOfNode[static_cast<size_t>(pad.i) * ny + pad.j];
    if (first != 0)
      refuse(fileName, line.number,
             "node " + nodeName(pad.i, pad.j) + " is listed twice (first on line " + std::to_string(first) + ")");
    first = line.number;
    set.pads.push_back(pad);
  }
  // A file of only comments or blank lines reaches here with no pads and is refused.
  if (set.pads.empty()) throw InputError(fileName + ": holds no supply connection; the mesh would float");
  return set;
}

LoadSet readLoadsText(const std::string& fileName, const std::string& text, int nx, int ny) {
  LoadSet set;
  set.fileName = fileName;
  // A file of nothing at all is more likely a wrong name, a copy cut at its
  // start or a writer that has not run than a wish for no loads; a file that
  // says so in a comment is taken at its word.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    throw InputError(fileName + ": the file is empty; a loads file holds \"node\" and \"rect\" lines");
  // The line of the period, 0 while none has been seen. The period check runs after the loop
  // because a period line may come after the sources it bounds.
  int periodLine = 0;
  for (const Line& line : splitLines(fileName, text)) {
    // Safe: splitLines keeps only lines with at least one token.
    const std::string& kind = line.tokens[0];
    const size_t n = line.tokens.size();
    if (kind == "period") {
      if (periodLine != 0)
        refuse(fileName, line.number, "a second period (the first is on line " + std::to_string(periodLine) + ")");
      if (n != 2) refuse(fileName, line.number, "expected \"period P\" (ps), found " + countOf(static_cast<long long>(n - 1), "value"));
      set.periodPs = realToken(fileName, line, 1, "the period P");
      // The negated test refuses 0 and every negative period.
      if (!(set.periodPs > 0))
        refuse(fileName, line.number, "the period is " + humanReal6(set.periodPs) + " ps, must be greater than 0");
      periodLine = line.number;
      continue;
    }
    FileLoad load;
    load.line = line.number;
    size_t first;  // the first waveform token
    if (kind == "node") {
      if (n < 3) refuse(fileName, line.number, "expected \"node I J T1 A1 ...\", found " + countOf(static_cast<long long>(n - 1), "value"));
      load.i0 = load.i1 = intToken(fileName, line, 1, "I");
      load.j0 = load.j1 = intToken(fileName, line, 2, "J");
      checkIndex(fileName, line, "I", load.i0, nx);
      checkIndex(fileName, line, "J", load.j0, ny);
      first = 3;
    } else if (kind == "rect") {
      if (n < 5)
        refuse(fileName, line.number, "expected \"rect I0 J0 I1 J1 T1 A1 ...\", found " + countOf(static_cast<long long>(n - 1), "value"));
      load.rect = true;
      load.i0 = intToken(fileName, line, 1, "I0");
      load.j0 = intToken(fileName, line, 2, "J0");
      load.i1 = intToken(fileName, line, 3, "I1");
      load.j1 = intToken(fileName, line, 4, "J1");
      checkIndex(fileName, line, "I0", load.i0, nx);
      checkIndex(fileName, line, "J0", load.j0, ny);
      checkIndex(fileName, line, "I1", load.i1, nx);
      checkIndex(fileName, line, "J1", load.j1, ny);
      // Corners may be given in any order: "rect 5 2 1 7" becomes I 1..5, J 2..7.
      if (load.i1 < load.i0) std::swap(load.i0, load.i1);
      if (load.j1 < load.j0) std::swap(load.j0, load.j1);
      first = 5;
    } else {
      refuse(fileName, line.number, "expected \"node\", \"rect\" or \"period\", found \"" + printableBytes(kind) + "\"");
    }
    const size_t values = n - first;
    // The waveform needs an even count of values, at least four, which is two points: "node 0 0 0
    // 1" has one point and is refused.
    if (values == 0 || values % 2 != 0)
      refuse(fileName, line.number,
             "the waveform has " + countOf(static_cast<long long>(values), "value") + "; it needs pairs \"T A\" (ps, amperes)");
    if (values < 4) refuse(fileName, line.number, "the waveform has one point; it needs at least two");
    for (size_t k = first; k < n; k += 2) {
      // Points count from 1, so the first pair is named T1 and A1.
      const int point = static_cast<int>((k - first) / 2) + 1;
      const std::string number = std::to_string(point);
      const std::string tName = std::string("T").append(number);
      const double t = realToken(fileName, line, k, tName);
      const double a = realToken(fileName, line, k + 1, std::string("A").append(number));
      if (t < 0) refuse(fileName, line.number, tName + " is " + humanReal6(t) + " ps, must be at least 0");
      // Equal times pass (a step); only a time below the one before it is refused.
      if (!load.timePs.empty() && t < load.timePs.back())
        refuse(fileName, line.number,
               "the times go backwards: " + tName + " is " + humanReal6(t) + " ps, after T" +
                   std::to_string(point - 1) + " = " + humanReal6(load.timePs.back()) + " ps");
      load.timePs.push_back(t);
      load.amps.push_back(a);
    }
    set.sources.push_back(std::move(load));
  }
  // A waveform longer than its period would overlap its own repeat.
  if (set.periodPs > 0)
    for (const FileLoad& load : set.sources)
      if (load.timePs.back() > set.periodPs)
        refuse(fileName, load.line,
               "the waveform runs to " + humanReal6(load.timePs.back()) + " ps, past the period of " +
                   humanReal6(set.periodPs) + " ps (line " + std::to_string(periodLine) + ")");
  return set;
}

// A fault in reading the file is refused by readWhole before any line is parsed.
PadSet readPadsFile(const std::string& fileName, int nx, int ny) {
  return readPadsText(fileName, readWhole(fileName), nx, ny);
}

LoadSet readLoadsFile(const std::string& fileName, int nx, int ny) {
  return readLoadsText(fileName, readWhole(fileName), nx, ny);
}
