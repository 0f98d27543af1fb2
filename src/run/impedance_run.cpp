/*
 * Runs an impedance analysis: the mesh is read or generated with trapezoidal settings and no
 * netlist, its element arrays become an AC circuit (with pads only when a pads file differs from
 * the default set), the requested ports are checked, and the split-band solver sweeps log-spaced
 * frequencies. The mesh state's arrays are moved into the circuit and the state released, so only
 * the circuit and mesh.gridFile are used after that. A solver failure throws before any output is
 * written; otherwise the table, plus the report and netlist when wanted, are written and then
 * committed, and a summary goes to the error stream unless quiet.
 */
#include "run/impedance_run.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "common/human_text.h"
#include "common/input_error.h"
#include "common/number_format.h"
#include "grid/design_files.h"
#include "report/impedance_table.h"
#include "run/mesh_reading.h"
#include "run/outputs.h"
#include "run/stages.h"
#include "solver/impedance/ac_circuit.h"
#include "solver/impedance/split_band.h"

namespace {

// A port must be a node of the mesh, and not an ideal supply connection
// (held at AC ground, its impedance is 0 at every frequency).
std::vector<Port> checkedPorts(const RunOptions& options, const AcCircuit& circuit, const std::string& gridFile) {
  // Ports keep the order they were given in the options, one per --impedance.
  std::vector<Port> ports;
  for (const auto& [i, j] : options.impedancePorts) {
    const std::string name = "--impedance " + std::to_string(i) + "," + std::to_string(j);
    if (i >= circuit.nx || j >= circuit.ny)
      throw InputError(name + ": the node is outside the " + std::to_string(circuit.nx) + " x " +
                       std::to_string(circuit.ny) + " mesh of " + gridFile);
    // held is laid out with ny entries per i, so node (2,1) of a mesh with ny = 3 is entry 7; the
    // cast to size_t keeps the product from overflowing int on large meshes.
    if (circuit.held[static_cast<std::size_t>(i) * circuit.ny + j])
      throw InputError(name + ": the node is an ideal supply connection" +
                       (options.padsFile.empty() ? std::string(" (the pad 0,0)") : " of " + options.padsFile) +
                       ", held at AC ground: its impedance is 0");
    ports.push_back(Port{i, j});
  }
  return ports;
}

}  // namespace

