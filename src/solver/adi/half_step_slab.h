// The half-steps of one slab of rows (solver/adi/mesh_slab.h), for a run spread
// over several processes: the same doubles as the whole-mesh half-steps, bit
// for bit, however the rows are split.
//
// First half-step: the lines i are rows, so a slab solves its own alone, once
// its halo rows of v hold the neighbours' start-of-step voltages.
//
// Second half-step: a line j runs down the rows of every slab. It is solved
// by the one Thomas recurrence of the whole-mesh solve, handed on:
//   forward   slab p sweeps its rows given the swept value of row i0-1 from
//             slab p-1, and hands on the swept value of its row i1-1;
//   back      slab p substitutes its rows given the end-of-step voltage of
//             row i1 from slab p+1, and hands back that of its row i0 (which is
//             also slab p-1's halo row for the next step).
// Every line's elimination is the whole-mesh one, row by row in the same
// order with the same operands, so nothing rounds differently. Columns are
// handled in batches, so that slab p+1 sweeps batch b while slab p sweeps
// batch b+1. Finally each slab takes the end-of-step voltages of row i0-1 to
// update the x-branch below its first row, which it holds a copy of.
//
// Nothing here communicates: the caller moves the carried rows.
#pragma once

#include <vector>

#include "solver/adi/mesh_slab.h"
#include "model/state.h"

// Row i0 of part p when nx rows are split into `parts` slabs as evenly as
// whole rows allow (the first slabs one row longer); part `parts` gives nx.
int slabFirstRow(int nx, int parts, int p);

// Sizes every array of the slab of rows [i0, i1) of an nx x ny mesh, with
// currents 0 and voltages `initialVoltage`, and nothing switching.
void shapeSlab(MeshSlab& slab, int nx, int ny, int i0, int i1, double dt, double initialVoltage);

// Fills a shaped slab's branch terms, capacitances, pad couplings (where the
// slab holds their elements, as fillSlabFromElements) and factorised lines
// from a whole-mesh state whose element values are present and whose line
// systems are assembled and factorised.
void fillSlab(MeshSlab& slab, const SimulationState& whole);

// Sizes the element arrays of a shaped slab (every value 0).
void shapeSlabElements(SlabElements& elements, const MeshSlab& slab);

// Fills a shaped slab from its element values, as fillSlab does from the
// whole mesh, but for the lines j, which run through every slab: their rows
// are assembled, the elimination (Gaussian, no pivoting) is left to
// factorSlabColumns. The pad couplings are set where the slab holds their
// elements (row 0 for padDenY, x-branch 0 and row 1 for padDenX).
void fillSlabFromElements(MeshSlab& slab, const SlabElements& elements);

// The elimination of the lines j down the own rows, handed on from slab to
// slab like the forward sweep: `pivotAbove` and `upperAbove` (ny each) are
// row i0-1's eliminated pivot and upper entry, read when i0 > 0; afterwards
// `pivotBelow` and `upperBelow` hold those of row i1-1 for the next slab, and
// the own rows hold the multipliers and reciprocal pivots fillSlab copies
// from the whole mesh's factorised lines.
void factorSlabColumns(MeshSlab& slab, const double* pivotAbove, const double* upperAbove,
                       std::vector<double>& pivotBelow, std::vector<double>& upperBelow);

// The slab's arrays that never change in the loop, in a fixed order: what
// one process sends another to set up its slab (with padDenX and padDenY).
std::vector<SlabRows*> slabConstantArrays(MeshSlab& slab);

// The list of the own rows' switching nodes, from the records of rows
// slab.recordFirstRow on (after drawSwitching or drawSwitchingOfRows, once
// per half period).
void buildSlabLoads(MeshSlab& slab, const Array2D<SwitchRecord>& switchRecord);

// The supply pad's move by a half-step, as advanceSupplyPad does it, on a
// slab that holds row 0 (as its own or as a halo row); a no-op elsewhere.
void advanceSlabPad(MeshSlab& slab, int& supplyIndex, const std::vector<double>& supplyRamp, double vddValue);

// The first half-step of the own rows. `loads` holds the switching records
// and delays of the rows from slab.recordFirstRow on and the pulse templates of the nodes from
// slab.templateFirstNode on (nothing else of it is read).
void slabFirstHalfStep(MeshSlab& slab, const SimulationState& loads, int halfStepIndex);

// The forward part of the second half-step on columns [j0, j1): y-branch
// currents, right-hand sides and forward sweep of every own row. `carry[j -
// j0]` is the swept value of row i0-1 (ignored when i0 is 0). Afterwards row
// i1-1 of v holds the swept values to hand on.
void slabSecondForward(MeshSlab& slab, const SimulationState& loads, int halfStepIndex, int j0, int j1,
                       const double* carry);

// The back substitution of columns [j0, j1), once row i1 of v (when the slab
// has it) holds the end-of-step voltages there; then the x-branch currents of
// the own rows' branches. Afterwards row i0 of v holds the voltages to hand back.
void slabSecondBack(MeshSlab& slab, int j0, int j1);

// Once halo row i0-1 of v holds the end-of-step voltages: the end-of-step
// current of the x-branch below row i0 (nothing when i0 is 0).
void slabLowerBranchEnd(MeshSlab& slab);
