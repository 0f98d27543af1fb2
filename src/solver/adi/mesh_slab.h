// The part of the mesh one process of a distributed run holds: a slab of
// whole rows (lines i), with what it needs of its neighbours' rows.
//
// Rank p owns rows [i0, i1). The lines of the first half-step are rows, so it
// solves them alone; it needs one row of start-of-step voltages on each side
// (the halo rows i0-1 and i1) for the x-branches that cross its edges. The
// lines of the second half-step run across every slab: each is solved by one
// Thomas sweep handed on from slab to slab (see solver/adi/half_step_slab.h).
//
// Every array is indexed by the global row i, stored from row lo = max(i0-1, 0)
// to hi = min(i1+1, nx) (exclusive), so that a halo row sits where the whole
// mesh would have it. The x-branch i joins rows i and i+1: the slab holds
// branches lo .. min(i1, nx-1)-1, its own and the one below its first row,
// whose currents it updates itself from the voltages on both sides rather than
// wait for them. y-branch and line arrays are used on the own rows only.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"

// An Array2D of rows [lo, lo + rows) addressed by global row.
struct SlabRows {
  int lo = 0;
  Array2D<double> a;

  double* row(int i) { return a.row(i - lo); }
  const double* row(int i) const { return a.row(i - lo); }
  double& operator()(int i, int j) { return a(i - lo, j); }
  const double& operator()(int i, int j) const { return a(i - lo, j); }
};

struct MeshSlab {
  int nx = 0;  // the whole mesh
  int ny = 0;
  int i0 = 0;  // own rows [i0, i1)
  int i1 = 0;
  int lo = 0;  // stored rows [lo, hi): the own rows and the halo rows beside them
  int hi = 0;

  double dt = 0;
  double twoDt = 0;      // 2 * dt
  double dtSquared = 0;  // dt * dt
  double padDenY = 0;    // denY(0,0) * cNode[0][1], the pad coupling of row (0,1)
  double padDenX = 0;    // denX(0,0) * cNode[1][0], the pad coupling of row (1,0)

  // x-branch terms a = 4L - dt R, den = 4L + dt R, decay = a / den, ny columns.
  SlabRows aX, denX, decayX;
  // y-branch terms, ny - 1 columns.
  SlabRows aY, denY, decayY;
  SlabRows cNode;

  // The factorised lines i (first half-step) in node layout: entry [i][j]
  // belongs to node (i,j); row 0 leaves out the supply pad, entry [0][0].
  SlabRows jUpper, jDiag, jLower;
  // The factorised lines j (second half-step) in node layout, entry [0][0] unused.
  SlabRows iUpper, iDiag, iLower;

  SlabRows v, vHalf;    // node voltages; the halo rows of v hold the neighbours' voltages
  SlabRows iX, iXHalf;  // x-branch currents
  SlabRows iY, iYHalf;  // y-branch currents

  // Node number of the first node whose pulse the loads' templates hold:
  // 0 for the whole mesh's templates, i0 * ny for the own rows' only.
  int templateFirstNode = 0;
  // First row whose switching records and delays the loads hold: 0 for the
  // whole mesh's, i0 for the own rows' only.
  int recordFirstRow = 0;

  // Numbers (i * ny + j) of the switching nodes of the own rows in node
  // order, and where each own row's entries start (i1 - i0 + 1 offsets).
  std::vector<std::int32_t> loads;
  std::vector<std::int32_t> loadRowStart;
};

// The element values a slab is built from when no process holds the whole
// mesh: the x-branches the slab holds (rows lo .. min(i1, nx-1)-1), the own
// rows' y-branches and the capacitances of every stored row (the halo rows'
// for the time scale of the branches across the slab's edges).
struct SlabElements {
  SlabRows rX, lX;  // ny columns
  SlabRows rY, lY;  // ny - 1 columns
  SlabRows cNode;   // ny columns, rows lo .. hi-1
};
