// The impedance of the high band from a window around each port.
//
// Above a few GHz the mesh carries lightly damped waves: ωL dominates R, the
// wave number per cell is about ω sqrt(LC) and its decay rate about
// (R/2) sqrt(C/L), so that the response to a current at a port fades within
// a few decay lengths (about 130 cells for R 0.05 Ω, L 1 pH, C 0.1 pF).
// What lies further out changes Z at the port only through the wave that
// goes there and comes back, twice as damped. Z(f) there is the solve of
// the nodal system on a window of the mesh around the port:
//
//   Y_w(s) v = e_p,   s = j 2π f,
//
// the mesh's elements inside the window (branches, nodal C, package and
// ideal connections) as they are, and every branch the window's edge cuts
// replaced by an admittance to ground: the input admittance of the
// semi-infinite ladder that begins with the cut branch (series z = R + sL,
// then the node beyond with y = sC, then the ladder again),
//
//   Y_in = 1 / (z + 1 / (y + Y_in)),   Y_in = (-y + sqrt(y^2 + 4 y / z)) / 2,
//
// the root with Re Y_in > 0 (a passive termination); exact for a wave that
// meets the edge head on, and an ideal connection beyond the cut a plain
// branch to ground. The window is widened (by `growth`) until two widenings
// in a row move Z by less than `targetChange` (the wave the edge reflects
// comes back with a phase that turns as the window grows: one widening may
// happen to move Z little); that last change is how far the band is
// trusted. A window that is the whole mesh is exact.
//
// The solve: conjugate orthogonal conjugate gradients (Y_w is complex
// symmetric) preconditioned by the multigrid V-cycle of the real SPD
// operator at |s|, started from the narrower window's answer (or the
// answer at the frequency above).
//
// directImpedance (ac_circuit.h) is the plain twin: on a mesh smaller than
// the window the window is the mesh and the two agree to the solver's
// tolerance; on a larger one they agree to the window's last change.
#pragma once

#include <vector>

#include "solver/impedance/ac_circuit.h"

struct PortWindowSettings {
  int firstHalfWidth = 40;       // cells on each side of the port
  double growth = 1.5;
  double targetChange = 1e-3;    // relative change of Z when the window grows
  double solverTolerance = 1e-7;
  int maxIterations = 4000;
  bool transfer = false;         // also the transfer impedances to the other ports
  bool parallel = false;
};

struct PortWindowResult {
  ImpedanceSweep sweep;
  std::vector<int> halfWidth;    // per frequency and port (f * ports + p): the window of the answer
  double lastChange = 0;         // the largest last change over every frequency and port
  bool converged = true;         // every window settled (or covered the mesh)
  long long solves = 0;
  long long iterations = 0;
  int mostIterations = 0;
  bool solverFailed = false;
  long long windowNodes = 0;     // nodes summed over every solve
};

// Z at every frequency from the ports' windows. The transfer impedance Z_qp
// is the voltage at port q in port p's window (0 when q lies outside it; the
// window then grows also until its edge voltage is below targetChange |Z_pp|),
// made symmetric as the mean of Z_pq and Z_qp.
PortWindowResult windowImpedance(const AcCircuit& circuit, const std::vector<Port>& ports,
                                 const std::vector<double>& frequencies, const PortWindowSettings& settings);

// The admittance of the semi-infinite ladder z, y, z, y, ... seen from its
// first series branch (the window's edge termination).
Complex ladderAdmittance(Complex z, Complex y);