void runImpedanceAnalysis(const RunOptions& options, const RunContext& context) {
  const auto start = std::chrono::steady_clock::now();
  useThreads(context.err, options.threads);
  RunOutputs outputs;
  openRunOutputs(outputs, options);
  // The mesh's element values alone: no ADI arrays, no load pulses.
  RunOptions reading = options;
  // A copy, so the caller's options keep spiceFile, which names the netlist's data file at the
  // end.
  reading.trapezoidal = true;
  reading.spiceFile.clear();
  RandomGenerator generator;
  LoadedMesh mesh;
  readOrGenerateMesh(mesh, outputs, reading, seedSource(options, context), generator);
  SimulationState& s = mesh.state;
  std::optional<PadSet> pads;
  if (!options.padsFile.empty()) {
    PadSet read = readPadsFile(options.padsFile, s.nx, s.ny);
    // A pads file equal to the default set counts as none: the circuit gets no pads and the report
    // no padsFile.
    if (!isDefaultPadSet(read)) pads = std::move(read);
  }
  // The element arrays are moved, not copied; releaseState then frees the rest of the state, which
  // must not be read afterwards.
  AcCircuit circuit = makeAcCircuit(std::move(s.rX), std::move(s.lX), std::move(s.rY), std::move(s.lY),
                                    std::move(s.cNode), pads ? &*pads : nullptr);
  releaseState(s);
  const std::vector<Port> ports = checkedPorts(options, circuit, mesh.gridFile);
  const std::vector<double> frequencies =
      logFrequencies(options.frequencyMin, options.frequencyMax, options.frequencyCount);

  ReducedModelSettings settings;
  // Parallel only from 40000 nodes (a 200 x 200 mesh) and with more than one OpenMP thread; the
  // port windows follow the same choice.
  settings.parallel = static_cast<long long>(circuit.nx) * circuit.ny >= 40000 && omp_get_max_threads() > 1;
  PortWindowSettings windowSettings;
  windowSettings.parallel = settings.parallel;
  windowSettings.transfer = options.transferImpedance;
  const SplitBandResult result =
      splitBandImpedance(circuit, ports, frequencies, options.windowFromHz, settings, windowSettings);
  const ReducedModelResult& model = result.model;
  // The iteration count named is the reduced model's limit when it failed, otherwise the windows'
  // limit.
  if (result.solverFailed)
    throw InputError(mesh.gridFile + ": impedance analysis: a shifted solve did not converge in " +
                     std::to_string(model.solverFailed ? settings.maxIterations : windowSettings.maxIterations) +
                     " iterations (element values beyond what the solver handles); no output was written");
  // Taken before any output is written, so the reported time covers reading, set-up and solving
  // only.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  writeAtomicFile(outputs.table, impedanceTable(result.sweep, ports, options.transferImpedance, options.digits));
  if (outputs.wantReport) {
    nlohmann::json report = impedanceReport(result.sweep, ports, result, mesh.gridFile, seconds);
    report["mesh"] = {{"nx", circuit.nx}, {"ny", circuit.ny}};
    if (pads) report["padsFile"] = options.padsFile;
    writeAtomicFile(outputs.report, report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  if (outputs.wantNetlist) {
    const std::string title = "meshvolt " + mesh.gridFile + ": " + std::to_string(circuit.nx) + " x " +
                              std::to_string(circuit.ny) + " mesh, impedance at " + countOf(static_cast<int>(ports.size()), "port");
    writeAtomicFile(outputs.netlist,
                    impedanceNetlist(circuit, ports, frequencies, title,
                                     std::filesystem::path(options.spiceFile).filename().string() + ".data"));
  }
  commitRunOutputs(outputs);
  if (!options.quiet) {
    const PortWindowResult& windows = result.windows;
    std::string method;
    // The method text joins up to two parts: the reduced model's when it produced frequencies, and
    // the windows' when they did; the average iterations per solve is 0 when there were no solves.
    if (!model.sweep.frequencies.empty())
      method += "model of order " + std::to_string(model.order) + " from " +
                countOf(static_cast<int>(model.expansionHz.size()), "expansion point") + " (" +
                humanReal(model.solves > 0 ? static_cast<double>(model.iterations) / model.solves : 0.0, 3) +
                " iterations per solve)";
    if (!windows.sweep.frequencies.empty()) {
      const auto [narrowest, widest] = std::minmax_element(windows.halfWidth.begin(), windows.halfWidth.end());
      char split[32];
      // The windows' first frequency is where the band splits, so it names the boundary between
      // the two methods.
      std::snprintf(split, sizeof split, "%.3g Hz", windows.sweep.frequencies.front());
      method += (method.empty() ? std::string() : " below " + std::string(split) + ", from there ") +
                "ports' windows of half-width " + std::to_string(*narrowest) + " to " + std::to_string(*widest) +
                " nodes (" +
                humanReal(windows.solves > 0 ? static_cast<double>(windows.iterations) / windows.solves : 0.0, 3) +
                " iterations per solve)";
    }
    std::fprintf(context.err, "meshvolt: impedance of %s at %s in %s s: %s\n",
                 countOf(static_cast<int>(ports.size()), "port").c_str(),
                 (std::to_string(frequencies.size()) + (frequencies.size() == 1 ? " frequency" : " frequencies")).c_str(),
                 humanReal(seconds, 3).c_str(), method.c_str());
    if (!model.sweep.frequencies.empty())
      std::fprintf(context.err, "meshvolt: %s: the last expansion point changed Z by at most %s %%\n",
                   model.converged ? "converged" : "warning: not converged", humanReal(100 * model.lastChange, 2).c_str());
    if (!windows.sweep.frequencies.empty())
      std::fprintf(context.err, "meshvolt: %s: the last widening of a port's window changed Z by at most %s %%\n",
                   windows.converged ? "converged" : "warning: not converged",
                   humanReal(100 * windows.lastChange, 2).c_str());
  }
}
