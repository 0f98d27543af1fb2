/*
 * Checks the grid file reader against a 3 x 2 sample mesh. Many layouts and number spellings of
 * that sample must load into the same arrays, both from a file and from the same text in memory.
 * Bad files must raise an InputError whose message names the file, the block and the place, and
 * the memory read must give that exact message. The last test cuts the body into byte ranges and
 * reads each range with its own TokenReader, placed only from the token counts of the ranges
 * before it. The stitched values or first error must match a whole-file read.
 */
#include "grid/grid_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/input_error.h"
#include "common/token_reader.h"
#include "grid_test_support.h"

namespace {

// A 3 x 2 mesh with two probes; every element value differs, so a value read
// into the wrong place shows. Token k of the file is sampleTokens()[k].
std::vector<std::string> sampleTokens() {
  // Order: nx, ny, dt, tEnd and probeCount; then an i and a j for each probe; then an R and an L
  // for each of the (nx-1)*ny = 4 x-branches and the nx*(ny-1) = 3 y-branches; then nx*ny = 6
  // capacitances. That is 5 + 4 + 8 + 6 + 6 = 29 tokens, numbered 0 to 28. Several tokens already
  // use three-digit exponents or an uppercase E.
  return {
      "3", "2", "1e-12", "1e-9", "2",                                   // header
      "0", "0", "2", "1",                                               // probes: pad and far corner
      "2", "1e-13", "2.5", "1.5e-13", "3", "2e-013", "3.5", "2.5e-13",  // x-branches (0,0) (1,0) (0,1) (1,1)
      "4", "3e-13", "4.5", "3.5e-13", "5", "4E-13",                     // y-branches (0,0) (1,0) (2,0)
      "1e-15", "2e-15", "3e-15", "4e-15", "5e-15", "6e-015",            // capacitances, row j = 0 then 1
  };
}

// Doubles are compared exactly, so each spelling of a value, such as "2e-013" and "2e-13", must
// parse to the same double.
void expectSampleValues(const LoadedGrid& grid) {
  EXPECT_EQ(grid.header.nx, 3);
  EXPECT_EQ(grid.header.ny, 2);
  EXPECT_EQ(grid.header.dt, 1e-12);
  EXPECT_EQ(grid.header.tEnd, 1e-9);
  EXPECT_EQ(grid.header.probeCount, 2);
  const SimulationState& s = grid.state;
  EXPECT_EQ(s.probeI, (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(s.probeJ, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(s.rX(0, 0), 2.0);
  EXPECT_EQ(s.lX(0, 0), 1e-13);
  EXPECT_EQ(s.rX(1, 0), 2.5);
  EXPECT_EQ(s.lX(1, 0), 1.5e-13);
  EXPECT_EQ(s.rX(0, 1), 3.0);
  EXPECT_EQ(s.lX(0, 1), 2e-13);
  EXPECT_EQ(s.rX(1, 1), 3.5);
  EXPECT_EQ(s.lX(1, 1), 2.5e-13);
  EXPECT_EQ(s.rY(0, 0), 4.0);
  EXPECT_EQ(s.lY(0, 0), 3e-13);
  EXPECT_EQ(s.rY(1, 0), 4.5);
  EXPECT_EQ(s.lY(1, 0), 3.5e-13);
  EXPECT_EQ(s.rY(2, 0), 5.0);
  EXPECT_EQ(s.lY(2, 0), 4e-13);
  EXPECT_EQ(s.cNode(0, 0), 1e-15);
  EXPECT_EQ(s.cNode(1, 0), 2e-15);
  EXPECT_EQ(s.cNode(2, 0), 3e-15);
  EXPECT_EQ(s.cNode(0, 1), 4e-15);
  EXPECT_EQ(s.cNode(1, 1), 5e-15);
  EXPECT_EQ(s.cNode(2, 1), 6e-15);
}

// The separator also follows the last token, so the text always ends with it.
std::string joined(const std::vector<std::string>& tokens, const std::string& separator) {
  std::string text;
  for (const std::string& token : tokens) text += token + separator;
  return text;
}

// The sample in the line layout a generator writes: header and probe indices
// one per line, "R\tL" per branch, each capacitance row ending in a tab.
std::string generatedLayout(const std::vector<std::string>& t, const std::string& lineEnd) {
  std::string text;
  size_t k = 0;
  for (; k < 9; ++k) text += t[k] + lineEnd;
  for (; k < 23; k += 2) text += t[k] + "\t" + t[k + 1] + lineEnd;
  for (; k < 29; k += 3) text += t[k] + "\t" + t[k + 1] + "\t" + t[k + 2] + "\t" + lineEnd;
  return text;
}

TEST(GridFileReader, EveryLayoutReadsTheSameArrays) {
  ScratchDirectory dir;
  const std::vector<std::string> t = sampleTokens();
  // Only the exponent width changes: token 14 drops to two digits, and token 10 and token 25 gain
  // three digits.
  std::vector<std::string> twoDigitExponents = t;
  twoDigitExponents[14] = "2e-13";
  twoDigitExponents[28] = "6e-15";
  std::vector<std::string> threeDigitExponents = t;
  threeDigitExponents[10] = "1e-013";
  threeDigitExponents[25] = "3e-015";
  // "2.0" and "+3" must give the same doubles as "2" and "3".
  std::vector<std::string> realsAsIntegersWritten = t;
  realsAsIntegersWritten[9] = "2.0";
  realsAsIntegersWritten[13] = "+3";

  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"generated layout", generatedLayout(t, "\n")},
      {"all on one line", joined(t, " ")},
      {"one token per line", joined(t, "\n")},
      {"CRLF line ends", generatedLayout(t, "\r\n")},
      {"trailing tabs and blanks", joined(t, " \t\n") + "\t\t"},
      {"two-digit exponents", generatedLayout(twoDigitExponents, "\n")},
      {"three-digit exponents", generatedLayout(threeDigitExponents, "\n")},
      {"other spellings of whole reals", generatedLayout(realsAsIntegersWritten, "\n")},
      {"text after the last capacitance", generatedLayout(t, "\n") + "end of grid, abc 1.5\n\x01\x02"},
      {"no final line end", joined(t, " ").substr(0, joined(t, " ").size() - 1)},
  };
  // A new ScratchDirectory file name is written for every case, and both read paths must yield
  // every sample value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fileName = dir.file("grid.txt");
    writeTextFile(fileName, c.text);
    expectSampleValues(loadGrid(fileName));
    expectSampleValues(loadGridText(fileName, c.text));
  }
}

TEST(GridFileReader, ProbesMayNameAnyNodeAndRepeat) {
  ScratchDirectory dir;
  std::vector<std::string> t = sampleTokens();
  // (2,0) is still inside the mesh because i = 2 = nx-1, and the second probe repeats it without
  // being refused.
  t[5] = "2";  // corner (2,0) and the same corner again
  t[6] = "0";
  t[7] = "2";
  t[8] = "0";
  writeTextFile(dir.file("grid.txt"), joined(t, "\n"));
  const LoadedGrid grid = loadGrid(dir.file("grid.txt"));
  EXPECT_EQ(grid.state.probeI, (std::vector<std::int32_t>{2, 2}));
  EXPECT_EQ(grid.state.probeJ, (std::vector<std::int32_t>{0, 0}));
}

// Each bad file must be refused with a message naming the file, the block
// and, for a bad value, where it stands. The files are written one token per
// line, so token k of the sample is on line k + 1. The same text read from
// memory must be refused with the very same message.
TEST(GridFileReader, RefusesBadFilesNamingFileBlockAndPlace) {
  ScratchDirectory dir;
  const std::string fileName = dir.file("grid.txt");
  using Replacements = std::vector<std::pair<size_t, const char*>>;
  // Every variant is written one token per line, so a bad token k is reported on line k + 1.
  const auto replaced = [](const Replacements& replacements) {
    std::vector<std::string> t = sampleTokens();
    for (const auto& [k, token] : replacements) t[k] = token;
    return joined(t, "\n");
  };
  // Keeps only the first count tokens. For example, firstTokens(3) holds nx, ny and dt, so tEnd is
  // the first value missing, and firstTokens(28) lacks only the last capacitance.
  const auto firstTokens = [](size_t count) {
    std::vector<std::string> t = sampleTokens();
    t.resize(count);
    return joined(t, "\n");
  };
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> expected;  // pieces of the message besides the file name
  } cases[] = {
      {"empty file", "", {"header", "ends early", "nx"}},
      {"ends in the header", firstTokens(3), {"header", "ends early", "tEnd"}},
      {"ends in the probe list", firstTokens(8), {"probe list", "ends early"}},
      {"ends in the x-branches", firstTokens(12), {"x-branches", "ends early"}},
      {"ends in the y-branches", firstTokens(20), {"y-branches", "ends early"}},
      {"ends in the capacitances", firstTokens(28), {"capacitances", "ends early"}},
      {"fraction as nx", replaced({{0, "2.5"}}), {"header", "line 1", "\"2.5\""}},
      {"word as a probe index", replaced({{7, "abc"}}), {"probe list", "line 8", "\"abc\""}},
      {"integer out of 32 bits", replaced({{4, "4294967298"}}), {"header", "line 5", "from -2147483648 to 2147483647"}},
      {"non-numeric inductance", replaced({{12, "1.5e-1x"}}), {"x-branches", "line 13", "\"1.5e-1x\""}},
      {"nan as a capacitance", replaced({{26, "nan"}}), {"capacitances", "line 27"}},
      {"nx of 1", replaced({{0, "1"}}), {"header", "nx is 1, must be at least 2"}},
      {"ny of 0", replaced({{1, "0"}}), {"header", "ny is 0"}},
      {"more than 2^31 nodes", replaced({{0, "65536"}, {1, "65536"}}), {"header", "nx*ny is 4294967296"}},
      {"dt of 0", replaced({{2, "0"}}), {"header", "dt is 0"}},
      {"negative tEnd", replaced({{3, "-1e-9"}}), {"header", "tEnd"}},
      {"negative probeCount", replaced({{4, "-1"}}), {"header", "probeCount is -1"}},
      {"probe i outside the mesh", replaced({{7, "3"}}), {"probe list", "probe 1", "i is 3", "line 8"}},
      {"probe j outside the mesh", replaced({{6, "-1"}}), {"probe list", "probe 0", "j is -1", "line 7"}},
      {"capacitance of 0", replaced({{27, "0"}}), {"capacitances", "node (1,1)", "line 28"}},
      {"negative capacitance", replaced({{23, "-1e-15"}}), {"capacitances", "node (0,0)", "line 24"}},
      {"negative resistance", replaced({{11, "-2.5"}}), {"x-branches", "x-branch (1,0)", "R is -2.5", "line 12"}},
      {"negative inductance", replaced({{18, "-3e-13"}}), {"y-branches", "y-branch (0,0)", "L is -3e-13", "line 19"}},
      {"R and L both 0", replaced({{19, "0"}, {20, "0.0"}}), {"y-branches", "y-branch (1,0)", "both 0", "line 20"}},
  };
  // The memory read is checked only inside the catch, because it is compared against the message
  // the file read produced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(fileName, c.text);
    try {
      loadGrid(fileName);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(fileName), std::string::npos) << message;
      for (const std::string& piece : c.expected) EXPECT_NE(message.find(piece), std::string::npos) << message;
      try {
        loadGridText(fileName, c.text);
        ADD_FAILURE() << "accepted from memory";
      } catch (const InputError& fromMemory) {
        EXPECT_EQ(std::string(fromMemory.what()), message);
      }
    }
  }
}

