// Reading a grid file's body spread over the ranks: no rank reads or holds
// more than its share of the file and its own slab's element values.
//
// The body (everything after the header, which rank 0 reads as meshvolt
// does) is cut into as many byte ranges as there are ranks. Each rank counts
// the newlines and tokens of its range; from the counts of the ranges before
// its own it knows the line, the place on the line and the number of its
// first token, so that it reads its tokens with meshvolt's very checks and
// messages. The first error in file order is the lowest failing rank's, and
// the one message the user sees. Then every value goes, once, to the ranks
// whose slabs hold it: x-branches and capacitances are stored column by
// column, so a slab's values lie all over the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid_file.h"
#include "solver/adi/mesh_slab.h"
#include "run/mpi/agreement.h"

// What rank 0 learnt reading the header, and every rank needs to read the body.
struct BodyPlan {
  GridHeader header;
  long long bodyStart = 0;  // the first byte after the header's tokens (and the whitespace taken with the last)
  long long fileSize = 0;
  long line = 1;            // the line of the byte at bodyStart
  int tokensOnLine = 0;     // the header's tokens on that line
};

// Reads the body, every rank its range; ranks 0 .. active-1 hold the slabs
// slabFirstRow cuts. `elements` (shaped for this rank's slab, or empty when
// it holds none) receives the slab's values, `probeI` and `probeJ` (sized)
// the whole probe list on every rank. Every rank returns the same outcome.
Outcome readBodyByRanks(const World& world, const std::string& gridFile, const BodyPlan& plan, int active,
                        SlabElements& elements, std::vector<std::int32_t>& probeI, std::vector<std::int32_t>& probeJ);
