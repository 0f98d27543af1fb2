// The impedance analysis as a run: read the mesh and pads, build the
// small-signal circuit, sweep Z(f) at the ports with the reduced-order model,
// write the table, the report and the AC netlist together.
#pragma once

#include "run/run.h"

// Throws InputError on bad ports or a failed solve; nothing is written then.
void runImpedanceAnalysis(const RunOptions& options, const RunContext& context);
