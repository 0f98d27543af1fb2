/*
 * Checks the grid generator against an independent replay of its random draws. It covers the
 * header, probe, branch and node-capacitance lines in order, then reads the text back through
 * loadGrid and finds each value in its place. Further tests pin one seed's exact output, require
 * distinct probes up to every node, and check that the time step keeps six digits. The
 * generateGridFile tests check that an old file is replaced with the usual new-file mode, and that
 * each refusal leaves the directory exactly as it was: a directory at the name, a missing parent,
 * a read-only directory, or a size limit hit mid-write.
 */
#include "grid/generator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/input_error.h"
#include "common/number_format.h"
#include "grid_test_support.h"

namespace {

// Only the mesh size and the probe count vary; the per-length R, L and C, the segment length of 10
// and the times stay fixed, so expected values follow directly from the drawn lengths.
GridParameters sampleParameters(int nx, int ny, int probeCount) {
  GridParameters p;
  p.nx = nx;
  p.ny = ny;
  p.rPerLength = 0.5;
  p.lPerLength = 2e-10;
  p.cPerLength = 1e-13;
  p.segmentLength = 10;
  p.dt = 1e-12;
  p.tEnd = 2e-9;
  p.probeCount = probeCount;
  return p;
}

// Each call starts from a freshly seeded generator, so equal parameters and seed must give
// identical text.
std::string generated(const GridParameters& p, std::uint32_t seed) {
  std::string text;
  RandomGenerator generator;
  generateGridText(text, p, generator, seed);
  return text;
}

// The expected file, line by line, replayed draw by draw from the seed on a
// mesh of at most 32768 nodes: probe draws r mod N (rejected ones included),
// then one draw per x-segment, one per y-segment.
std::vector<std::string> replayedLines(const GridParameters& p, std::uint32_t seed) {
  // Node index k maps to (k / ny, k % ny), so j varies fastest; in a 3 x 3 mesh, k = 5 is node
  // (1,2).
  const int nx = p.nx, ny = p.ny, n = nx * ny;
  RandomGenerator g;
  seedRandom(g, seed);
  std::vector<std::string> lines = {std::to_string(nx), std::to_string(ny), formatReal(p.dt), formatReal(p.tEnd),
                                    std::to_string(p.probeCount)};
  std::vector<std::pair<int, int>> probes;
  // A draw that hits a node already chosen is thrown away but still consumed, so the replay stays
  // in step with the generator. The loop ends only once probeCount distinct nodes are found, so it
  // needs probeCount no larger than n.
  while (static_cast<int>(probes.size()) < p.probeCount) {
    const int k = randomInt(g) % n;
    const std::pair<int, int> node{k / ny, k % ny};
    bool seen = false;
    for (const auto& earlier : probes) seen = seen || earlier == node;
    if (!seen) probes.push_back(node);
  }
  for (const auto& [i, j] : probes) {
    lines.push_back(std::to_string(i));
    lines.push_back(std::to_string(j));
  }
  // A draw r gives the factor (r - 16383) / 32767 * 0.5 + 1 of segmentLength. For example, r = 41
  // gives about 0.7506 and r = 16383 gives exactly 1.
  const auto drawLength = [&] { return ((randomInt(g) - 16383) / 32767.0 * 0.5 + 1) * p.segmentLength; };
  // Lengths are kept by the segment's lower-left node, so x-segment (i,j) joins (i,j) to (i+1,j);
  // the node capacitances are built from these lengths afterwards.
  std::map<std::pair<int, int>, double> x, y;
  // The x-segments are drawn row by row, j outermost, with one line each: R and then L, both
  // proportional to the drawn length.
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i + 1 < nx; ++i) {
      x[{i, j}] = drawLength();
      lines.push_back(formatReal(p.rPerLength * x[{i, j}]) + "\t" + formatReal(p.lPerLength * x[{i, j}]));
    }
  // The y-segments follow column by column, i outermost; this order of draws is the one the
  // generator must match.
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j + 1 < ny; ++j) {
      y[{i, j}] = drawLength();
      lines.push_back(formatReal(p.rPerLength * y[{i, j}]) + "\t" + formatReal(p.lPerLength * y[{i, j}]));
    }
  // One line per row j holds each node's capacitance, each value followed by a tab, including the
  // last.
  for (int j = 0; j < ny; ++j) {
    std::string line;
    for (int i = 0; i < nx; ++i) {
      // Adjoining segments: left, right, below, above; corners have two,
      // edges three, interior nodes four.
      std::vector<double> adjoining;
      // count is checked before operator[] so that a missing neighbour outside the mesh is skipped
      // and not inserted as a zero length.
      if (x.count({i - 1, j})) adjoining.push_back(x[{i - 1, j}]);
      if (x.count({i, j})) adjoining.push_back(x[{i, j}]);
      if (y.count({i, j - 1})) adjoining.push_back(y[{i, j - 1}]);
      if (y.count({i, j})) adjoining.push_back(y[{i, j}]);
      const bool onEdgeI = i == 0 || i == nx - 1, onEdgeJ = j == 0 || j == ny - 1;
      // Four, less one for each axis on which the node sits at an edge: in a 2 x 2 mesh every node
      // is a corner and has 2.
      EXPECT_EQ(adjoining.size(), 4u - onEdgeI - onEdgeJ);
      double sum = 0;
      for (double length : adjoining) sum += length;
      // Each node takes half the capacitance of each segment touching it.
      line += formatReal(sum * p.cPerLength / 2) + "\t";
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(GridGenerator, LinesFollowTheLayoutAndTheDraws) {
  const struct {
    int nx, ny, probeCount;
    std::uint32_t seed;
  } cases[] = {{2, 2, 0, 1}, {2, 2, 4, 7}, {3, 3, 2, 12345}, {3, 3, 9, 1700000000u}, {4, 3, 5, 2024}};
  ScratchDirectory dir;
  for (const auto& c : cases) {
    SCOPED_TRACE("nx " + std::to_string(c.nx) + " ny " + std::to_string(c.ny) + " probes " +
                 std::to_string(c.probeCount));
    const GridParameters p = sampleParameters(c.nx, c.ny, c.probeCount);
    const std::string text = generated(p, c.seed);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = splitLines(text);
    // For 4 x 3 there are 3*3 + 4*2 = 17 branch lines, so with 5 header lines, 10 probe lines and
    // 3 node rows the file has 35 lines.
    const size_t branchLines = static_cast<size_t>((c.nx - 1) * c.ny + c.nx * (c.ny - 1));
    EXPECT_EQ(lines.size(), 5 + 2 * static_cast<size_t>(c.probeCount) + branchLines + c.ny);
    EXPECT_EQ(lines, replayedLines(p, c.seed));

    // The reader takes back every value as written, each in its place.
    writeTextFile(dir.file("grid.txt"), text);
    const LoadedGrid grid = loadGrid(dir.file("grid.txt"));
    const SimulationState& s = grid.state;
    // The header is reused as written; the probe, branch and node values come from the loaded
    // state, formatted as the generator formats them, so equality means each value reached its own
    // slot.
    std::vector<std::string> reread(lines.begin(), lines.begin() + 5);
    for (int probe = 0; probe < c.probeCount; ++probe) {
      reread.push_back(std::to_string(s.probeI[static_cast<size_t>(probe)]));
      reread.push_back(std::to_string(s.probeJ[static_cast<size_t>(probe)]));
    }
    for (int j = 0; j < c.ny; ++j)
      for (int i = 0; i + 1 < c.nx; ++i) reread.push_back(formatReal(s.rX(i, j)) + "\t" + formatReal(s.lX(i, j)));
    for (int i = 0; i < c.nx; ++i)
      for (int j = 0; j + 1 < c.ny; ++j) reread.push_back(formatReal(s.rY(i, j)) + "\t" + formatReal(s.lY(i, j)));
    for (int j = 0; j < c.ny; ++j) {
      reread.emplace_back();
      for (int i = 0; i < c.nx; ++i) reread.back() += formatReal(s.cNode(i, j)) + "\t";
    }
    EXPECT_EQ(reread, lines);
  }
}

// Seed 1 sets the state the generator has before any seeding, whose first
// values are 41, 18467, 6334, 26500. With no probes they are the x-segments
// (0,0), (0,1) and the y-segments (0,0), (1,0): factors 0.750633, 1.0318,
// 0.84666, 1.15438 of the 10 length units. Each corner takes half of its two
// segments: C(0,0) = (x(0,0) + y(0,0)) * 1e-13 / 2.
TEST(GridGenerator, KnownSeedGivesKnownFile) {
  const std::string expected =
      "2\n2\n1e-012\n2e-009\n0\n"
      "3.75317\t1.50127e-009\n5.159\t2.0636e-009\n"
      "4.2333\t1.69332e-009\n5.77189\t2.30876e-009\n"
      "7.98647e-013\t9.52506e-013\t\n9.3923e-013\t1.09309e-012\t\n";
  // The expected text fixes the formatting: three-digit exponents, six significant digits, and a
  // tab after every node value.
  EXPECT_EQ(generated(sampleParameters(2, 2, 0), 1), expected);

  const GridParameters p = sampleParameters(3, 3, 3);
  // The same seed must reproduce the text, and the next seed must change it.
  EXPECT_EQ(generated(p, 1234), generated(p, 1234));
  EXPECT_NE(generated(p, 1234), generated(p, 1235));
}

TEST(GridGenerator, ProbesAreDistinctUpToEveryNode) {
  // 200 x 200 has more nodes than one draw can number; every node must still
  // be reachable.
  const struct {
    int nx, ny, probeCount;
  } cases[] = {{3, 3, 9}, {2, 5, 7}, {200, 200, 40000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny));
    const std::vector<std::string> lines = splitLines(generated(sampleParameters(c.nx, c.ny, c.probeCount), 42));
    std::vector<int> hits(static_cast<size_t>(c.nx * c.ny), 0);
    for (int probe = 0; probe < c.probeCount; ++probe) {
      const int i = std::stoi(lines[5 + 2 * probe]);
      const int j = std::stoi(lines[6 + 2 * probe]);
      ASSERT_TRUE(i >= 0 && i < c.nx && j >= 0 && j < c.ny);
      // The hit index i * ny + j matches the node numbering used by the replay.
      ++hits[static_cast<size_t>(i * c.ny + j)];
    }
    int repeated = 0;
    for (int count : hits) repeated += count > 1;
    EXPECT_EQ(repeated, 0);
    // When the probes fill the mesh, each node is required once; otherwise only no repeats is
    // checked.
    if (c.probeCount == c.nx * c.ny) {
      for (int count : hits) ASSERT_EQ(count, 1);
    }
  }
}

TEST(GridGenerator, TimeStepKeepsSixDigitsThroughTheFile) {
  ScratchDirectory dir;
  GridParameters p = sampleParameters(2, 2, 1);
  p.dt = 1.2345678e-13;
  const std::string text = generated(p, 5);
  // 1.2345678e-13 is written rounded to six digits, and loadGrid yields that rounded value, not
  // the original.
  EXPECT_EQ(splitLines(text)[2], "1.23457e-013");
  writeTextFile(dir.file("grid.txt"), text);
  EXPECT_EQ(loadGrid(dir.file("grid.txt")).header.dt, 1.23457e-13);
}

// A snapshot of a directory: every entry with the content of regular files.
std::map<std::string, std::string> snapshot(const std::filesystem::path& directory) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    entries[entry.path().filename()] = entry.is_regular_file() ? readTextFile(entry.path()) : "<directory>";
  return entries;
}