TEST(GridFileReader, TokenPositionOnALine) {
  ScratchDirectory dir;
  std::vector<std::string> t = sampleTokens();
  t[6] = "x";
  writeTextFile(dir.file("grid.txt"), "3 2\n" + joined(std::vector<std::string>(t.begin() + 2, t.end()), " "));
  try {
    loadGrid(dir.file("grid.txt"));
    ADD_FAILURE() << "accepted";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find("line 2, token 5"), std::string::npos) << error.what();
  }
}

// No file is written, so opening fails, and the message must still carry the path.
TEST(GridFileReader, MissingFileIsNamed) {
  ScratchDirectory dir;
  const std::string fileName = dir.file("absent.txt");
  try {
    loadGrid(fileName);
    ADD_FAILURE() << "accepted";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find(fileName), std::string::npos) << error.what();
  }
}

}  // namespace

namespace {

// What reading a grid file in byte ranges gives, each range read as one
// process of meshvolt-mpi reads its own: every body value in file order, or
// the message of the first range (in file order) that failed.
struct RangesRead {
  // Every body value, in file order, from the ranges read before a failure. When message is set,
  // the values may be partial.
  std::vector<double> values;
  // Empty when every range was read and checked without error.
  std::string message;
};

// Reads the header with one reader and keeps the byte offset, line and token-on-line position
// where the body begins. Each range is then counted, tokenRangeStarts turns those counts into a
// first token index and a line position for each range, and each range is read on its own. The
// results are merged in file order, so the first error in the file is the one kept.
RangesRead readInRanges(const std::string& fileName, const std::vector<double>& cuts) {
  RangesRead result;
  TokenReader reader;
  openTokenReader(reader, fileName);
  GridHeader header;
  try {
    header = readGridHeader(reader);
  } catch (const InputError& error) {
    closeTokenReader(reader);
    result.message = error.what();
    return result;
  }
  const long long bodyStart = bytesConsumed(reader);
  const long line = reader.line;
  const int tokensOnLine = reader.tokensOnLine;
  closeTokenReader(reader);
  const long long size = static_cast<long long>(std::filesystem::file_size(fileName));
  // Cuts are fractions of the body's bytes.
  std::vector<long long> at{bodyStart};
  // A cut is a fraction of the body bytes. For example, with bodyStart 20, a file size of 120 and
  // a cut of 0.5, the range boundary falls at 20 + 50 = 70.
  for (double cut : cuts) at.push_back(bodyStart + static_cast<long long>(cut * static_cast<double>(size - bodyStart)));
  at.push_back(size);
  // There is always one more range than there are cuts. A cut of 0.0 or 1.0 leaves an empty range
  // at the start or at the end.
  const int ranges = static_cast<int>(at.size()) - 1;
  std::vector<TokenRangeCount> counts;
  // Only the first range is told that it starts the body.
  for (int q = 0; q < ranges; ++q) counts.push_back(countTokenRange(fileName, fileName, at[q], at[q + 1], q == 0));
  const std::vector<TokenRangeStart> starts = tokenRangeStarts(counts, line, tokensOnLine);
  // The total body token count for this header. No range reads past it, so tokens after the last
  // capacitance are never parsed.
  const long long end = gridBodyLayout(header).end;

  struct Part {
    std::vector<double> values;
    long firstLine = 0, lastLine = 0;
    std::string firstError, laterError;
  };
  std::vector<Part> parts(static_cast<size_t>(ranges));
  for (int q = 0; q < ranges; ++q) {
    Part& part = parts[static_cast<size_t>(q)];
    const long long first = starts[q].firstToken;
    // The last range is asked for every body token still owed, whatever its own count. Earlier
    // ranges take at most what they counted, clipped to the body end, and never less than zero.
    const long long count = std::max(0LL, q == ranges - 1 ? end - first : std::min(counts[q].tokens, end - first));
    if (count == 0) continue;
    TokenReader stretch;
    try {
      openTokenReaderAt(stretch, fileName, fileName, counts[q].readFrom, starts[q].line,
                        static_cast<int>(starts[q].tokensOnLine));
      // The first token is read alone, with no predecessor. This lets its line be recorded before
      // the rest of the stretch moves the reader.
      readGridBodyStretch(stretch, header, first, 1, BodyTokenBefore{}, part.values);
    } catch (const InputError& error) {
      part.firstError = error.what();
    }
    part.firstLine = stretch.tokenLine;
    // The rest of the stretch is read only after a clean first token. The first value and its line
    // are passed along so that an R/L pair starting at the range's first token can be checked
    // within the stretch.
    if (part.firstError.empty()) try {
        readGridBodyStretch(stretch, header, first + 1, count - 1, BodyTokenBefore{true, part.values[0], part.firstLine},
                            part.values);
      } catch (const InputError& error) {
        part.laterError = error.what();
      }
    part.lastLine = stretch.tokenLine;
    closeTokenReader(stretch);
  }
  // Errors are taken in file order within each range. A malformed first token comes first. Next
  // comes the check of a branch split across this range and an earlier one, which needs that first
  // token. Any error later in the range comes last.
  for (int q = 0; q < ranges; ++q) {
    Part& part = parts[static_cast<size_t>(q)];
    if (!part.firstError.empty()) {
      result.message = part.firstError;
      return result;
    }
    // Walks back past empty ranges to the nearest range that read values. Its last value and line,
    // together with this range's first token index, let checkBranchAcrossStretches judge an R/L
    // pair split by the cut. Only that nearest range is checked.
    for (int before = q - 1; before >= 0 && !part.values.empty(); --before) {
      const Part& b = parts[static_cast<size_t>(before)];
      if (b.values.empty()) continue;
      try {
        checkBranchAcrossStretches(fileName, header, starts[q].firstToken, b.values.back(), b.lastLine,
                                   part.values[0], part.firstLine);
      } catch (const InputError& error) {
        result.message = error.what();
        return result;
      }
      break;
    }
    if (!part.laterError.empty()) {
      result.message = part.laterError;
      return result;
    }
    result.values.insert(result.values.end(), part.values.begin(), part.values.end());
  }
  return result;
}

// The body values of a grid read whole, in file order.
std::vector<double> bodyValues(const LoadedGrid& grid) {
  // Flattens a whole-file read into the same order readInRanges produces. The order is: probe
  // pairs, then x-branches row by row (j outer), then y-branches column by column (i outer), then
  // capacitances row by row.
  const SimulationState& s = grid.state;
  std::vector<double> values;
  for (size_t k = 0; k < s.probeI.size(); ++k) {
    values.push_back(s.probeI[k]);
    values.push_back(s.probeJ[k]);
  }
  for (int j = 0; j < s.ny; ++j)
    for (int i = 0; i + 1 < s.nx; ++i) {
      values.push_back(s.rX(i, j));
      values.push_back(s.lX(i, j));
    }
  for (int i = 0; i < s.nx; ++i)
    for (int j = 0; j + 1 < s.ny; ++j) {
      values.push_back(s.rY(i, j));
      values.push_back(s.lY(i, j));
    }
  for (int j = 0; j < s.ny; ++j)
    for (int i = 0; i < s.nx; ++i) values.push_back(s.cNode(i, j));
  return values;
}

}  // namespace

