// What the fast half-steps precompute once and keep with the state: the
// branch terms, the second half-step's factors in node layout, and the list
// of the nodes that switch. Filled by prepareFastKernel (solver/adi/half_step_fast.h).
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "common/threads.h"

struct FastKernel {
  // Meshes with fewer nodes run on one thread (common/threads.h; the two
  // half-steps split the mesh crosswise, so a shared step hands half of its
  // data to the other core every half-step).
  long long parallelNodes = parallelMeshNodes;
  // The block pass writes its rows four loads at a time with AVX2 where the
  // processor has it (the same doubles); false keeps the scalar form, so
  // that both can be checked.
  bool vectorBlockRows = true;

  int nx = 0;
  int ny = 0;
  double dt = 0;
  double twoDt = 0;   // 2 * dt
  double dtSquared = 0;  // dt * dt
  bool padAtOrigin = true;  // the supply pad (0,0) is left out of the lines (else a pads file's design)
  double padDenY = 0;  // denY(0,0) * cNode[0][1], the pad coupling of row (0,1)
  double padDenX = 0;  // denX(0,0) * cNode[1][0], the pad coupling of row (1,0)

  Array2D<double> aX, denX, decayX;  // (nx-1) x ny
  Array2D<double> aY, denY, decayY;  // nx x (ny-1)

  // The factorised iLineSystems, entry [i][j] belonging to node (i,j) on line
  // j (entry [0][0], the supply pad, unused).
  Array2D<double> iUpper, iDiag, iLower;
  // The factorised jLineSystems in the same layout, entry [i][j] belonging to
  // node (i,j) on line i: the lines a group of the first half-step solves
  // together are then rows of one array each, a fixed stride apart.
  Array2D<double> jUpper, jDiag, jLower;

  // Numbers (i * ny + j) of the switching nodes in node order, and where each
  // row's entries start (nx + 1 offsets). Rebuilt at the first half-step of
  // every half period.
  std::vector<std::int32_t> loads;
  std::vector<std::int32_t> loadRowStart;
  bool loadsBuilt = false;

  // What the block pass reads of each switching node but its amplitude, in
  // list order, 8 bytes: where its shape starts in the templates' buffer,
  // 2l, and its place in the period at half-step 0 (spp - delay) times two
  // plus 1 when its multiplier is -1. The pass reads these in sequence and
  // can ask for a node's shape lines straight from its record. A load whose
  // values do not fit (or that the shortcut does not fit, see generalLoads)
  // has a record that reads only the shared 0.0.
  struct LoadRecord {
    std::uint32_t start;
    std::uint16_t twoL;
    std::uint16_t placeAndSign;
  };
  std::vector<LoadRecord> loadRecords;
  // List positions of the loads the block pass's shortcut does not fit (a
  // multiplier other than +1 or -1, an amplitude not positive and finite, a
  // delay outside the period, a shape or place beyond a record's reach): their
  // currents are taken by the general formula.
  std::vector<std::int32_t> generalLoads;

  // The load currents of the switching nodes over a block of consecutive
  // half-steps, computed ahead: row t holds J of every entry of `loads` in
  // half-step aheadFirst + t, in list order, so that a half-step reads its
  // currents as one sequential stream. aheadFirst is -1 when no block is held.
  std::vector<double> loadAhead;
  int aheadFirst = -1;
  int aheadCount = 0;  // half-steps the held block covers
  int aheadStride = 0;  // doubles per row (loads.size() when filled)
  // The half-step whose load currents fastLoadCurrents made ready (the list
  // built if it is the half period's first), so that the first half-step
  // does not make them again; -1 once a half-step has run.
  int loadsReadyFor = -1;
};
