// The one path that reads a mesh: header, schedule, memory check, body-fits
// check, state, supply ramp, pulse templates, body. A run takes it, and so do
// the fuzz targets (with a fixed memory budget), so the fuzzers test exactly
// what users run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/random.h"
#include "common/token_reader.h"
#include "grid/grid_file.h"
#include "model/schedule.h"
#include "model/state.h"
#include "report/json_report.h"
#include "run/command_line.h"
#include "run/outputs.h"

// A mesh as read, and how far the reading got: the state stays as the
// reading left it, also when it stopped with an error.
struct LoadedMesh {
  enum Stage { opened, headerRead, scheduled, allocated, bodyRead };
  Stage reached = opened;
  std::string gridFile;       // the name the user gave
  GridHeader header;
  Schedule schedule;
  double estimatedBytes = 0;  // what the memory check was told the state needs
  double memoryBudget = 0;    // and what it allowed (the design's loads take from it too)
  RunSeeds seeds;
  SimulationState state;
  double readSeconds = 0;   // reading the header and the body, set-up between them left out
  long long readBytes = 0;  // bytes of the file they span
};

struct MeshReadSettings {
  double memoryBudget = 0;  // bytes the state may take
  int supplyMode = flatSupplyMode;
  std::function<std::uint32_t()> loadSeed;  // read when the pulse templates are built
  std::optional<double> dt;                 // --dt: replaces the header's dt
  StateKind kind;                           // which integrator's arrays, templates or not
};

// What the run's options ask the state to hold: a trapezoidal run makes no
// ADI arrays, and builds the pulse templates only for the outputs that read
// them (a generated run's load pulse file, the netlist's size estimate).
StateKind stateKindOf(const RunOptions& options);

// The header behind `reader` (open, named as the user named the file), `dt`
// (--dt) in place of its dt when given, and the schedule derived from them;
// throws InputError on a bad header.
void readHeaderAndSchedule(LoadedMesh& mesh, TokenReader& reader, std::optional<double> dt);

// Reads the mesh behind `reader` (open, named as the user named the file)
// into `mesh`; throws InputError wherever a run stops with one. The reader is
// left open.
void readMesh(LoadedMesh& mesh, TokenReader& reader, const MeshReadSettings& settings, RandomGenerator& generator);

// The run's first stage: in generator mode, reads the parameter file, checks
// the mesh fits, writes the new grid file to its temporary file and reads the
// mesh back from it; otherwise reads the grid file. Every seed comes from
// `seedNow` (the calendar second, or the user's seed).
void readOrGenerateMesh(LoadedMesh& mesh, RunOutputs& outputs, const RunOptions& options,
                        const std::function<std::uint32_t()>& seedNow, RandomGenerator& generator);
