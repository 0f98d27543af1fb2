// Every input the fuzzers of the grid, parameter, pads and loads file readers
// ever stopped on, kept in tests/grid/fuzz-findings/, replayed through the same reading
// path: each must now end in a clear InputError or read completely, and a
// grid reading must not hold more memory than the memory check was told.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "design_reading.h"
#include "grid_reading.h"
#include "grid_test_support.h"

namespace {

const std::filesystem::path findingsDir = std::filesystem::path(MESHVOLT_SOURCE_DIR) / "tests/grid/fuzz-findings";

// What each finding must do now: "" to read completely, else a part of the
// one-line message it must stop with.
const std::map<std::string, std::string> expectedOutcome = {
    // The two probe indices per probe were left out of the memory estimate:
    // 700000 probes and a span of 0 held twice what was estimated
    // (1.5e9 would have asked a 24 GiB machine for 24 GB).
    {"probes-outgrow-the-estimate.grid", "probe list: file ends early"},
    // The estimate counted bytes per node but not each line's three
    // coefficient blocks, nor the allocator's cost per block: a 2 x 65 strip
    // held several times its estimate.
    {"strip-of-line-blocks.grid", "probe list: file ends early"},
    // Two times 1e-300 ps apart: their difference in seconds is subnormal,
    // the segment's slope infinite, and its charge was inf * 0 = NaN.
    {"subnormal-segment.loads", ""},
    // Currents of +-1e308 A: their difference overflowed, and so did the charge.
    {"overflowing-segment.loads", ""},
    // A period of 1e-308 ps (a subnormal number of seconds): the count of its
    // repeats in a run overflowed, and the charge with it.
    {"subnormal-period.loads", ""},
};

// Bytes in use from the allocator (small blocks and mapped large ones).
double bytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

std::string replayOutcome(const std::filesystem::path& file, const std::string& text, std::string& trouble) {
  const std::string name = file.filename().string();
  try {
    if (file.extension() == ".pads" || file.extension() == ".loads") {
      trouble = readDesignAndCheck(name, text);
      return "";
    }
    if (file.extension() == ".par") {
      trouble = roundTripParameters(name, text.data(), text.size(), 1024,
                                    fuzzSeed(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
      return "";
    }
    const double before = bytesInUse();
    GridReading reading;
    std::string outcome;
    try {
      readGridLikeARun(reading, name, text.data(), text.size(), fuzzMemoryBudget, 1);
    } catch (const InputError& error) {
      outcome = error.what();
    }
    // The state is all still held here; only short-lived blocks are gone.
    const double held = bytesInUse() - before;
    if (reading.reached >= GridReading::allocated && held > reading.estimatedBytes)
      trouble = "the state holds " + std::to_string(held) + " bytes, the memory check was told " +
                std::to_string(reading.estimatedBytes);
    return outcome;
  } catch (const InputError& error) {
    return error.what();
  }
}

TEST(FuzzFindings, EachEndsInAClearErrorOrAReadingThatFits) {
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(findingsDir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const auto expected = expectedOutcome.find(name);
    ASSERT_NE(expected, expectedOutcome.end()) << "a finding without an expected outcome in this test";
    std::string trouble;
    const std::string outcome = replayOutcome(entry.path(), readTextFile(entry.path().string()), trouble);
    EXPECT_EQ(trouble, "");
    if (expected->second.empty()) {
      EXPECT_EQ(outcome, "");
    } else {
      EXPECT_NE(outcome.find(expected->second), std::string::npos) << outcome;
      EXPECT_EQ(outcome.find('\n'), std::string::npos) << outcome;
      EXPECT_EQ(outcome.rfind(name + ": ", 0), 0u) << outcome;
    }
    ++replayed;
  }
  EXPECT_EQ(replayed, static_cast<int>(expectedOutcome.size())) << "an expected outcome without its finding";
}

}  // namespace
