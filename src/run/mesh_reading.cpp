/*
 * Reads a mesh in stages, recording in LoadedMesh::reached how far it got, so an error leaves the
 * partial state labelled: header and schedule, then the memory and body-length checks, then
 * allocation, supply ramp and pulse templates, then the body. readOrGenerateMesh either reads the
 * named grid file or first writes a generated one and reads it back, and closes the reader on
 * success and on failure alike.
 */
#include "run/mesh_reading.h"

#include "grid/generator.h"
#include "grid/parameter_file.h"
#include "model/settings.h"
#include "run/elapsed.h"
#include "run/limits.h"
#include "sources/pulse_templates.h"
#include "sources/supply.h"

StateKind stateKindOf(const RunOptions& options) {
  StateKind kind;
  kind.trapezoidal = options.trapezoidal;
  // Templates are built for every ADI run, and for a trapezoidal run only when reuseGridFile is 0
  // or a netlist file is named.
  kind.pulseTemplates = !options.trapezoidal || options.reuseGridFile == 0 || !options.spiceFile.empty();
  return kind;
}

void readHeaderAndSchedule(LoadedMesh& mesh, TokenReader& reader, std::optional<double> dt) {
  mesh.gridFile = reader.fileName;
  const auto start = RunClock::now();
  mesh.header = readGridHeader(reader);
  mesh.readSeconds = secondsSince(start);
  // The override replaces the header's dt before the schedule is derived, so the schedule is built
  // on it.
  if (dt) mesh.header.dt = *dt;
  mesh.reached = LoadedMesh::headerRead;
  const GridHeader& h = mesh.header;
  // The last argument names --dt only when it was given.
  mesh.schedule = deriveSchedule(h.nx, h.ny, h.dt, h.tEnd, mesh.gridFile.c_str(), dt ? "--dt" : nullptr);
  mesh.reached = LoadedMesh::scheduled;
}

void readMesh(LoadedMesh& mesh, TokenReader& reader, const MeshReadSettings& settings, RandomGenerator& generator) {
  const std::string& fileName = reader.fileName;
  readHeaderAndSchedule(mesh, reader, settings.dt);
  const GridHeader& h = mesh.header;
  const Schedule& s = mesh.schedule;
  // The memory check and the body-length check come before allocation, so an oversized header
  // throws before anything large is made.
  mesh.estimatedBytes =
      checkMemory(fileName, "header", h.nx, h.ny, h.probeCount, s, h.dt, settings.memoryBudget, settings.kind);
  mesh.memoryBudget = settings.memoryBudget;
  checkBodyFits(reader, h, s);

  SimulationState& state = mesh.state;
  state.dt = h.dt;
  // The last argument is true only for an ADI run.
  allocateState(state, h.nx, h.ny, s.jInnerCount, s.iInnerCount, s.totalSteps, s.rampSteps, s.stepsPerPeriod,
                h.probeCount, vdd, settings.supplyMode, generator, !settings.kind.trapezoidal);
  buildSupplyRamp(state.supplyRamp, h.dt, rampTime, s.rampSteps, vdd, settings.supplyMode);
  mesh.seeds.loads = settings.loadSeed();
  // Without templates, skipPulseTemplateDraws runs on the same generator, seed and mesh size in
  // place of the build.
  if (settings.kind.pulseTemplates)
    buildPulseTemplates(state.pulseTemplate, h.nx, h.ny, s.stepsPerPeriod, h.dt, generator, mesh.seeds.loads);
  else
    skipPulseTemplateDraws(generator, mesh.seeds.loads, h.nx, h.ny);
  mesh.reached = LoadedMesh::allocated;
  const auto start = RunClock::now();
  readGridBody(reader, state);
  // readSeconds adds the body's time to the header's, leaving out the allocation between them.
  mesh.readSeconds += secondsSince(start);
  mesh.readBytes = bytesConsumed(reader);
  mesh.reached = LoadedMesh::bodyRead;
}

void readOrGenerateMesh(LoadedMesh& mesh, RunOutputs& outputs, const RunOptions& options,
                        const std::function<std::uint32_t()>& seedNow, RandomGenerator& generator) {
  const std::string& gridFile = options.files[0];
  const MeshReadSettings settings{availableMemoryBytes(), options.supplyMode, seedNow, options.dt,
                                  stateKindOf(options)};
  TokenReader reader;
  if (outputs.generating) {
    // The new grid file stays temporary until the end: a run that fails or
    // is stopped keeps the previous one. The mesh is read back from the
    // temporary file.
    const GridParameters parameters = readParameterFile(options.parameterFile);
    // Checked from the parameters, before gigabytes of grid file are written.
    const Schedule planned =
        deriveSchedule(parameters.nx, parameters.ny, parameters.dt, parameters.tEnd, options.parameterFile.c_str());
    checkMemory(options.parameterFile, "parameters", parameters.nx, parameters.ny, parameters.probeCount, planned,
                parameters.dt, settings.memoryBudget, settings.kind);
    openGeneratorOutputs(outputs, options);
    // The grid seed is taken here; seedNow is read again later for the loads seed in readMesh.
    const std::uint32_t gridSeed = seedNow();
    writeGridFile(parameters, outputs.generatedGrid, generator, gridSeed);
    flushAtomicFile(outputs.generatedGrid);
    mesh.seeds.grid = gridSeed;
    openTokenReader(reader, atomicFileReadPath(outputs.generatedGrid));
    // Renamed to the user's grid file name, so that messages name it and not the temporary path.
    reader.fileName = gridFile;
  } else {
    openTokenReader(reader, gridFile);
  }
  // The reader is closed before any exception is rethrown, and after a successful read.
  try {
    readMesh(mesh, reader, settings, generator);
  } catch (...) {
    closeTokenReader(reader);
    throw;
  }
  closeTokenReader(reader);
}
