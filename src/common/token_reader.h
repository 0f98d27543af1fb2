// Whitespace-separated numeric tokens from a text file, with positions.
//
// Grid and parameter files are sequences of tokens separated by blanks, tabs,
// carriage returns and newlines; line structure carries no meaning. The
// reader streams the file through a fixed buffer (a grid file of a large mesh
// runs to gigabytes) and remembers the line and the token's place on the line,
// so that an error can say exactly where it stopped. The same tokens can also
// come from text already in memory (a grid just generated, a fuzzing input),
// with the same positions and the same messages.
//
// A field must be a whole token of the requested kind: "2.5" where an integer
// is due, "abc", "1e400" or "nan" are errors, not partial reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct TokenReader {
  std::string fileName;
  std::FILE* file = nullptr;
  std::vector<char> buffer;
  size_t position = 0;
  size_t filled = 0;
  long line = 1;            // line of the next character
  int tokensOnLine = 0;     // tokens already taken from that line
  long tokenLine = 0;       // line of the last token taken
  int tokenColumn = 0;      // its place on the line, counted from 1
  std::string token;        // its text
  long long bytesRead = 0;  // bytes taken from the file (or text) into the buffer so far
};

// Opens `fileName` for reading; throws InputError naming the file when it cannot.
void openTokenReader(TokenReader& reader, const std::string& fileName);

// Refuses (InputError naming the file) an open input that is a directory:
// reading one gives no bytes on some systems and an error on others, and an
// empty read must not pass for an empty file.
void refuseDirectory(const std::string& fileName, int fd);
// Reads the `size` bytes at `text` (copied) as though they were the whole
// content of a file called `fileName`: every token, position and message is
// what openTokenReader on such a file gives.
void openTokenReaderOnText(TokenReader& reader, const std::string& fileName, const char* text, size_t size);
// Opens `path` at byte `offset` as a reader of a file called `fileName`
// whose lines before that byte are already counted: the next character is on
// line `line`, after `tokensOnLine` tokens of that line. A process that reads
// one stretch of a large file numbers its lines and tokens as a reader of the
// whole file would. Throws InputError naming the file when it cannot open it.
void openTokenReaderAt(TokenReader& reader, const std::string& path, const std::string& fileName, long long offset,
                       long line, int tokensOnLine);
void closeTokenReader(TokenReader& reader);

// Bytes not yet read from a regular file or from text in memory; -1 for a
// stream whose length is unknown (a pipe).
long long bytesLeft(const TokenReader& reader);

// Bytes of the file the tokens taken so far (and the whitespace after them) span.
long long bytesConsumed(const TokenReader& reader);

// Takes the next token into reader.token; false at the end of the file.
bool nextToken(TokenReader& reader);

// The next token as a 32-bit signed integer or as a finite double. `block`
// names the part of the file being read ("header", "probe list", ...) and
// `field` the value expected; a missing or malformed token throws InputError
// with the file name, the block, the line and token position, and the text.
std::int32_t readIntField(TokenReader& reader, const char* block, const char* field);
double readRealField(TokenReader& reader, const char* block, const char* field);

// A stretch of a file read by one of several processes that share it: the
// file is cut into byte ranges, and a token belongs to the range its first
// byte lies in (a run of more than the longest token's characters is several
// tokens, all of them the range's where the run starts). Counted in one pass
// over the range, so that each process learns where its lines and tokens
// stand in the whole file from the counts of the ranges before its own.
struct TokenRangeCount {
  long long readFrom = 0;                // where a reader of the range's tokens starts: past a token begun before it
  long long newlines = 0;                // newlines in the range
  long long tokens = 0;                  // tokens that start in the range
  long long tokensAfterLastNewline = 0;  // of those, the ones after the range's last newline (all without one)
};

// Counts the range [begin, end) of the file at `path` (called `fileName` in
// messages). `startsToken`: a character at `begin` starts a token even when
// the one before it is not whitespace (where an earlier reader stopped).
// Throws InputError when the file cannot be read.
TokenRangeCount countTokenRange(const std::string& path, const std::string& fileName, long long begin, long long end,
                                bool startsToken);

// Where the reader of each range starts, from the counts of all ranges in
// file order and the position after the part of the file read before the
// first range (its line and the tokens already on that line).
struct TokenRangeStart {
  long long firstToken = 0;  // tokens of the ranges before
  long line = 1;
  long long tokensOnLine = 0;
};
std::vector<TokenRangeStart> tokenRangeStarts(const std::vector<TokenRangeCount>& counts, long line,
                                              long long tokensOnLine);

// Whole-string parsers shared with the command line; false when `text` is not
// entirely a number of the kind (or is out of range, or not finite).
bool parseInt32(const std::string& text, std::int32_t& value);
bool parseReal(const std::string& text, double& value);
