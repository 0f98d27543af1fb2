// The error of a run measured from the run itself: Richardson's estimate
// from a companion run of the same circuit at a coarser step.
//
// Both integrators are second order: at step h the probe voltages differ
// from the exact ones by about c(t) h^2. A companion at H = r h differs by
// c(t) H^2, so at a time both runs sample,
//
//   V_h - V_exact ~= (V_H - V_h) / (r^2 - 1),
//
// which holds while H is still in the asymptotic range (the companion's own
// error a modest share of the droop). Unlike a per-step truncation estimate
// this follows the error over the whole run, the phase a poorly resolved
// ringing accumulates included.
#pragma once

#include <string>

#include "common/array2d.h"

// The error of one run as a share of the droop: at each probe, the largest
// estimated |V_h - V_exact| over the run divided by that probe's droop (vdd
// less its lowest sample; with the ramp supply, its lowest once the ramp is
// over), the largest over the probes that droop.
struct ErrorShare {
  double fraction = 0;          // the estimated error / droop at `probe`
  double companionFraction = 0; // |V_H - V_h| / droop at the same probe: how far the companion is
  int probe = -1;               // -1: no probe droops, or no sample is shared
  double droop = 0;             // volts, at `probe`
  double order = 2;             // the order of convergence taken at `probe`
  double widestCompanion = 0;   // the largest companionFraction over every probe that droops
};

// How the companion's samples sit among the run's: companion sample m is at
// the time of run sample m * num / den (in general between two samples).
struct StepRatio {
  int num = 4;
  int den = 1;
  double value() const { return static_cast<double>(num) / den; }
};

// A probe's droop over samples 1..count of its trace: vdd less the lowest
// sample whose time n * dt is past `settledAfter` (0 with the flat supply).
double probeDroop(const Array2D<double>& trace, int probe, int count, double dt, double settledAfter, double vddValue);

// The run's value at fractional sample x (0 <= x <= count): the sample when
// x is whole, else the cubic through the four nearest samples, whose error
// (fourth order in the step) is far below the integrator's own.
double traceAt(const Array2D<double>& trace, int probe, int count, double x);

// The order of convergence is 2 in the asymptotic range. Near it, where a
// mesh's fastest modes are resolved poorly, the error falls slower than h^2
// (their phase error saturates); a second companion at r2 > r1 gives the
// order p observed between the two, from
//   |V_r2h - V_h| / |V_r1h - V_h| = (r2^p - 1) / (r1^p - 1),
// kept within [minimumOrder, maximumOrder]; the error is then
// |V_r1h - V_h| / (r1^p - 1).
inline constexpr double minimumOrder = 0.5;
inline constexpr double maximumOrder = 2.0;
double observedOrder(double r1, double r2, double d1, double d2);

// A companion's trace: samples 0..count at `ratio` times the run's step.
struct Companion {
  const Array2D<double>* trace = nullptr;
  int count = 0;
  StepRatio ratio;
};

// A clock that drifts: a run whose step does not divide the half clock
// period evenly runs each half period `drift` seconds short, so the loads of
// half period k fire k * drift early, and its probes are off by about
// |dV/dt| k drift (a shift no companion at the same drift can see). 0 when
// the step divides it.
struct ClockDrift {
  double secondsPerHalfPeriod = 0;
  int stepsPerHalfPeriod = 0;
};

// Richardson's estimate of the run's error share, with the clock drift's
// share added at each probe. `fine` holds samples
// 0..fineCount of the run at step dt, `coarse` samples 0..coarseCount of the
// companion at step ratio * dt; samples past the run's end are not compared.
ErrorShare richardsonErrorShare(const Array2D<double>& fine, int fineCount, const Array2D<double>& coarse,
                                int coarseCount, StepRatio ratio, double dt, double settledAfter, double vddValue,
                                ClockDrift drift = {}, const Companion* second = nullptr);

// The error share of a run against a reference of the same circuit at a
// finer step (`referenceDt`, not in general a divisor of `dt`): at every run
// sample, |V_run - V_ref| with the reference interpolated by a cubic
// (traceAt), as a share of the run's droop at that probe; the largest over
// the probes. The ADI scheme's loads fire on whole steps, so its error
// against the continuous circuit is not second order in the step and a
// companion of its own cannot measure it; this measures it directly.
ErrorShare referenceErrorShare(const Array2D<double>& run, int runCount, double dt, const Array2D<double>& reference,
                               int referenceCount, double referenceDt, double settledAfter, double vddValue);
