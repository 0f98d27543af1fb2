/*
 * Checks the parameter file reader, which takes nine values: nx, ny, R, L and C per length,
 * segmentLength, dt, tEnd and probeCount. Any whitespace layout is accepted, and tokens after the
 * ninth are ignored. Edge values are accepted, and bad files raise an InputError that names the
 * file. For the same text read from memory under the same name, readGridParameters must give the
 * identical message.
 */
#include "grid/parameter_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/input_error.h"
#include "grid_test_support.h"

namespace {

// A mesh of 3 x 4 = 12 nodes, so probeCount may range from 0 to 12.
const std::vector<std::string> sampleTokens = {"3", "4", "0.5", "2e-10", "1e-13", "10", "1.2345678e-13", "2e-9", "5"};

std::string joined(const std::vector<std::string>& tokens, const std::string& separator) {
  std::string text;
  for (const std::string& token : tokens) text += token + separator;
  return text;
}

TEST(ParameterFile, LayoutsAndExtraTokensReadTheSame) {
  ScratchDirectory dir;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"one line", joined(sampleTokens, " ") + "\n"},
      {"one value per line", joined(sampleTokens, "\n")},
      {"CRLF and tabs", joined(sampleTokens, "\t\r\n")},
      {"extra tokens ignored", joined(sampleTokens, " ") + "7 junk\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(dir.file("par.txt"), c.text);
    const GridParameters p = readParameterFile(dir.file("par.txt"));
    EXPECT_EQ(p.nx, 3);
    EXPECT_EQ(p.ny, 4);
    EXPECT_EQ(p.rPerLength, 0.5);
    EXPECT_EQ(p.lPerLength, 2e-10);
    EXPECT_EQ(p.cPerLength, 1e-13);
    EXPECT_EQ(p.segmentLength, 10.0);
    EXPECT_EQ(p.dt, 1.2345678e-13);
    EXPECT_EQ(p.tEnd, 2e-9);
    EXPECT_EQ(p.probeCount, 5);
  }
}

// The first case sets probeCount to 12, equal to nx*ny = 3*4. The second sets lPerLength to 0 with
// 0 probes. The third sets rPerLength and tEnd to 0.
TEST(ParameterFile, AcceptsLimits) {
  ScratchDirectory dir;
  // Every node a probe; a pure RC mesh; a pure LC mesh; no time span.
  const std::vector<std::vector<std::string>> cases = {
      {"3", "4", "0.5", "2e-10", "1e-13", "10", "1e-12", "2e-9", "12"},
      {"2", "2", "0.5", "0", "1e-13", "10", "1e-12", "2e-9", "0"},
      {"2", "2", "0", "2e-10", "1e-13", "10", "1e-12", "0", "4"},
  };
  for (const auto& tokens : cases) {
    writeTextFile(dir.file("par.txt"), joined(tokens, " "));
    EXPECT_NO_THROW(readParameterFile(dir.file("par.txt"))) << joined(tokens, " ");
  }
}

TEST(ParameterFile, RefusesBadFilesNamingTheFile) {
  ScratchDirectory dir;
  const std::string fileName = dir.file("par.txt");
  using Replacements = std::vector<std::pair<size_t, const char*>>;
  const auto replaced = [](const Replacements& replacements) {
    std::vector<std::string> t = sampleTokens;
    for (const auto& [k, token] : replacements) t[k] = token;
    return joined(t, " ");
  };
  // 46341*46341 is 2147488281, just past 2^31 = 2147483648. The product 1e300 * 1e10 = 1e310
  // exceeds the largest double, about 1.8e308. The product 1e-320 * 1e-10 = 1e-330 is below the
  // smallest positive double.
  const struct {
    const char* name;
    std::string text;  // null-like marker "-" means: no file at all
    std::vector<std::string> expected;
  } cases[] = {
      {"missing file", "-", {"cannot open"}},
      {"eight tokens", joined(std::vector<std::string>(sampleTokens.begin(), sampleTokens.end() - 1), " "),
       {"parameters", "ends early", "probeCount"}},
      {"word for a real", replaced({{4, "many"}}), {"parameters", "line 1, token 5", "\"many\""}},
      {"fraction for an integer", replaced({{1, "4.0"}}), {"parameters", "token 2"}},
      {"nx of 1", replaced({{0, "1"}}), {"parameters", "nx is 1, must be at least 2"}},
      {"ny of -3", replaced({{1, "-3"}}), {"parameters", "ny is -3"}},
      {"more than 2^31 nodes", replaced({{0, "46341"}, {1, "46341"}}), {"parameters", "nx*ny"}},
      {"dt of 0", replaced({{6, "0"}}), {"parameters", "dt is 0"}},
      {"negative tEnd", replaced({{7, "-1e-9"}}), {"parameters", "tEnd"}},
      {"segmentLength of 0", replaced({{5, "0"}}), {"parameters", "segmentLength is 0"}},
      {"negative rPerLength", replaced({{2, "-0.5"}}), {"parameters", "rPerLength is -0.5"}},
      {"negative lPerLength", replaced({{3, "-1e-10"}}), {"parameters", "lPerLength"}},
      {"R and L per length both 0", replaced({{2, "0"}, {3, "0"}}), {"parameters", "both 0"}},
      {"cPerLength of 0", replaced({{4, "0"}}), {"parameters", "cPerLength is 0"}},
      {"negative probeCount", replaced({{8, "-1"}}), {"parameters", "probeCount is -1"}},
      {"more probes than nodes", replaced({{8, "13"}}), {"parameters", "probeCount is 13, must be in 0..12"}},
      {"segments too long to write", replaced({{5, "1.5e308"}}), {"parameters", "segmentLength"}},
      {"branch values beyond a double", replaced({{2, "1e300"}, {5, "1e10"}}), {"parameters", "too large"}},
      {"capacitance that rounds to 0", replaced({{4, "1e-320"}, {5, "1e-10"}}), {"parameters", "capacitance of 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first, so the "-" case has no file left over from the previous case.
    std::filesystem::remove(fileName);
    if (c.text != "-") writeTextFile(fileName, c.text);
    std::string message;
    try {
      readParameterFile(fileName);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& error) {
      message = error.what();
      EXPECT_NE(message.find(fileName), std::string::npos) << message;
      for (const std::string& piece : c.expected) EXPECT_NE(message.find(piece), std::string::npos) << message;
    }
    // Read from memory under the same name, the text must be refused with
    // the very same message.
    if (c.text == "-") continue;
    TokenReader reader;
    openTokenReaderOnText(reader, fileName, c.text.data(), c.text.size());
    try {
      readGridParameters(reader);
      ADD_FAILURE() << "accepted from memory";
    } catch (const InputError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    // The reader is closed whether readGridParameters threw or not.
    closeTokenReader(reader);
  }
}

}  // namespace