// Requires an InputError naming the file, then a directory that is identical to before: no
// temporary left behind and the old content untouched.
void expectRefusedLeavingDirectoryAsItWas(const GridParameters& p, const std::string& gridFileName) {
  const std::filesystem::path directory = std::filesystem::path(gridFileName).parent_path();
  const auto before = snapshot(directory);
  RandomGenerator generator;
  try {
    generateGridFile(p, gridFileName, generator, 3);
    ADD_FAILURE() << "written";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find(gridFileName), std::string::npos) << error.what();
  }
  EXPECT_EQ(snapshot(directory), before);
}

TEST(GridGeneratorFile, WritesTheTextAndReplacesAnOldFile) {
  ScratchDirectory dir;
  const std::string fileName = dir.file("grid.txt");
  writeTextFile(fileName, "an older, longer grid file that must be replaced entirely\n");
  // Large enough that the text is written in several chunks.
  const GridParameters p = sampleParameters(300, 300, 10);
  RandomGenerator generator;
  // The written file must equal generateGridText with the same seed, and no temporary may remain
  // beside it.
  EXPECT_EQ(generateGridFile(p, fileName, generator, 77), 1);
  EXPECT_EQ(readTextFile(fileName), generated(p, 77));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"grid.txt"});
  // Created with the usual mode for new files, not the owner-only mode of a
  // temporary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat status {};
  ASSERT_EQ(::stat(fileName.c_str(), &status), 0);
  // With the common umask of 022 this means 0644.
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST(GridGeneratorFile, NameOfADirectoryIsRefused) {
  ScratchDirectory dir;
  // A directory with a file inside sits at the output name; both must survive the refusal.
  std::filesystem::create_directory(dir.file("grid.txt"));
  writeTextFile(dir.file("grid.txt/inside"), "kept");
  expectRefusedLeavingDirectoryAsItWas(sampleParameters(3, 3, 2), dir.file("grid.txt"));
  EXPECT_EQ(readTextFile(dir.file("grid.txt/inside")), "kept");
}

