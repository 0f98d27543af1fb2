#include "report/summary.h"

#include <cmath>

#include "common/number_format.h"
#include "model/settings.h"
#include "report/output_table.h"

namespace {

std::string probeName(const SimulationState& state, int p) { return probeLabel(state.probeI[p], state.probeJ[p]); }

}  // namespace

std::vector<Extremes> probeExtremes(const SimulationState& state, const Schedule& schedule) {
  const int probeCount = static_cast<int>(state.probeI.size());
  std::vector<Extremes> extremes(static_cast<std::size_t>(probeCount));
  for (int p = 0; p < probeCount; ++p)
    for (int n = 0; n < schedule.totalSteps; ++n) includeSample(extremes[p], state.probeTrace(p, n), n);
  return extremes;
}

void warnOfNonFiniteProbes(std::FILE* err, const SimulationState& state, const Schedule& schedule) {
  int firstBad = -1;
  int badProbe = -1;
  for (int p = 0; p < static_cast<int>(state.probeI.size()); ++p)
    for (int n = 1; n <= schedule.totalSteps; ++n)
      if (!std::isfinite(state.probeTrace(p, n))) {
        if (firstBad < 0 || n < firstBad) {
          firstBad = n;
          badProbe = p;
        }
        break;
      }
  if (firstBad > 0)
    std::fprintf(err,
                 "meshvolt: warning: probe %s became non-finite at time step %d (%s ps): the element values make "
                 "the scheme unstable\n",
                 probeName(state, badProbe).c_str(), firstBad,
                 formatReal(static_cast<double>(firstBad) * schedule.timeScale).c_str());
}

void printSummary(std::FILE* err, const SimulationState& state, const Schedule& schedule, const RunFigures& figures,
                  const std::vector<Extremes>& extremes, const std::string& outputFile) {
  const int probeCount = static_cast<int>(extremes.size());
  std::fprintf(err, "meshvolt: %d x %d mesh, %d time steps of %s ps (%s ps simulated), %d probe%s\n", state.nx,
               state.ny, schedule.totalSteps, formatReal(schedule.timeScale).c_str(),
               formatReal(schedule.totalSteps * schedule.timeScale).c_str(), probeCount, probeCount == 1 ? "" : "s");
  std::fprintf(err,
               "meshvolt: %.3f s wall, %.3f s stepping, %.3g node-steps/s (%.2f ns per node-step, %d thread%s, "
               "%s kernel)\n",
               figures.wallSeconds, figures.steppingSeconds, figures.nodeStepsPerSecond(), figures.nsPerNodeStep(),
               figures.threads, figures.threads == 1 ? "" : "s", figures.kernel);
  for (int p = 0; p < probeCount; ++p) {
    const Extremes& e = extremes[p];
    if (e.lowestAt < 0) continue;
    std::fprintf(err, "meshvolt: %s lowest %s V at %s ps, worst drop below vdd %s mV\n", probeName(state, p).c_str(),
                 formatReal(e.lowest).c_str(), formatReal(e.lowestAt * schedule.timeScale).c_str(),
                 formatReal((vdd - e.lowest) * 1e3).c_str());
  }
  std::fprintf(err, "meshvolt: wrote %s\n", outputFile.c_str());
}
