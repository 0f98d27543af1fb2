/*
 * Turns a finished run into text on standard error: each probe's extremes gathered from its trace,
 * one warning placing where a mesh went non-finite, the closing summary lines, and the
 * conjugate-gradient iteration line. probeExtremes produces the vector that printSummary reads for
 * its per-probe lines. warnOfNonFinite tries three places in turn and stops at the first that
 * reports: the probe traces, then the worst node of the droop map, then the final voltages. Every
 * time shown is a step count times schedule.timeScale, printed in ps.
 */
#include "report/summary.h"

#include <cmath>

#include "common/human_text.h"
#include "model/settings.h"
#include "report/output_table.h"

namespace {

// The label comes from the probe's mesh coordinates, so the warning and the summary name a probe
// the same way.
std::string probeName(const SimulationState& state, int p) { return probeLabel(state.probeI[p], state.probeJ[p]); }

// Shared tail of every non-finite warning.
const char* const unstableScheme = "the element values make the scheme unstable";

}  // namespace

// Index n is passed to includeSample along with the value, so each Extremes can record the sample
// at which its lowest and highest occurred. With no probes the result is empty.
std::vector<Extremes> probeExtremes(const SimulationState& state, const Schedule& schedule) {
  const int probeCount = static_cast<int>(state.probeI.size());
  std::vector<Extremes> extremes(static_cast<std::size_t>(probeCount));
  // Samples 0 to totalSteps-1 are the rows of the output table, so the extremes match what the
  // table shows.
  for (int p = 0; p < probeCount; ++p)
    for (int n = 0; n < schedule.totalSteps; ++n) includeSample(extremes[p], state.probeTrace(p, n), n);
  return extremes;
}

namespace {

// The first two resorts of the warning; false when neither said anything.
bool warnOfNonFiniteSample(std::FILE* err, const SimulationState& state, const Schedule& schedule,
                           const DroopMap& droop) {
  // -1 means nothing found yet. After the loops firstBad is the earliest non-finite step over all
  // probes. Because the test is a strict <, a tie goes to the lower probe index.
  int firstBad = -1;
  int badProbe = -1;
  for (int p = 0; p < static_cast<int>(state.probeI.size()); ++p)
    for (int n = 1; n <= schedule.totalSteps; ++n)
      if (!std::isfinite(state.probeTrace(p, n))) {
        // For example, probe 0 bad first at step 40 and probe 1 at step 12 leave firstBad 12 and
        // badProbe 1.
        if (firstBad < 0 || n < firstBad) {
          firstBad = n;
          badProbe = p;
        }
        // Only a probe's first non-finite sample can be its earliest, so the rest of its trace is
        // skipped.
        break;
      }
  // Converts a step to a time in ps, with six significant digits.
  auto at = [&](int step) { return humanReal(static_cast<double>(step) * schedule.timeScale, 6); };
  // The scan starts at step 1, so any hit makes firstBad positive.
  if (firstBad > 0) {
    std::fprintf(err, "meshvolt: warning: probe %s became non-finite at time step %d (%s ps): %s\n",
                 probeName(state, badProbe).c_str(), firstBad, at(firstBad).c_str(), unstableScheme);
    return true;
  }
  // Second resort: only used when the droop map yields a worst node, and only when that node's
  // extremes are non-finite.
  if (const std::optional<DroopNode> worstNode = worstDroop(droop)) {
    // Nodes are indexed row by row with ny per row: node k is (k / ny, k % ny). For example, ny =
    // 100 and k = 205 give (2,5).
    const std::size_t worst = worstNode->node;
    if (nonFinite(worstNode->extremes)) {
      const int step = firstNonFiniteSample(worstNode->extremes);
      std::fprintf(err, "meshvolt: warning: node (%d,%d) became non-finite at time step %d (%s ps), away from every "
                        "probe: %s\n",
                   static_cast<int>(worst / state.ny), static_cast<int>(worst % state.ny), step, at(step).c_str(),
                   unstableScheme);
      return true;
    }
  }
  return false;
}

// Last resort: the same index decoding, with no time, since only the final state is known.
void warnOfNonFiniteAtEnd(std::FILE* err, long long node, int ny) {
  std::fprintf(err, "meshvolt: warning: node (%d,%d) is non-finite at the end of the run, away from every "
                    "probe: %s\n",
               static_cast<int>(node / ny), static_cast<int>(node % ny), unstableScheme);
}

}  // namespace

