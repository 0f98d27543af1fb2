// The accuracy advisory: one warning before the time loop when dt is too
// coarse for the mesh's fastest natural time scale. The scheme stays stable
// however coarse dt is, so such a dt gives smooth, plausible and wrong
// waveforms; the warning says how wrong, and which dt would do.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "solver/time_scale.h"

// The error a run may show before the advisory speaks up, as a fraction of
// the droop.
inline constexpr double accuracyTarget = 0.01;

// `value` cut to two significant digits, never rounded up: a dt to use.
double roundedDown(double value);

// Prints the warning on `err` when the expected error at `dt` is above
// accuracyTarget; says nothing otherwise (or without a finite time scale).
void adviseOnAccuracy(std::FILE* err, const std::string& gridFile, double dt, const NaturalTimeScale& scale);

// The trapezoidal integrator's advisory: the same warning from its own error
// model (solver/time_scale.h), which depends on the mesh's size, not on its
// fastest branch, and on the package resonance of a mesh fed only through
// package connections.
void adviseOnTrapezoidalAccuracy(std::FILE* err, const std::string& gridFile, double dt, int nx, int ny,
                                 const PackageResonance& resonance = {});

// One integrator's prospect under --accuracy without --integrator: the step
// its pilots chose and the stepping time that step would take at the cost
// per step its pilots measured.
struct IntegratorProspect {
  bool trapezoidal = false;
  bool available = true;          // false: it could not run here (`why`)
  bool searched = true;           // false: stopped after its first pilot pair, which showed it could not win
  double dt = 0;                  // the step chosen (s); when not searched, its best case (from its first pair)
  double secondsPerNodeStep = 0;  // the stepping cost its pilots measured
  double predictedSeconds = 0;    // stepping time over the whole span at dt (when not searched: at least this)
  std::string why;
};

// The dt --accuracy chose, and why.
struct StepChoice {
  bool made = false;         // --accuracy was given
  bool trapezoidal = false;  // whose error model chose it
  double percent = 0;        // the share of the droop asked for
  double dt = 0;             // the dt chosen (s)
  double gridDt = 0;         // the grid file's dt (s)
  double expected = 0;       // the model's error fraction at dt
  int nx = 0;
  int ny = 0;
  NaturalTimeScale scale;    // the ADI model's time scale
  PackageResonance package;  // the trapezoidal model's package resonance, if any
  // Measured by pilot runs (run/step_search.h): the model's dt was only the
  // first guess.
  bool measured = false;
  double guessDt = 0;        // the model's dt (s)
  double pilotDt = 0;        // the pilot's step (s)
  double pilotError = 0;     // the pilot's measured error fraction
  double pilotSeconds = 0;   // what the pilots took, set-up and stepping
  // The pilots' measured cost: the least stepping seconds per step over
  // them, and the run's stepping time predicted from it.
  double pilotSecondsPerStep = 0;
  double predictedSeconds = 0;
  // The search stopped after its first pair, which showed this integrator
  // could not beat the other's prediction: `pilotDt` is then its best case
  // step (1.5 times what the pair's h^2 law gives) and `predictedSeconds` the
  // stepping time at it.
  bool outrun = false;
  // The ADI scheme's step measured against the continuous circuit (the
  // trapezoidal rule at `referenceDt`) rather than against itself: its
  // loads fire on whole steps, an error no pair of its own runs can see.
  bool againstContinuous = false;
  double referenceDt = 0;
  // No reasonable step meets the request: the error against the continuous
  // circuit stays near `floorError` (a fraction) however the step shrinks.
  bool floorReached = false;
  double floorError = 0;
  // The error at the run's own step, measured by the search (the
  // trapezoidal rule against itself at half the step, the ADI scheme
  // against the continuous circuit): what the run reports as its estimate.
  bool measuredAtStep = false;
  double stepError = 0;      // fraction of the droop at `stepErrorProbe`
  int stepErrorProbe = -1;
  double stepPartnerDt = 0;  // the step of the run it was measured against (s)
  // Without --integrator, both integrators' prospects; the run takes the
  // faster (`trapezoidal` says which).
  bool integratorChosen = false;
  std::vector<IntegratorProspect> prospects;
};

// One line for the summary: which integrator --accuracy chose, and why.
std::string integratorChoiceText(const StepChoice& choice);

// One line for the summary: the dt, the target and the model behind it.
std::string stepChoiceText(const StepChoice& choice);
