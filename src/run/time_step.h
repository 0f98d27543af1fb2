// --accuracy: the run's dt chosen from the mesh, once its element values are
// read, as the largest dt whose expected error (the model of the integrator
// the run uses) stays under the asked share of the droop.
#pragma once

#include "common/random.h"
#include "report/advisory.h"
#include "run/command_line.h"
#include "run/mesh_reading.h"

// Without --accuracy, returns an empty choice and changes nothing. With it,
// sets the mesh's dt to the chosen one (cut to two significant digits, never
// rounded up, at most half a clock period) and re-derives everything that
// depends on dt: schedule (checked against the memory budget again), probe
// traces, supply samples and pulse templates; the templates are rebuilt from
// the same seed, which leaves `generator` where the first build left it, so
// the switching draws are those of any run with that seed.
// A pads file's package connections count in either model: the ADI one's
// fastest time scale, the trapezoidal one's package resonance.
StepChoice chooseTimeStep(LoadedMesh& mesh, const RunOptions& options, RandomGenerator& generator,
                          const PadSet* pads = nullptr);

// Sets the mesh's dt to `dt` and re-derives everything that depends on it, as
// chooseTimeStep does for its choice (also used for a run's companion at a
// coarser step).
void applyTimeStep(LoadedMesh& mesh, const RunOptions& options, RandomGenerator& generator, double dt);
