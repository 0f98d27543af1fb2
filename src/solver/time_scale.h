// How fine dt must be for the mesh: its fastest natural time scale, and the
// error the ADI scheme is expected to make at a given dt.
//
// The scheme is second order in dt and unconditionally stable, so a coarse
// dt does not blow up: it quietly makes the ringing of the mesh's fast LC
// modes wrong. Each branch with the smaller capacitance at its two ends is
// the smallest LC circuit of the mesh; the fastest of those sets the time
// scale that dt must resolve.
#pragma once

#include <cmath>
#include <limits>

#include "common/array2d.h"
#include "model/design.h"

struct NaturalTimeScale {
  double seconds = 0;      // the shortest natural time scale of any branch
  bool xBranch = true;     // where it is: x-branch (i,j)-(i+1,j), else y-branch (i,j)-(i,j+1)
  int i = 0;
  int j = 0;
  bool oscillatory = true;  // true: it is sqrt(L*C) (an underdamped branch)
  bool pad = false;         // a package connection at node (i,j) (xBranch then means nothing)
  bool resistive = false;   // true: a branch without inductance, whose time scale is R*C
};

// A branch's natural time scale with the capacitance C it drives: the
// inverse of the fastest root of L*C*s^2 + R*C*s + 1 = 0. That is sqrt(L*C)
// when the branch rings (R^2 * C <= 4 * L, as on every practical mesh),
// approaches L/R when the resistance damps it, and is R*C without
// inductance.
double branchTimeScale(double r, double l, double c);

// The shortest branchTimeScale over every branch, each with the smaller
// capacitance of its two end nodes; the supply pad's capacitance does not
// count, since the pad's voltage is imposed and its capacitor never charges
// through the branch. The first branch found wins a tie (x-branches first,
// in their storage order).
NaturalTimeScale fastestTimeScale(int nx, int ny, const Array2D<double>& rX, const Array2D<double>& lX,
                           const Array2D<double>& rY, const Array2D<double>& lY, const Array2D<double>& cNode);

// fastestTimeScale over the branches of rows [i0, i1) only: the x-branches
// i0 .. min(i1, nx-1)-1 (whose far ends, on row i1, count) and the y-branches
// of those rows. Each value is read through a function of (i, j), so that a
// part of the mesh held apart can be scanned. Over the rows of every part,
// the shortest time scale, the first in the whole scan's order on a tie, is
// fastestTimeScale's.
template <typename Value>
NaturalTimeScale fastestTimeScaleOfRows(int nx, int ny, int i0, int i1, const Value& rX, const Value& lX,
                                        const Value& rY, const Value& lY, const Value& cNode) {
  NaturalTimeScale fastest;
  fastest.seconds = std::numeric_limits<double>::infinity();
  auto capacitance = [&](int ia, int ja, int ib, int jb) {
    if (ia == 0 && ja == 0) return cNode(ib, jb);  // the pad end does not count
    return std::fmin(cNode(ia, ja), cNode(ib, jb));
  };
  auto consider = [&](bool xBranch, int i, int j, double r, double l, double c) {
    const double seconds = branchTimeScale(r, l, c);
    if (!(seconds < fastest.seconds)) return;
    fastest.seconds = seconds;
    fastest.xBranch = xBranch;
    fastest.i = i;
    fastest.j = j;
    fastest.oscillatory = l != 0.0 && r * c * r * c <= 4.0 * l * c;
    fastest.resistive = l == 0.0;
  };
  for (int i = i0; i + 1 < nx && i < i1; ++i)
    for (int j = 0; j < ny; ++j) consider(true, i, j, rX(i, j), lX(i, j), capacitance(i, j, i + 1, j));
  for (int i = i0; i < i1; ++i)
    for (int j = 0; j + 1 < ny; ++j) consider(false, i, j, rY(i, j), lY(i, j), capacitance(i, j, i, j + 1));
  return fastest;
}

// The largest difference from an exact solution of the same circuit that a
// run is expected to show, as a fraction of the droop, fitted to
// cross-checks against ngspice (see the README, "Checking against a circuit
// simulator"): (dt/tau)^2 * (a + b * (tau/ps)^1.5).
double expectedErrorFraction(double dt, double tau);

// The largest dt whose expected error fraction is `fraction`.
double dtForErrorFraction(double tau, double fraction);

// The shortest branchTimeScale of the package connections of a pads file,
// each with its node's capacitance (the supply end has none to charge), or
// `mesh` when none is shorter. A package's L with a node's small C is often
// the fastest circuit of a design.
NaturalTimeScale fastestWithPads(const NaturalTimeScale& mesh, const PadSet& pads, const Array2D<double>& cNode);

// The trapezoidal integrator's expected error, as a fraction of the droop,
// on an nx x ny mesh at step dt. Fitted to runs against the same integrator
// at dt/8 to dt/32 (README, "The trapezoidal integrator"): the largest
// difference over the probes as a share of each probe's droop is
// 0.221 * (dt/ps)^1.34 * n^-1.35 with n = sqrt(nx * ny), within a factor
// 0.41-1.92 of every measurement (meshes of 6 x 6 to 64 x 64, sqrt(LC) of
// 0.11-3.2 ps, dt 1-4 ps). The estimate takes 1.5 times that, so that it
// mostly errs on the safe side. Without splitting error the fastest branch
// hardly matters: the smooth loads barely excite modes that fast, and the
// error lies in the mesh's slower modes, the larger the mesh the slower. A
// mesh beyond 64 x 64 counts as 64 x 64: its droop is the local response
// around the switching nodes, which does not slow down as the mesh grows.
double trapezoidalErrorFraction(double dt, int nx, int ny);

// The largest dt whose trapezoidalErrorFraction is `fraction`.
double trapezoidalDtForErrorFraction(int nx, int ny, double fraction);

// The package resonance: a mesh fed only through package connections rings
// as their inductance (in parallel) against the whole mesh's capacitance,
// often with a high Q (the mesh's own resistance barely damps it). The
// trapezoidal rule has no amplitude error but a phase error of
// (omega dt)^2 / 12 per radian, which a lightly damped ringing accumulates
// for about 2Q/e radians (the peak of t e^(-t/tau)), or over the whole run
// if that is shorter. The expected error is their product; fitted to nothing
// but measured (examples/design64.grid with its 8 x 8 bumps: 0.70, 1.9, 6.8
// and 25 % at dt 0.5, 1, 2 and 4 ps against 0.1 ps, where this says 0.75, 3,
// 12 and 48 %), so it errs on the safe side by up to 2x. With an ideal or a
// purely resistive connection the mesh is held and has no such resonance.
struct PackageResonance {
  bool present = false;
  double omega = 0;    // rad/s: 1 / sqrt(L_parallel * C_mesh)
  double q = 0;        // omega / (2 * decay rate); infinite without resistance
  double radians = 0;  // how long the phase error accumulates
};

// The resonance of a pads file's package connections with cNode's total,
// over a run of runTime seconds.
PackageResonance packageResonance(const PadSet& pads, const Array2D<double>& cNode, double runTime);

// Its expected error at dt, as a fraction of the droop (0 when not present).
double packageResonanceErrorFraction(double dt, const PackageResonance& resonance);

// The trapezoidal rule's expected error with package connections: the
// mesh's (trapezoidalErrorFraction) plus the package resonance's.
double trapezoidalDesignErrorFraction(double dt, int nx, int ny, const PackageResonance& resonance);

// The largest dt whose trapezoidalDesignErrorFraction is `fraction`.
double trapezoidalDesignDtForErrorFraction(int nx, int ny, const PackageResonance& resonance, double fraction);
