// Load currents from a design's loads file: the charge each piecewise-linear
// waveform delivers over an interval, exactly (the integral of the straight
// segments, across period repeats), so that a run's loads do not depend on
// its time step.
#pragma once

#include <cstdint>

#include "model/design.h"

// The waveform of one source, in seconds and amperes (the file's times are
// in ps), repeating every periodPs when that is above 0.
PwlWaveform makeWaveform(const FileLoad& load, double periodPs);

// The charge (coulomb) the waveform delivers over [t0, t1], t0 <= t1.
double waveformCharge(const PwlWaveform& w, double t0, double t1);

// The waveform's value at t (the current drawn at that instant).
double waveformValue(const PwlWaveform& w, double t);

// The size of a loads file's coverage (model/design.h), counted without
// building it, for the memory check before a run: a pass over the
// rectangles that holds one entry number per mesh node.
struct LoadCoverageSize {
  double sources = 0;
  double waveforms = 0;       // distinct
  double waveformPoints = 0;  // their points, all together
  double loadedNodes = 0;
  double entries = 0;         // tree entries
};
LoadCoverageSize measureLoadCoverage(const LoadSet& loads, int nx, int ny);

// Bytes the coverage of that size takes, with the per-step sums of both
// integrators and each loaded node's current.
double loadCoverageBytes(const LoadCoverageSize& size);

// Builds the coverage of a loads file on an nx x ny mesh.
LoadCoverage buildLoadCoverage(const LoadSet& loads, int nx, int ny);