// When neither earlier resort reports, the final voltages are scanned in index order. Only the
// first non-finite node is reported. A mesh that is finite everywhere prints nothing.
void warnOfNonFinite(std::FILE* err, const SimulationState& state, const Schedule& schedule, const DroopMap& droop) {
  if (warnOfNonFiniteSample(err, state, schedule, droop)) return;
  const double* v = state.v.data.data();
  // The product is formed in std::size_t, not int, so large meshes get the full node count.
  const std::size_t count = static_cast<std::size_t>(state.nx) * state.ny;
  for (std::size_t k = 0; k < count; ++k)
    if (!std::isfinite(v[k])) {
      warnOfNonFiniteAtEnd(err, static_cast<long long>(k), state.ny);
      return;
    }
}

// Variant for a caller that already knows the first non-finite node, so no scan is needed. Any
// index of nx*ny or more means there is none.
void warnOfNonFinite(std::FILE* err, const SimulationState& state, const Schedule& schedule, const DroopMap& droop,
                     long long firstNonFiniteNode) {
  if (warnOfNonFiniteSample(err, state, schedule, droop)) return;
  if (firstNonFiniteNode < static_cast<long long>(state.nx) * state.ny)
    warnOfNonFiniteAtEnd(err, firstNonFiniteNode, state.ny);
}

// Prints the mesh and span, the timings, one line per probe and the written files, all prefixed
// "meshvolt: ".
void printSummary(std::FILE* err, const SimulationState& state, const Schedule& schedule, const RunFigures& figures,
                  const std::vector<Extremes>& extremes, const std::vector<WrittenFile>& written) {
  const int probeCount = static_cast<int>(extremes.size());
  std::fprintf(err, "meshvolt: %d x %d mesh, %s of %s ps (%s ps simulated), %s\n", state.nx, state.ny,
               countOf(schedule.totalSteps, "time step").c_str(), humanReal(schedule.timeScale, 6).c_str(),
               humanReal(schedule.totalSteps * schedule.timeScale, 6).c_str(), countOf(probeCount, "probe").c_str());
  // The RunFigures ratios return 0 when their denominator is 0, so an instant or empty run prints
  // zeros rather than dividing by zero.
  std::fprintf(err,
               "meshvolt: %.3f s wall, %.3f s stepping, %s node-steps/s (%.2f ns per node-step of the stepping "
               "alone, %s, %s kernel)\n",
               figures.wallSeconds, figures.steppingSeconds, humanReal(figures.nodeStepsPerSecond(), 3).c_str(),
               figures.nsPerNodeStep(), countOf(figures.threads, "thread").c_str(), figures.kernel);
  // MB here means 1e6 bytes.
  std::fprintf(err, "meshvolt: grid file read in %.3f s (%.1f MB, %.0f MB/s), outputs written in %.3f s\n",
               figures.readSeconds, figures.readBytes / 1e6, figures.readBytesPerSecond() / 1e6,
               figures.writeSeconds);
  for (int p = 0; p < probeCount; ++p) {
    const Extremes& e = extremes[p];
    // A negative lowestAt is skipped: that probe has no lowest sample to report.
    if (e.lowestAt < 0) continue;
    if (nonFinite(e)) {
      // The value printed is whichever extreme sits at the first non-finite step: the lowest when
      // that step is lowestAt, otherwise the highest.
      const int step = firstNonFiniteSample(e);
      std::fprintf(err, "meshvolt: %s went non-finite (%s) at %s ps: the run blew up, so it has no worst drop\n",
                   probeName(state, p).c_str(), humanReal(step == e.lowestAt ? e.lowest : e.highest).c_str(),
                   humanReal(step * schedule.timeScale, 6).c_str());
      continue;
    }
    // The drop is vdd minus the lowest sample, in mV. For example, a lowest 0.07 V under vdd
    // prints 70.
    std::fprintf(err, "meshvolt: %s lowest %s V at %s ps, worst drop below vdd %s mV\n", probeName(state, p).c_str(),
                 humanReal(e.lowest, 6).c_str(), humanReal(e.lowestAt * schedule.timeScale, 6).c_str(),
                 humanReal((vdd - e.lowest) * 1e3, 6).c_str());
  }
  std::string files;
  // Names with their sizes, separated by commas. An empty list leaves just "wrote ".
  for (const WrittenFile& f : written) files += (files.empty() ? "" : ", ") + f.name + " (" + humanBytes(f.bytes) + ")";
  std::fprintf(err, "meshvolt: wrote %s\n", files.c_str());
}

std::string solverSummaryText(const SolverFigures& figures) {
  // The plural is chosen from the printed mean, so only a mean that prints as "1" reads
  // "iteration".
  const std::string mean = humanReal(figures.iterationsPerStep(), 3);
  return "trapezoidal rule, " + mean + " conjugate-gradient iteration" + (mean == "1" ? "" : "s") +
         " per step on average (at most " + std::to_string(figures.mostIterations) + ")";
}

void printSolverSummary(std::FILE* err, const SolverFigures& figures) {
  std::fprintf(err, "meshvolt: %s\n", solverSummaryText(figures).c_str());
}
