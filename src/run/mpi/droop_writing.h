// The droop map of a distributed run, written by the ranks that hold its
// rows, and its worst node.
//
// The map is text whose lines vary in width with the values, so no rank can
// know where its rows start without the others: each formats its own rows
// (the very text meshvolt writes for them) and counts the bytes, an
// exclusive scan of the counts (integers, exact) gives each rank its offset,
// and each writes its rows there, into the temporary file rank 0 opened
// beside the destination (MPI-IO, one writer per byte range). The file is
// put in place later, by rank 0, with the run's other outputs, or removed on
// any failure. A destination that is written in place (a terminal, a pipe)
// has no offsets: the ranks' text goes to rank 0 in row order instead.
//
// No rank holds the whole map, so the report's worst node is a reduction
// taken in node order with worstDroopNode's own rule: the same node meshvolt
// names, whatever the number of ranks.
#pragma once

#include <vector>

#include "common/atomic_file.h"
#include "report/droop_map.h"
#include "run/mpi/agreement.h"

// Writes rows [i0, i1) of the map from `rows` (node (i0, 0) first; i0 == i1
// on a rank without rows). `out` is rank 0's opened droop-map output
// (ignored elsewhere); every rank calls this. Returns the outcome every rank
// agreed on; on success rank 0's `out` holds the whole map, its size in
// bytesWritten.
Outcome writeDroopMapByRanks(AtomicFile& out, const std::vector<Extremes>& rows, int i0, int i1, int ny,
                             double timeScale, int digits, const World& world);

// The worst node of the map whose rows [i0, i1) each rank holds in `rows`,
// on rank 0 (every rank calls this).
DroopNode worstDroopOverRanks(const std::vector<Extremes>& rows, int i0, int ny, const World& world);

// The whole map on rank 0 (`whole`, nx * ny nodes), from the rows [i0, i1)
// each rank holds in `rows`; every rank calls this. A failure to allocate it
// ends the whole job, as the others wait to send.
void gatherDroopMap(std::vector<Extremes>& whole, const std::vector<Extremes>& rows, int i0, int i1, int nx, int ny,
                    const World& world);
