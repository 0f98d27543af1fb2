/*
 * Builds the JSON settings text that goes with a run's NumPy archive, and writes one single run's
 * archive. runSettingsJson records the two command-line files, the mesh size, the schedule and the
 * seeds, adds each optional option only when it was given, and then lays the `extra` members over
 * the result. writeSingleRunNpz gathers the run's arrays, adds the probe voltages as a
 * rows-by-probes array, and hands that settings text to writeNpz.
 */
#include "run/run_npz.h"

#include <nlohmann/json.hpp>

#include "report/npz_file.h"

// options.files must hold at least two entries, the grid and the output; at() throws
// std::out_of_range when either is missing.
std::string runSettingsJson(const RunOptions& options, const LoadedMesh& mesh, const nlohmann::json& extra) {
  nlohmann::json settings = {
      {"grid", options.files.at(0)},
      {"out", options.files.at(1)},
      {"nx", mesh.state.nx},
      {"ny", mesh.state.ny},
      {"dt", mesh.state.dt},
      {"tEnd", mesh.header.tEnd},
      {"timeStepPs", mesh.schedule.timeScale},
      {"rows", mesh.schedule.totalSteps},
      {"seed", mesh.seeds.loads},
      {"seedGiven", options.seed.has_value()},
      {"supply", options.supplyMode == flatSupplyMode ? "flat" : "ramp"},
      {"integrator", options.trapezoidal ? "trapezoidal" : "adi"},
      {"digits", options.digits},
      {"reference", options.referenceKernel},
  };
  if (options.dt) settings["dtOption"] = *options.dt;
  if (options.accuracyPercent) settings["accuracyPercent"] = *options.accuracyPercent;
  if (!options.padsFile.empty()) settings["pads"] = options.padsFile;
  if (!options.loadsFile.empty()) {
    settings["loads"] = options.loadsFile;
    settings["loadsMode"] = options.randomLoadsToo ? "add" : "replace";
  }
  if (!options.droopMapFile.empty()) settings["droopMap"] = options.droopMapFile;
  if (!options.reportFile.empty()) settings["report"] = options.reportFile;
  if (mesh.seeds.grid) settings["gridSeed"] = *mesh.seeds.grid;
  // A member of `extra` replaces any key of the same name set above, such as "scenarios" added by
  // the scenario writer. An `extra` that is not an object adds nothing.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) settings[key] = value;
  // The text is compact with non-ASCII escaped. Invalid UTF-8, for example in a file name, is
  // replaced with U+FFFD rather than throwing.
  return settings.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void writeSingleRunNpz(AtomicFile& out, const RunOptions& options, const LoadedMesh& mesh, const DroopMap& droop) {
  const RunNpzData data = runNpzData(mesh.state, mesh.schedule, droop);
  std::vector<NpzArray> arrays = runNpzArrays(data, mesh.state.nx, mesh.state.ny);
  const std::vector<double> v = probeRows(mesh.state, mesh.schedule.totalSteps);
  // The array is totalSteps rows by one column per probe. It points into `v`, which lives until
  // writeNpz returns.
  arrays.push_back({"v", "<f8", {static_cast<std::size_t>(mesh.schedule.totalSteps), mesh.state.probeI.size()}, v.data(),
                    v.size() * sizeof(double)});
  writeNpz(out, arrays, runSettingsJson(options, mesh));
}
