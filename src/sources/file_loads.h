// Load currents from a design's loads file: the charge each piecewise-linear
// waveform delivers over an interval, exactly (the integral of the straight
// segments, across period repeats), so that a run's loads do not depend on
// its time step.
#pragma once

#include "model/design.h"

// The waveform of one source, in seconds and amperes (the file's times are
// in ps), repeating every periodPs when that is above 0.
PwlWaveform makeWaveform(const FileLoad& load, double periodPs);

// The charge (coulomb) the waveform delivers over [t0, t1], t0 <= t1.
double waveformCharge(const PwlWaveform& w, double t0, double t1);

// The waveform's value at t (the current drawn at that instant).
double waveformValue(const PwlWaveform& w, double t);
