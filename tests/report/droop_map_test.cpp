// The droop map in parts: rows formatted apart and joined in order are the
// whole map's bytes, and the worst node of runs of nodes, taken run by run,
// is the whole map's worst node (how the processes of a distributed run
// write the map and name its worst node without any one holding it all).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "report/droop_map.h"
#include "support/scratch_directory.h"
#include "support/test_files.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nanValue = std::nan("");

// A node that saw `samples`, from sample 0 on; none: never sampled.
Extremes node(std::vector<double> samples) {
  Extremes e;
  for (std::size_t n = 0; n < samples.size(); ++n) includeSample(e, samples[n], static_cast<int>(n));
  return e;
}

DroopMap mapOf(std::vector<Extremes> nodes) {
  DroopMap map;
  map.nodes = std::move(nodes);
  return map;
}

std::string rowsText(const std::vector<Extremes>& nodes, int i0, int i1, int ny, std::size_t chunkBytes) {
  std::string text;
  formatDroopMapRows(nodes.data() + static_cast<std::size_t>(i0) * ny, i0, i1, ny, 0.5, 17,
                     [&text](const std::string& piece) { text += piece; }, chunkBytes);
  return text;
}

}  // namespace

TEST(DroopMap, RowsFormattedApartJoinToTheWholeMap) {
  const int nx = 5;
  const int ny = 3;
  std::vector<Extremes> nodes;
  for (int k = 0; k < nx * ny; ++k) nodes.push_back(node({1.0 - 1e-3 * k, 1.0 + 1.0 / (k + 3), 0.9 + 1e-17 * k}));
  nodes[4] = node({});                 // never sampled: nan throughout
  nodes[7] = node({1.0, nanValue, 0.5});    // went NaN at sample 1
  nodes[11] = node({1.0, -inf, 2.0});  // went to -inf at sample 1
  const DroopMap map = mapOf(nodes);
  ScratchDirectory dir(true);
  AtomicFile out;
  openAtomicFile(out, "map.tsv");
  writeDroopMap(out, map, nx, ny, 0.5, 17);
  commitAtomicFile(out);
  const std::string whole = readTextFile("map.tsv");
  ASSERT_EQ(whole, droopMapHeading + rowsText(nodes, 0, nx, ny, 1 << 20));

  // Every split into two or three parts (empty parts too), in small and in
  // one-line chunks.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{100}})
    for (int a = 0; a <= nx; ++a)
      for (int b = a; b <= nx; ++b)
        EXPECT_EQ(droopMapHeading + rowsText(nodes, 0, a, ny, chunk) + rowsText(nodes, a, b, ny, chunk) +
                      rowsText(nodes, b, nx, ny, chunk),
                  whole)
            << "cuts after rows " << a << " and " << b << ", chunks of " << chunk << " bytes";
}

TEST(DroopMap, WorstNodeOfRunsTakenInOrderIsTheWholeMapsWorst) {
  struct Case {
    const char* name;
    std::vector<Extremes> nodes;
  };
  const std::vector<Case> cases = {
      {"finite, one lowest", {node({1.0, 0.8}), node({1.0, 0.7}), node({0.9}), node({1.0, 0.75})}},
      {"finite, lowest tied far apart",
       {node({1.0, 0.9}), node({0.7}), node({1.0}), node({0.8}), node({1.0, 0.7}), node({0.95})}},
      {"a non-finite node beats a lower finite one",
       {node({1.0, -5.0}), node({1.0, 1.0, nanValue}), node({-9.0}), node({1.0})}},
      {"the earliest to go non-finite, whichever way",
       {node({1.0, 1.0, 1.0, nanValue}), node({1.0, inf}), node({1.0, 1.0, -inf}), node({1.0, nanValue})}},
      {"going non-finite at the same sample: the first", {node({1.0}), node({1.0, 1.0, inf}), node({1.0, 1.0, nanValue})}},
      {"never sampled", {node({}), node({}), node({})}},
  };
  for (const Case& c : cases) {
    const std::size_t expected = worstDroopNode(mapOf(c.nodes));
    const std::size_t n = c.nodes.size();
    for (std::size_t a = 1; a < n; ++a)
      for (std::size_t b = a; b < n; ++b) {
        // Runs [0, a), [a, b), [b, n); the empty middle run holds nothing.
        DroopNode worst = worstDroopOf(c.nodes.data(), a, 0);
        for (auto [first, end] : {std::pair{a, b}, std::pair{b, n}}) {
          if (first == end) continue;
          const DroopNode run = worstDroopOf(c.nodes.data() + first, end - first, first);
          if (worseDroop(run.extremes, worst.extremes)) worst = run;
        }
        EXPECT_EQ(worst.node, expected) << c.name << ", runs cut at " << a << " and " << b;
      }
    // A map whose nodes are held elsewhere names the node it is given.
    DroopMap held;
    held.worstHeldElsewhere = DroopNode{expected, c.nodes[expected]};
    ASSERT_TRUE(worstDroop(held).has_value());
    EXPECT_EQ(worstDroop(held)->node, expected) << c.name;
  }
  EXPECT_EQ(worstDroopNode(mapOf({node({1.0, 0.8}), node({1.0, 0.7}), node({1.0, nanValue}), node({1.0, 0.6})})), 2u);
  EXPECT_EQ(worstDroopNode(mapOf({node({1.0, 0.8}), node({1.0, 0.7}), node({0.7}), node({0.9})})), 1u);
  EXPECT_FALSE(worstDroop(DroopMap{}).has_value());
}
