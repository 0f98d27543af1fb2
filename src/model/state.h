// The simulation state: every array of a run, created once by allocateState
// and kept until the run ends.
//
// Node (i,j): 0 <= i < nx, 0 <= j < ny; the supply pad is (0,0).
// x-branch (i,j) joins (i,j) to (i+1,j): arrays of (nx-1) x ny.
// y-branch (i,j) joins (i,j) to (i,j+1): arrays of nx x (ny-1).
// A branch current is positive flowing toward the node of higher index; a load
// current is injected into its node. v, iX, iY hold whole-step values; vHalf,
// iXHalf, iYHalf the values at the middle of the current step.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "common/random.h"
#include "model/design.h"
#include "model/fast_kernel_data.h"
#include "model/line_family.h"
#include "model/load_pulses.h"

struct SwitchRecord {
  std::int32_t sign = 0;    // persistent polarity, +1 or -1; flipped each time the node switches
  std::int32_t active = 0;  // this half period's multiplier of the pulse: 0, +1 or -1
};

// Scratch vectors of the half-steps, obtained once and reused every call.
struct HalfStepScratch {
  std::vector<double> rhs;
  std::vector<double> solution;
};

struct SimulationState {
  int nx = 0;
  int ny = 0;
  double dt = 0;
  int stepsPerPeriod = 0;

  Array2D<double> rX, lX;  // x-branch resistance (ohm) and inductance (H)
  Array2D<double> rY, lY;  // y-branch resistance and inductance
  Array2D<double> cNode;   // node capacitance to ground (F)

  LineFamily jLineSystems;  // one system per line i (first half-step)
  LineFamily iLineSystems;  // one system per line j (second half-step)

  Array2D<double> v, vHalf;    // node voltages (V)
  Array2D<double> iX, iXHalf;  // x-branch currents (A)
  Array2D<double> iY, iYHalf;  // y-branch currents (A)

  std::vector<double> supplyRamp;  // supply pad voltage every half-step of the ramp

  PulseTemplates pulseTemplate;
  Array2D<SwitchRecord> switchRecord;
  Array2D<std::int32_t> switchDelay;  // half-steps from the half period's start to the pulse

  std::vector<std::int32_t> probeI, probeJ;
  Array2D<double> probeTrace;  // probeCount x (totalSteps + 1) samples

  HalfStepScratch scratch;

  FastKernel fastKernel;  // precomputed data of the fast half-steps (empty unless prepared)

  // true: the one ideal supply pad (0,0), left out of the line systems and
  // driven by the time loop. false: a pads file's connections (design).
  bool padAtOrigin = true;
  DesignTerms design;  // pads and file loads (inactive without them)
};

// What a run holds besides the arrays every run has: the ADI scheme's line
// systems and half-step arrays, or the trapezoidal integrator's system and
// multigrid hierarchy; and the pulse templates or not (a trapezoidal run
// takes its loads in continuous time and builds them only for outputs that
// read them).
struct StateKind {
  bool trapezoidal = false;
  bool pulseTemplates = true;
};

// Bytes the state of such a run will hold at its peak (a conservative
// estimate, used to refuse a run that cannot fit before anything is allocated).
double estimateStateBytes(int nx, int ny, int totalSteps, int stepsPerPeriod, int probeCount, double dt,
                          StateKind kind = {});

// The initial switching signs of every node, one draw per node (i outer, j
// inner): -1 when r < 16383, else +1. allocateState draws them; a process of
// a distributed run that holds no whole state draws them the same way.
void drawInitialSigns(Array2D<SwitchRecord>& switchRecord, RandomGenerator& generator);

// Creates every array with its shape and initial value: element values, line
// systems and currents 0; v and vHalf at vdd when supplyMode is 3, else 0;
// probeTrace likewise; and the random initial switching signs, one draw per
// node (i outer, j inner): -1 when r < 16383, else +1. Without `adiArrays`
// (a trapezoidal run) the line systems, iXHalf, iYHalf and the half-steps'
// scratch stay empty; vHalf is still made (the voltages of the step before).
// Returns 1.
int allocateState(SimulationState& state, int nx, int ny, int jInnerCount, int iInnerCount, int totalSteps,
                  int rampSteps, int stepsPerPeriod, int probeCount, double vddValue, int supplyModeValue,
                  RandomGenerator& generator, bool adiArrays = true);

// Makes node (0,0) an ordinary row of line 0 of both families (which
// otherwise leave it out), for a mesh fed by a pads file; sets padAtOrigin
// false. Before the line systems are assembled. Returns 1.
int includeSupplyPadInLines(SimulationState& state);

// Frees every array. Returns 1.
int releaseState(SimulationState& state);
