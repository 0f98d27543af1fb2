#include "report/json_report.h"

#include "model/settings.h"
#include "report/output_table.h"

nlohmann::json buildRunReport(const ReportInputs& in) {
  const SimulationState& state = in.state;
  const Schedule& schedule = in.schedule;
  const int ny = state.ny;
  nlohmann::json report;
  report["mesh"] = {
      {"nx", state.nx}, {"ny", ny}, {"nodes", static_cast<long long>(state.nx) * ny}, {"gridFile", in.gridFile}};
  report["schedule"] = {{"dt", in.dt},
                        {"tEnd", in.tEnd},
                        {"stepsPerPeriod", schedule.stepsPerPeriod},
                        {"halfPeriodCount", schedule.halfPeriodCount},
                        {"totalSteps", schedule.totalSteps},
                        {"timeScalePs", schedule.timeScale},
                        {"rampSteps", schedule.rampSteps},
                        {"simulatedSeconds", schedule.totalSteps * in.dt}};
  report["supply"] = in.supply;
  nlohmann::json seeds = nlohmann::json::object();
  if (in.seeds.grid) seeds["grid"] = *in.seeds.grid;
  seeds["loads"] = in.seeds.loads;
  report["seeds"] = seeds;
  const RunFigures& figures = in.figures;
  report["threads"] = figures.threads;
  report["kernel"] = figures.kernel;
  report["wallSeconds"] = figures.wallSeconds;
  report["steppingSeconds"] = figures.steppingSeconds;
  report["nodeStepsPerSecond"] = figures.nodeStepsPerSecond();
  report["nsPerNodeStep"] = figures.nsPerNodeStep();
  nlohmann::json probes = nlohmann::json::array();
  for (int p = 0; p < static_cast<int>(in.probeExtremes.size()); ++p) {
    const Extremes& e = in.probeExtremes[p];
    nlohmann::json entry = {
        {"name", probeLabel(state.probeI[p], state.probeJ[p])}, {"i", state.probeI[p]}, {"j", state.probeJ[p]}};
    if (e.lowestAt >= 0) {
      entry["vMin"] = e.lowest;
      entry["timeMinPs"] = e.lowestAt * schedule.timeScale;
      entry["vMax"] = e.highest;
      entry["timeMaxPs"] = e.highestAt * schedule.timeScale;
      entry["worstDrop"] = vdd - e.lowest;
    }
    probes.push_back(entry);
  }
  report["probes"] = probes;
  if (!in.droop.nodes.empty()) {
    const std::size_t worst = worstDroopNode(in.droop);
    const Extremes& e = in.droop.nodes[worst];
    if (e.lowestAt >= 0)
      report["worstNode"] = {{"i", static_cast<int>(worst / ny)},
                             {"j", static_cast<int>(worst % ny)},
                             {"vMin", e.lowest},
                             {"timeMinPs", e.lowestAt * schedule.timeScale},
                             {"worstDrop", vdd - e.lowest}};
  }
  return report;
}

nlohmann::json designReport(const PadSet* pads, const LoadSet* loads, const DesignTerms& terms,
                            const std::string& padsFile) {
  nlohmann::json design;
  int ideal = 0;
  int package = 0;
  if (pads != nullptr)
    for (const SupplyConnection& pad : pads->pads) (pad.ideal ? ideal : package) += 1;
  else
    ideal = 1;
  design["builtInPad"] = pads == nullptr;  // the one ideal pad (0,0), held between the half-steps
  design["padsFile"] = padsFile.empty() ? nlohmann::json(nullptr) : nlohmann::json(padsFile);
  design["idealPads"] = ideal;
  design["packagePads"] = package;
  if (loads != nullptr) {
    design["loadsFile"] = loads->fileName;
    design["loadSources"] = loads->sources.size();
    design["loadedNodes"] = terms.loadNode.size();
    design["loadPeriodPs"] = loads->periodPs > 0 ? nlohmann::json(loads->periodPs) : nlohmann::json(nullptr);
    design["randomLoads"] = terms.randomLoads;
  }
  return design;
}
