#include "common/token_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/human_text.h"
#include "common/input_error.h"

namespace {

// The most a reader holds of a file at once: a grid file of a large mesh runs
// to gigabytes and is streamed through this.
constexpr size_t bufferSize = 1 << 20;

// Blank, tab, newline, vertical tab, form feed, carriage return (9..13).
inline bool isSpace(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= 4; }

// The longest token taken whole; a longer run of characters is cut after this
// many and its rest read as the next token (no number is this long: this
// stops a runaway binary file).
constexpr size_t maxTokenLength = 4097;

// Reads more of the file into the buffer after its `filled` bytes; false at
// the end of the file (or of text in memory).
bool refill(TokenReader& reader) {
  if (reader.file == nullptr) return false;
  if (reader.filled == reader.buffer.size()) reader.buffer.resize(std::max<size_t>(2 * reader.buffer.size(), 8192));
  const size_t got =
      std::fread(reader.buffer.data() + reader.filled, 1, reader.buffer.size() - reader.filled, reader.file);
  if (got == 0) {
    if (std::ferror(reader.file)) throw InputError(reader.fileName + ": read error: " + std::strerror(errno));
    return false;
  }
  reader.filled += got;
  reader.bytesRead += static_cast<long long>(got);
  return true;
}

// Takes the next token in place: [first, first + length) in the buffer, valid
// until the next call. The whitespace after it is consumed with it (as one
// character at a time would). False at the end of the file.
bool takeToken(TokenReader& reader, const char*& first, size_t& length) {
  // Whitespace, counting lines.
  for (;;) {
    const char* p = reader.buffer.data() + reader.position;
    const char* end = reader.buffer.data() + reader.filled;
    while (p != end && isSpace(*p)) {
      if (*p == '\n') {
        ++reader.line;
        reader.tokensOnLine = 0;
      }
      ++p;
    }
    reader.position = static_cast<size_t>(p - reader.buffer.data());
    if (p != end) break;
    reader.position = 0;
    reader.filled = 0;
    if (!refill(reader)) return false;
  }
  reader.tokenLine = reader.line;
  reader.tokenColumn = ++reader.tokensOnLine;

  // The token, moved to the front of the buffer when it runs past the end.
  size_t start = reader.position;
  for (;;) {
    const char* base = reader.buffer.data();
    const char* p = base + reader.position;
    const char* end = base + std::min(reader.filled, start + maxTokenLength);
    while (p != end && !isSpace(*p)) ++p;
    reader.position = static_cast<size_t>(p - base);
    if (reader.position - start == maxTokenLength) break;  // cut here; the next character is not consumed
    if (reader.position < reader.filled) {                   // whitespace ends it, and goes with it
      if (*p == '\n') {
        ++reader.line;
        reader.tokensOnLine = 0;
      }
      ++reader.position;
      first = base + start;
      length = reader.position - 1 - start;
      return true;
    }
    if (reader.file == nullptr) break;
    const size_t partial = reader.filled - start;
    std::memmove(reader.buffer.data(), reader.buffer.data() + start, partial);
    start = 0;
    reader.position = partial;
    reader.filled = partial;
    if (!refill(reader)) break;  // the file ends with the token
  }
  first = reader.buffer.data() + start;
  length = reader.position - start;
  return true;
}

// Strips one leading '+', which formatted stream input accepts and from_chars does not.
const char* skipPlus(const char* first, const char* last) {
  if (first != last && *first == '+' && first + 1 != last && first[1] != '-') return first + 1;
  return first;
}

// The token as it may be shown on a terminal, with a word on why a number
// that looks right was still refused: a byte-order mark in front of it (an
// editor's doing, invisible in the editor), or a magnitude no double holds.
std::string foundText(const std::string& token, bool real) {
  std::string text = "found \"" + printableBytes(token) + "\"";
  if (token.rfind("\xef\xbb\xbf", 0) == 0)
    return text + " (the file starts with a UTF-8 byte-order mark; save it as plain text without one)";
  if (real) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (first != last && *first == '+') ++first;
    double parsed = 0.0;
    const auto [end, error] = std::from_chars(first, last, parsed, std::chars_format::general);
    if (error == std::errc::result_out_of_range && end == last) {
      // from_chars leaves the value alone out of range; strtod says which way.
      const double magnitude = std::fabs(std::strtod(token.c_str(), nullptr));
      return text + (magnitude < 1 ? ", which underflows to 0 (the smallest positive double is about 4.9e-324)"
                                   : ", which overflows (the largest double is about 1.8e308)");
    }
  }
  return text;
}

