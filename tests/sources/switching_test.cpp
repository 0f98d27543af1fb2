#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/array2d.h"
#include "common/random.h"
#include "sources/switching.h"
#include "sources/switching_ahead.h"

namespace {

struct Loads {
  Array2D<SwitchRecord> records;
  Array2D<std::int32_t> delays;
  Loads(int nx, int ny, int initialDelay) : records(nx, ny, SwitchRecord{}), delays(nx, ny, initialDelay) {
    for (size_t n = 0; n < records.data.size(); ++n) records.data[n].sign = n % 3 == 1 ? +1 : -1;
  }
};

// A generator state whose next value is `value`.
RandomGenerator generatorAbout(int value) {
  for (std::uint32_t s = 0;; ++s) {
    RandomGenerator probe{s};
    if (randomInt(probe) == value) return RandomGenerator{s};
  }
}

TEST(DrawSwitching, FollowsTheDrawOrderOfAKnownSeed) {
  // 2 x 3 mesh with the signs the unseeded generator gives it: -1 +1 -1 +1 +1 -1.
  Array2D<SwitchRecord> records(2, 3, SwitchRecord{});
  const int initialSign[6] = {-1, +1, -1, +1, +1, -1};
  for (int n = 0; n < 6; ++n) records.data[static_cast<size_t>(n)] = SwitchRecord{initialSign[n], 7};
  Array2D<std::int32_t> delays(2, 3, 999);

  RandomGenerator generator;
  seedRandom(generator, 4055616904u);
  EXPECT_EQ(drawSwitching(records, delays, 2, 3, 1e-12, generator), 1);

  // Worked out from the raw sequence 30243 | 801 21947 | 22691 26997 | 3403 30230 |
  // 31041 18380 25083 | 6189 25798 31008: count trunc(30243/32767*6) = 5; picks
  // (r mod 6) 3, 5, 1, then 3 again before 2, and 3 again before 4; delays
  // 5 + r mod 95 = 7, 22, 25, 8, 43 ps, i.e. 14, 44, 50, 16, 86 half-steps.
  const int expectedActive[6] = {0, -1, +1, -1, -1, +1};
  const int expectedSign[6] = {-1, -1, +1, -1, -1, +1};
  const int expectedDelay[6] = {999, 50, 16, 14, 86, 44};
  for (int n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(records.data[static_cast<size_t>(n)].active, expectedActive[n]);
    EXPECT_EQ(records.data[static_cast<size_t>(n)].sign, expectedSign[n]);
    EXPECT_EQ(delays.data[static_cast<size_t>(n)], expectedDelay[n]);
  }

  // Thirteen draws in all: the count, seven picks, five delays.
  RandomGenerator replay;
  seedRandom(replay, 4055616904u);
  const int rawSequence[13] = {30243, 801, 21947, 22691, 26997, 3403, 30230, 31041, 18380, 25083, 6189, 25798, 31008};
  for (const int r : rawSequence) EXPECT_EQ(randomInt(replay), r);
  EXPECT_EQ(generator.state, replay.state);
}

TEST(DrawSwitching, CountDrawDecidesHowManyNodesSwitch) {
  struct Case {
    int nx, ny;
    int countDraw;
  };
  // 200 x 200 has node numbers up to 39999, beyond one draw's reach.
  const Case cases[] = {{4, 5, 0}, {4, 5, 32767}, {200, 200, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << " draw " << c.countDraw);
    Loads loads(c.nx, c.ny, 123);
    const Loads before = loads;
    RandomGenerator generator = generatorAbout(c.countDraw);
    drawSwitching(loads.records, loads.delays, c.nx, c.ny, 1e-12, generator);

    for (size_t n = 0; n < loads.records.data.size(); ++n) {
      const SwitchRecord& r = loads.records.data[n];
      if (c.countDraw == 0) {
        ASSERT_EQ(r.active, 0) << n;
        ASSERT_EQ(r.sign, before.records.data[n].sign) << n;
        ASSERT_EQ(loads.delays.data[n], 123) << n;
      } else {
        ASSERT_EQ(r.sign, -before.records.data[n].sign) << n;  // every node switched once
        ASSERT_EQ(r.active, r.sign) << n;
        ASSERT_NE(loads.delays.data[n], 123) << n;
      }
    }
    if (c.countDraw == 0) {  // just the count was drawn
      RandomGenerator oneDraw = generatorAbout(0);
      randomInt(oneDraw);
      EXPECT_EQ(generator.state, oneDraw.state);
    }
  }
}

TEST(DrawSwitching, SuccessivePicksOfANodeAlternateInPolarity) {
  const int nx = 6, ny = 7;
  Loads loads(nx, ny, 0);
  RandomGenerator generator;
  seedRandom(generator, 31337u);
  std::vector<int> lastActive(static_cast<size_t>(nx * ny), 0);
  int repeats = 0;
  for (int period = 0; period < 20; ++period) {
    const Loads before = loads;
    drawSwitching(loads.records, loads.delays, nx, ny, 1e-12, generator);
    for (size_t n = 0; n < lastActive.size(); ++n) {
      const SwitchRecord& r = loads.records.data[n];
      if (r.active == 0) {
        EXPECT_EQ(r.sign, before.records.data[n].sign);
        EXPECT_EQ(loads.delays.data[n], before.delays.data[n]);
      } else {
        EXPECT_EQ(r.active, -before.records.data[n].sign);
        EXPECT_EQ(r.sign, r.active);
        if (lastActive[n] != 0) {
          EXPECT_EQ(r.active, -lastActive[n]);
          ++repeats;
        }
      }
      lastActive[n] = r.active;
    }
  }
  EXPECT_GT(repeats, 0);  // some node switched in two half periods in a row
}

TEST(DrawSwitching, DelaysAreWholeTimeStepsOfFiveToNinetyNinePicoseconds) {
  struct Case {
    double dt;
    int stepsPerPs;  // half-steps per ps of delay, as 2 * trunc(d * 1e-12 / dt) turns out
    int lowest, highest;
  };
  const Case cases[] = {
      {1e-12, 2, 10, 198},    // 2 d
      {2e-12, 1, 4, 98},      // 2 trunc(d / 2)
      {0.5e-12, 4, 20, 396},  // 4 d
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dt);
    const int nx = 30, ny = 30;
    Loads loads(nx, ny, -1);
    RandomGenerator generator = generatorAbout(32767);  // every node switches
    drawSwitching(loads.records, loads.delays, nx, ny, c.dt, generator);
    int lowest = 1 << 30, highest = -1;
    for (const std::int32_t delay : loads.delays.data) {
      ASSERT_EQ(delay % 2, 0);
      if (c.stepsPerPs == 4) {
        ASSERT_EQ(delay % 4, 0);
      }
      lowest = std::min(lowest, static_cast<int>(delay));
      highest = std::max(highest, static_cast<int>(delay));
    }
    EXPECT_EQ(lowest, c.lowest);
    EXPECT_EQ(highest, c.highest);
  }
}