// A grid file read in byte ranges, each by a reader that knows only the
// counts of the ranges before its own, gives the values or the very message
// of the whole file's reader, wherever the cuts fall: inside a token, between
// a branch's R and L (whose check needs both), on a line of several tokens
// (the token's place on its line), in a run longer than the longest token,
// in the whitespace after the last token, or with empty ranges.
TEST(GridFileReader, ByteRangesReadByTheirOwnReadersGiveTheWholeReadersResult) {
  ScratchDirectory dir;
  const std::string fileName = dir.file("grid.txt");
  const std::vector<std::string> tokens = sampleTokens();
  const auto with = [&](std::vector<std::pair<size_t, std::string>> changes, const std::string& separator) {
    std::vector<std::string> t = tokens;
    for (const auto& [k, token] : changes) t[k] = token;
    return joined(t, separator);
  };
  // 5000 characters is meant to outlast any single token buffer, so a run this long tests cuts
  // falling inside an oversized token.
  const std::string longRun(5000, '7');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"one token a line", with({}, "\n")},
      {"one line", with({}, " ")},
      {"CRLF, three tokens a line",
       [&] {
         std::string text;
         for (size_t k = 0; k < tokens.size(); ++k) text += tokens[k] + (k % 3 == 2 ? "\r\n" : " \t ");
         return text;
       }()},
      {"no newline at the end, spaces after", with({}, "  ") + "   "},
      {"trailing tokens not read", with({}, "\n") + "junk junk\n"},
      {"bad capacitance", with({{25, "3e-15x"}}, " ")},
      {"bad probe j on a line of several", with({{8, "9"}}, " ")},
      {"negative R, L on the next line", with({{13, "-3"}}, "\n")},
      {"negative L", with({{18, "-1"}}, " ")},
      {"R and L both 0", with({{19, "0"}, {20, "0"}}, "\n")},
      {"R negative, L malformed", with({{19, "-1"}, {20, "x"}}, "\n")},
      {"two errors, the first counts", with({{10, "-1e-13"}, {26, "0"}}, " ")},
      {"a run longer than a token", with({{14, longRun}}, " ")},
      {"a valid number longer than a token, its rest the next token", with({{14, "3." + std::string(5000, '0')}}, " ")},
      {"a long run as the last token", with({{28, "6e-15" + longRun}}, "\n")},
      {"ends early in the capacitances",
       [&] {
         std::vector<std::string> t = tokens;
         t.resize(26);
         return joined(t, "\n") + "\n\n";
       }()},
      {"ends early after an R", [&] {
         std::vector<std::string> t = tokens;
         t.resize(13);
         return joined(t, " ");
       }()},
  };
  // Covers one range, a middle cut, two empty leading ranges, two equal cuts, four even cuts, an
  // empty trailing range and uneven thirds.
  const std::vector<std::vector<double>> cutSets = {
      {}, {0.5}, {0.0, 0.0}, {0.1, 0.1, 0.9}, {0.2, 0.4, 0.6, 0.8}, {1.0}, {0.33, 0.67}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(fileName, c.text);
    std::string expectedMessage;
    std::vector<double> expectedValues;
    // The whole-file reader's result is the reference: either the body values or the exact
    // message.
    try {
      expectedValues = bodyValues(loadGrid(fileName));
    } catch (const InputError& error) {
      expectedMessage = error.what();
    }
    std::vector<std::vector<double>> cuts = cutSets;
    // Every single cut of a small body, at each of its bytes.
    for (int k = 1; k < 80; ++k) cuts.push_back({k / 80.0});
    for (const std::vector<double>& cut : cuts) {
      const RangesRead read = readInRanges(fileName, cut);
      // The assertion stops at the first cut set that disagrees and reports how many ranges there
      // were and where the first cut fell.
      ASSERT_EQ(read.message, expectedMessage) << cut.size() + 1 << " ranges, first cut "
                                               << (cut.empty() ? 1.0 : cut[0]);
      if (expectedMessage.empty()) {
        ASSERT_EQ(read.values.size(), expectedValues.size());
        for (size_t k = 0; k < read.values.size(); ++k) ASSERT_EQ(read.values[k], expectedValues[k]) << "value " << k;
      }
    }
  }
}