[[noreturn]] void fieldError(const TokenReader& reader, const char* block, const char* field, const char* kind,
                             bool atEnd, bool real = false) {
  std::string message = reader.fileName + ": " + block + ": ";
  if (atEnd) {
    message += "file ends early at line " + std::to_string(reader.line) + ", expected " + field;
  } else {
    message += "line " + std::to_string(reader.tokenLine) + ", token " + std::to_string(reader.tokenColumn) +
               ": expected " + kind + " for " + field + ", " + foundText(reader.token, real);
  }
  throw InputError(message);
}

// A plain decimal integer, whatever its size: an integer field holding one
// failed only for its range, and the message should say so.
bool isDecimalInteger(const std::string& text) {
  size_t k = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (k == text.size()) return false;
  for (; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  return true;
}

}  // namespace

void refuseDirectory(const std::string& fileName, int fd) {
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
    throw InputError(fileName + ": is a directory, not a file");
}

void openTokenReader(TokenReader& reader, const std::string& fileName) {
  reader = TokenReader{};
  reader.fileName = fileName;
  reader.file = std::fopen(fileName.c_str(), "rb");
  if (reader.file == nullptr) throw InputError(fileName + ": cannot open for reading: " + std::strerror(errno));
  try {
    refuseDirectory(fileName, fileno(reader.file));
  } catch (...) {
    closeTokenReader(reader);
    throw;
  }
  // A small file gets a buffer of its own size (plus the byte that meets the
  // end of the file) instead of the whole streaming buffer: filling a megabyte
  // with zeros cost far more than reading a few hundred bytes of parameters.
  // A pipe or a file of unknown size gets the whole buffer.
  size_t size = bufferSize;
  struct stat status {};
  if (fstat(fileno(reader.file), &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
      static_cast<unsigned long long>(status.st_size) < bufferSize)
    size = static_cast<size_t>(status.st_size) + 1;
  reader.buffer.resize(size);
}

void openTokenReaderOnText(TokenReader& reader, const std::string& fileName, const char* text, size_t size) {
  reader = TokenReader{};
  reader.fileName = fileName;
  // With no file behind it, the reader ends where the text ends.
  reader.buffer.assign(text, text + size);
  reader.filled = size;
  reader.bytesRead = static_cast<long long>(size);
}

void openTokenReaderAt(TokenReader& reader, const std::string& path, const std::string& fileName, long long offset,
                       long line, int tokensOnLine) {
  openTokenReader(reader, path);
  reader.fileName = fileName;
  if (offset > 0 && fseeko(reader.file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    const int error = errno;
    closeTokenReader(reader);
    throw InputError(fileName + ": read error: " + std::strerror(error));
  }
  reader.line = line;
  reader.tokensOnLine = tokensOnLine;
}

void closeTokenReader(TokenReader& reader) {
  if (reader.file != nullptr) std::fclose(reader.file);
  reader.file = nullptr;
  reader.buffer.clear();
  reader.buffer.shrink_to_fit();
}

namespace {

// Bytes of a file from an offset on, read a block at a time.
struct ByteScanner {
  int fd = -1;
  std::string fileName;
  std::vector<char> block;
  long long blockStart = 0;
  long long blockEnd = 0;  // offset after the bytes held; the file ends there when short

  long long fileEnd = -1;   // where the file ends, once a read came short

  // The byte at `offset`, or -1 past the end of the file.
  int at(long long offset) {
    if (offset < blockStart || offset >= blockEnd) {
      if (fileEnd >= 0 && offset >= fileEnd) return -1;
      blockStart = offset;
      size_t got = 0;
      while (got < block.size()) {
        const ssize_t n = pread(fd, block.data() + got, block.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0) {
          if (errno == EINTR) continue;
          throw InputError(fileName + ": read error: " + std::strerror(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      blockEnd = offset + static_cast<long long>(got);
      if (got < block.size()) fileEnd = blockEnd;
      if (got == 0) return -1;
    }
    return static_cast<unsigned char>(block[static_cast<size_t>(offset - blockStart)]);
  }
};

}  // namespace

TokenRangeCount countTokenRange(const std::string& path, const std::string& fileName, long long begin, long long end,
                                bool startsToken) {
  ByteScanner bytes;
  bytes.fileName = fileName;
  bytes.fd = open(path.c_str(), O_RDONLY);
  if (bytes.fd < 0) throw InputError(fileName + ": cannot open for reading: " + std::strerror(errno));
  bytes.block.resize(bufferSize);
  TokenRangeCount count;
  try {
    long long at = begin;
    // A token begun before the range is its reader's, to its end.
    if (!startsToken && begin > 0 && bytes.at(begin - 1) >= 0 && !isSpace(static_cast<char>(bytes.at(begin - 1))))
      for (int c = bytes.at(at); c >= 0 && !isSpace(static_cast<char>(c)); c = bytes.at(at)) ++at;
    count.readFrom = at;
    long long runLength = 0;  // characters of the run of non-space the scan is in
    for (; at < end; ++at) {
      const int c = bytes.at(at);
      if (c < 0) break;
      if (isSpace(static_cast<char>(c))) {
        runLength = 0;
        if (c == '\n') {
          ++count.newlines;
          count.tokensAfterLastNewline = 0;
        }
        continue;
      }
      if (runLength % static_cast<long long>(maxTokenLength) == 0) {
        ++count.tokens;
        ++count.tokensAfterLastNewline;
      }
      ++runLength;
    }
    // A run that crosses the range's end is this range's, cut where the reader cuts it.
    if (runLength > 0 && at == end)
      for (int c = bytes.at(at); c >= 0 && !isSpace(static_cast<char>(c)); c = bytes.at(++at)) {
        if (runLength % static_cast<long long>(maxTokenLength) == 0) {
          ++count.tokens;
          ++count.tokensAfterLastNewline;
        }
        ++runLength;
      }
  } catch (...) {
    close(bytes.fd);
    throw;
  }
  close(bytes.fd);
  return count;
}

std::vector<TokenRangeStart> tokenRangeStarts(const std::vector<TokenRangeCount>& counts, long line,
                                              long long tokensOnLine) {
  std::vector<TokenRangeStart> starts(counts.size());
  TokenRangeStart at{0, line, tokensOnLine};
  for (size_t r = 0; r < counts.size(); ++r) {
    starts[r] = at;
    at.firstToken += counts[r].tokens;
    at.line += static_cast<long>(counts[r].newlines);
    at.tokensOnLine = counts[r].newlines > 0 ? counts[r].tokensAfterLastNewline
                                             : at.tokensOnLine + counts[r].tokensAfterLastNewline;
  }
  return starts;
}

long long bytesLeft(const TokenReader& reader) {
  const auto buffered = static_cast<long long>(reader.filled - reader.position);
  if (reader.file == nullptr) return buffered;
  struct stat status {};
  if (fstat(fileno(reader.file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  const long consumed = std::ftell(reader.file);
  if (consumed < 0) return -1;
  return static_cast<long long>(status.st_size) - consumed + buffered;
}

long long bytesConsumed(const TokenReader& reader) {
  return reader.bytesRead - static_cast<long long>(reader.filled - reader.position);
}

bool nextToken(TokenReader& reader) {
  const char* first = nullptr;
  size_t length = 0;
  if (!takeToken(reader, first, length)) {
    reader.token.clear();
    return false;
  }
  reader.token.assign(first, length);
  return true;
}

namespace {

bool parseInt32Text(const char* first, const char* last, std::int32_t& value) {
  first = skipPlus(first, last);
  std::int32_t parsed = 0;
  const auto [end, error] = std::from_chars(first, last, parsed, 10);
  if (error != std::errc() || end != last || first == last) return false;
  value = parsed;
  return true;
}

bool parseRealText(const char* first, const char* last, double& value) {
  first = skipPlus(first, last);
  // Only decimal digits and a point may start the mantissa: no inf, nan or hex.
  const char* mantissa = (first != last && *first == '-') ? first + 1 : first;
  if (mantissa == last || !((*mantissa >= '0' && *mantissa <= '9') || *mantissa == '.')) return false;
  double parsed = 0.0;
  const auto [end, error] = std::from_chars(first, last, parsed, std::chars_format::general);
  if (error != std::errc() || end != last || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

}  // namespace

bool parseInt32(const std::string& text, std::int32_t& value) {
  return parseInt32Text(text.data(), text.data() + text.size(), value);
}

bool parseReal(const std::string& text, double& value) {
  return parseRealText(text.data(), text.data() + text.size(), value);
}

// The fields parse the token where it lies in the buffer; its text is copied
// out only for a message.
std::int32_t readIntField(TokenReader& reader, const char* block, const char* field) {
  const char* first = nullptr;
  size_t length = 0;
  if (!takeToken(reader, first, length)) {
    reader.token.clear();
    fieldError(reader, block, field, "an integer", true);
  }
  std::int32_t value = 0;
  if (!parseInt32Text(first, first + length, value)) {
    reader.token.assign(first, length);
    fieldError(reader, block, field, isDecimalInteger(reader.token) ? "an integer from -2147483648 to 2147483647" : "an integer",
               false);
  }
  return value;
}

double readRealField(TokenReader& reader, const char* block, const char* field) {
  const char* first = nullptr;
  size_t length = 0;
  if (!takeToken(reader, first, length)) {
    reader.token.clear();
    fieldError(reader, block, field, "a finite real number", true);
  }
  double value = 0.0;
  if (!parseRealText(first, first + length, value)) {
    reader.token.assign(first, length);
    fieldError(reader, block, field, "a finite real number", false, true);
  }
  return value;
}