// A process's own rows [firstRow, firstRow + rows) of the whole mesh's
// records, as it holds them before the first half period.
Array2D<SwitchRecord> ownRowsOf(const Loads& whole, int firstRow, int rows, int ny) {
  Array2D<SwitchRecord> own(rows, ny, SwitchRecord{});
  std::copy(whole.records.row(firstRow), whole.records.row(firstRow) + rows * ny, own.data.begin());
  return own;
}

// The own rows [firstRow, firstRow + rows) of a process match the whole
// mesh's draws: the same signs and switching flags, and the same delays
// where a node switches.
void expectOwnRowsMatch(const Loads& whole, const Array2D<SwitchRecord>& own, const Array2D<std::int32_t>& ownDelay,
                        int nx, int ny, int firstRow, int rows, int halfPeriod) {
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < ny; ++j) {
      const SwitchRecord& expected = whole.records(firstRow + i, j);
      ASSERT_EQ(std::make_pair(expected.sign, expected.active), std::make_pair(own(i, j).sign, own(i, j).active))
          << nx << "x" << ny << " node (" << firstRow + i << "," << j << "), half period " << halfPeriod;
      if (expected.active != 0) {
        ASSERT_EQ(whole.delays(firstRow + i, j), ownDelay(i, j)) << "node (" << firstRow + i << "," << j << ")";
      }
    }
}

}  // namespace

