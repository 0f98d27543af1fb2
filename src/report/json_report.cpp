#include "report/json_report.h"

#include <cstdio>

#include "model/settings.h"
#include "report/output_table.h"

namespace {

// The length of the valid UTF-8 sequence at `k`, or 0 when the byte there
// does not start one (overlong forms, surrogates and code points past
// U+10FFFF are not valid either).
std::size_t utf8SequenceAt(const std::string& text, std::size_t k) {
  const auto byte = [&](std::size_t m) { return static_cast<unsigned char>(text[m]); };
  const unsigned char c = byte(k);
  if (c < 0x80) return 1;
  std::size_t length = 0;
  unsigned int codePoint = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    codePoint = c & 0x1fu;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    codePoint = c & 0x0fu;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    codePoint = c & 0x07u;
  } else {
    return 0;
  }
  if (k + length > text.size()) return 0;
  for (std::size_t m = 1; m < length; ++m) {
    if ((byte(k + m) & 0xc0u) != 0x80u) return 0;
    codePoint = (codePoint << 6) | (byte(k + m) & 0x3fu);
  }
  const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  if (overlong || (codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint > 0x10ffff) return 0;
  return length;
}

// JSON strings are Unicode text, while a file name is any string of bytes
// but '/' and NUL. A name that is not valid UTF-8 is written with each byte
// that breaks it as the four characters \xHH, as a terminal would show it.
std::string jsonText(const std::string& bytes) {
  std::string text;
  for (std::size_t k = 0; k < bytes.size();) {
    const std::size_t length = utf8SequenceAt(bytes, k);
    if (length == 0) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(bytes[k]));
      text += escape;
      ++k;
    } else {
      text.append(bytes, k, length);
      k += length;
    }
  }
  return text;
}

// The extremes of a probe or node; a series that went non-finite says so
// (JSON has no NaN or infinity: such values are written null).
void addExtremes(nlohmann::json& entry, const Extremes& e, double timeScale, bool withMax) {
  entry["vMin"] = e.lowest;
  entry["timeMinPs"] = e.lowestAt * timeScale;
  if (withMax) {
    entry["vMax"] = e.highest;
    entry["timeMaxPs"] = e.highestAt * timeScale;
  }
  entry["worstDrop"] = vdd - e.lowest;
  if (nonFinite(e)) {
    entry["nonFinite"] = true;
    entry["nonFiniteFromPs"] = firstNonFiniteSample(e) * timeScale;
  }
}

}  // namespace

nlohmann::json buildRunReport(const ReportInputs& in) {
  const SimulationState& state = in.state;
  const Schedule& schedule = in.schedule;
  const int ny = state.ny;
  nlohmann::json report;
  report["mesh"] = {
      {"nx", state.nx}, {"ny", ny}, {"nodes", static_cast<long long>(state.nx) * ny}, {"gridFile", jsonText(in.gridFile)}};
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
  report["readSeconds"] = figures.readSeconds;
  report["readBytes"] = figures.readBytes;
  report["writeSeconds"] = figures.writeSeconds;
  nlohmann::json probes = nlohmann::json::array();
  for (int p = 0; p < static_cast<int>(in.probeExtremes.size()); ++p) {
    const Extremes& e = in.probeExtremes[p];
    nlohmann::json entry = {
        {"name", probeLabel(state.probeI[p], state.probeJ[p])}, {"i", state.probeI[p]}, {"j", state.probeJ[p]}};
    if (e.lowestAt >= 0) addExtremes(entry, e, schedule.timeScale, true);
    probes.push_back(entry);
  }
  report["probes"] = probes;
  if (const std::optional<DroopNode> worstNode = worstDroop(in.droop)) {
    const std::size_t worst = worstNode->node;
    const Extremes& e = worstNode->extremes;
    if (e.lowestAt >= 0) {
      nlohmann::json node = {{"i", static_cast<int>(worst / ny)}, {"j", static_cast<int>(worst % ny)}};
      addExtremes(node, e, schedule.timeScale, false);
      report["worstNode"] = node;
    }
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