TEST(GridGeneratorFile, MissingDirectoryIsRefused) {
  ScratchDirectory dir;
  RandomGenerator generator;
  // A missing parent directory raises InputError and creates nothing in the scratch directory.
  EXPECT_THROW(generateGridFile(sampleParameters(2, 2, 0), dir.file("absent/grid.txt"), generator, 3), InputError);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(GridGeneratorFile, ReadOnlyDirectoryKeepsTheOldFile) {
  ScratchDirectory dir;
  writeTextFile(dir.file("grid.txt"), "hand-written grid\n");
  // Owner read and execute only: existing files can be listed and read, but no entry can be
  // created or renamed in the directory.
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::access(dir.path.c_str(), W_OK) == 0) GTEST_SKIP() << "permissions do not bind this user";
  expectRefusedLeavingDirectoryAsItWas(sampleParameters(3, 3, 2), dir.file("grid.txt"));
}

// A write that fails part way (here the file size limit, as a full disk
// would) leaves the old file and no partial one.
TEST(GridGeneratorFile, FailedWriteKeepsTheOldFile) {
  ScratchDirectory dir;
  writeTextFile(dir.file("grid.txt"), "hand-written grid\n");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // The limit is 1 MiB; a 300 x 300 mesh has 2 * 299 * 300 = 179400 branch lines of well over 6
  // bytes each, so the write passes the limit part way.
  limited.rlim_cur = 1 << 20;
  // SIGXFSZ is ignored so that the write past the limit fails with an error the generator can
  // report, rather than ending the process.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  expectRefusedLeavingDirectoryAsItWas(sampleParameters(300, 300, 0), dir.file("grid.txt"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the signal handler are restored so that later tests can write files freely.
  std::signal(SIGXFSZ, previousHandler);
}

}  // namespace
