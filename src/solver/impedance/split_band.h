// The impedance over a band split in two: below `windowFromHz` the
// reduced-order model (reduced_model.h), which converges where the mesh's
// response is diffusive and the package resonances are few; from it up the
// ports' windows (port_window.h), where the lightly damped waves fade within
// a few hundred cells of the port but would take the model many moments.
#pragma once

#include <vector>

#include "solver/impedance/port_window.h"
#include "solver/impedance/reduced_model.h"

struct SplitBandResult {
  ImpedanceSweep sweep;       // the whole band, in the frequencies' order
  ReducedModelResult model;   // the band below the split (its sweep empty when none)
  PortWindowResult windows;   // the band from the split up (its sweep empty when none)
  std::size_t lowCount = 0;   // frequencies below the split
  bool converged = false;     // both parts settled
  bool solverFailed = false;
};

// windowFromHz <= 0, or above every frequency: the model alone.
SplitBandResult splitBandImpedance(const AcCircuit& circuit, const std::vector<Port>& ports,
                                   const std::vector<double>& frequencies, double windowFromHz,
                                   const ReducedModelSettings& modelSettings, const PortWindowSettings& windowSettings);
