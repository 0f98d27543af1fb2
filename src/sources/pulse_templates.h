// Load current pulse templates: building the shapes of a run (see
// model/load_pulses.h for what they are and how a sample is looked up).
#pragma once

#include <cstdint>
#include <vector>

#include "common/random.h"
#include "model/load_pulses.h"

// Seeds `generator` with `seed` (the calendar second, or the user's seed),
// draws A then sigma for every node (i outer, j inner; 2*nx*ny draws before
// any template is computed) and builds the shapes. Needs dt > 0.
// Returns 1.
int buildPulseTemplates(PulseTemplates& templates, int nx, int ny, int stepsPerPeriod, double dt,
                        RandomGenerator& generator, std::uint32_t seed);

// The draws buildPulseTemplates makes (seeding, then A and sigma of every
// node), without building anything: leaves `generator` where
// buildPulseTemplates would, for a run that takes its loads in continuous
// time and needs no templates.
void skipPulseTemplateDraws(RandomGenerator& generator, std::uint32_t seed, int nx, int ny);

// Reference: node `node`'s whole template as the model defines it, computed
// literally into a vector of stepsPerPeriod entries (never written past its
// end). Used by tests to check the shared-shape form bit for bit.
std::vector<double> literalPulseTemplate(double amplitude, double sigma, int stepsPerPeriod, double dt);
