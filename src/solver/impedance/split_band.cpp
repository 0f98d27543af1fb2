/*
 * Splits the frequencies at windowFromHz, runs the reduced model on the lower part and the port
 * windows on the upper part, then merges both sweeps back into the frequencies' original order. A
 * failed solve in either part returns at once, with the merged sweep left empty. An empty part
 * counts as settled.
 */
#include "solver/impedance/split_band.h"

SplitBandResult splitBandImpedance(const AcCircuit& circuit, const std::vector<Port>& ports,
                                   const std::vector<double>& frequencies, double windowFromHz,
                                   const ReducedModelSettings& modelSettings, const PortWindowSettings& windowSettings) {
  SplitBandResult result;
  std::vector<double> low, high;
  // With windowFromHz <= 0 every frequency goes to the model.
  for (double f : frequencies) (windowFromHz > 0 && f >= windowFromHz ? high : low).push_back(f);
  result.lowCount = low.size();
  result.converged = true;
  if (!low.empty()) {
    result.model = reducedImpedance(circuit, ports, low, modelSettings);
    result.converged = result.model.converged;
    // Returning here skips the windows.
    if (result.model.solverFailed) {
      result.solverFailed = true;
      return result;
    }
  }
  if (!high.empty()) {
    result.windows = windowImpedance(circuit, ports, high, windowSettings);
    result.converged = result.converged && result.windows.converged;
    if (result.windows.solverFailed) {
      result.solverFailed = true;
      return result;
    }
  }
  const int p = static_cast<int>(ports.size());
  result.sweep.frequencies = frequencies;
  result.sweep.ports = p;
  result.sweep.z.reserve(frequencies.size() * p * p);
  std::size_t lowAt = 0, highAt = 0;
  for (double f : frequencies) {
    // The same test as the split, so each part's counter matches the order its frequencies were
    // pushed.
    const bool fromWindows = windowFromHz > 0 && f >= windowFromHz;
    const ImpedanceSweep& part = fromWindows ? result.windows.sweep : result.model.sweep;
    const std::size_t k = fromWindows ? highAt++ : lowAt++;
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) result.sweep.z.push_back(part.at(k, a, b));
  }
  return result;
}
