// The outputs of the impedance analysis: the table, the report's entries
// and the AC netlist for a circuit simulator.
//
// The table, tab-separated, a header line, then one row per frequency:
//
//   f(Hz)\t|Z[i][j]|(ohm)\tphase[i][j](deg)\t...\t\n
//
// each port in the order given its magnitude and phase (degrees, -180 to
// 180), then, with transfer impedances asked for, each pair p < q of ports
// as |Z[ip][jp]>[iq][jq]|(ohm) and phase[ip][jp]>[iq][jq](deg): the voltage
// at the first for 1 A injected at the second (the same both ways, the
// circuit being reciprocal). Every line ends in a tab, as the transient
// table's do.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/design.h"
#include "solver/impedance/ac_circuit.h"
#include "solver/impedance/split_band.h"

std::string impedanceTable(const ImpedanceSweep& sweep, const std::vector<Port>& ports, bool transfer, int digits);

// A resonance: a local maximum of |Z| over the sweep (an anti-resonance of
// the package's L against the mesh's C shows as one), with its Q estimated
// from the width where |Z| falls to 1/sqrt(2) of the peak (0 when the sweep
// ends before it falls that far on both sides).
struct ImpedancePeak {
  double hz = 0;
  double ohms = 0;
  double q = 0;
};
std::vector<ImpedancePeak> impedancePeaks(const ImpedanceSweep& sweep, int port);

// The report's keys: ports, frequencies, per port the largest |Z| and its
// frequency and the peaks, and the method with how far it trusts its answer.
nlohmann::json impedanceReport(const ImpedanceSweep& sweep, const std::vector<Port>& ports,
                               const SplitBandResult& method, const std::string& gridFile, double seconds);

// The AC netlist: the circuit (branches R + L as the transient netlist
// writes them, node capacitances, each ideal connection a 0 V source, each
// package connection R + L to ground), a current source at every port, and a
// control block that, port by port, injects 1 A there alone and runs an AC
// analysis at each frequency of the sweep, appending the frequency and the
// real and imaginary voltage of every port to `dataFile`.
std::string impedanceNetlist(const AcCircuit& circuit, const std::vector<Port>& ports,
                             const std::vector<double>& frequencies, const std::string& title,
                             const std::string& dataFile);