// A process that keeps only its own rows' records, the picks as one bit per
// node, must end every half period with those rows exactly as drawSwitching
// leaves them and the generator where drawSwitching leaves it: on meshes of
// one-draw and two-draw node numbers (above 32768 nodes), whatever the rows,
// including a half period where every node switches (the count's largest
// draw, found through generatorAbout).
TEST(DrawSwitching, OwnRowsWithOneBitPerNodeMatchTheWholeMesh) {
  struct Case {
    int nx, ny, firstRow, rows;
  } const cases[] = {{7, 5, 0, 7}, {7, 5, 0, 2}, {7, 5, 3, 2}, {7, 5, 6, 1}, {210, 200, 0, 53}, {210, 200, 157, 53}};
  for (const Case& c : cases) {
    Loads whole(c.nx, c.ny, 0);
    Array2D<SwitchRecord> own = ownRowsOf(whole, c.firstRow, c.rows, c.ny);
    Array2D<std::int32_t> ownDelay(c.rows, c.ny, 0);
    RandomGenerator wholeGenerator;
    seedRandom(wholeGenerator, 12345u);
    RandomGenerator ownGenerator = wholeGenerator;
    std::vector<std::uint64_t> picked;
    for (int halfPeriod = 0; halfPeriod < 6; ++halfPeriod) {
      if (halfPeriod == 3 && c.nx * c.ny < 100) wholeGenerator = ownGenerator = generatorAbout(32767);
      drawSwitching(whole.records, whole.delays, c.nx, c.ny, 1e-12, wholeGenerator);
      drawSwitchingOfRows(picked, own, ownDelay, c.firstRow, c.nx, c.ny, 1e-12, ownGenerator);
      ASSERT_EQ(wholeGenerator.state, ownGenerator.state) << c.nx << "x" << c.ny << ", half period " << halfPeriod;
      expectOwnRowsMatch(whole, own, ownDelay, c.nx, c.ny, c.firstRow, c.rows, halfPeriod);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The own rows' switching drawn on a helper thread ahead of its use: the
// records and delays of every half period are the in-line draws', whether
// the helper runs ahead or behind, and a run that stops early leaves no
// thread behind.
TEST(DrawSwitching, OwnRowsDrawnAheadOnAHelperThreadMatchTheDrawsInLine) {
  struct Case {
    int nx, ny, firstRow, rows;
    bool everyNodeFirst;  // a first half period in which every node switches
    int taken;            // half periods taken of the 6 drawn
  } const cases[] = {{7, 5, 0, 7, false, 6},      {7, 5, 3, 2, true, 6},      {7, 5, 6, 1, false, 2},
                     {210, 200, 0, 53, false, 6}, {210, 200, 157, 53, true, 6}, {210, 200, 53, 52, false, 0}};
  for (const Case& c : cases) {
    Loads whole(c.nx, c.ny, 0);
    Array2D<SwitchRecord> own = ownRowsOf(whole, c.firstRow, c.rows, c.ny);
    Array2D<std::int32_t> ownDelay(c.rows, c.ny, 0);
    RandomGenerator generator;
    seedRandom(generator, 777u);
    if (c.everyNodeFirst) generator = generatorAbout(32767);
    SwitchingAhead ahead;
    startSwitchingAhead(ahead, generator, 6, static_cast<long long>(c.firstRow) * c.ny,
                        static_cast<long long>(c.rows) * c.ny, c.nx, c.ny, 1e-12);
    for (int halfPeriod = 0; halfPeriod < c.taken; ++halfPeriod) {
      drawSwitching(whole.records, whole.delays, c.nx, c.ny, 1e-12, generator);
      takeSwitchingAhead(ahead, halfPeriod, own, ownDelay);
      expectOwnRowsMatch(whole, own, ownDelay, c.nx, c.ny, c.firstRow, c.rows, halfPeriod);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }  // each helper is stopped and joined here, however far it got
}
