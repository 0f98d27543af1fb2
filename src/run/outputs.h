// Every file a run writes, opened before any work starts and put in place
// together when the whole run has succeeded.
#pragma once

#include <string>

#include <vector>

#include "common/atomic_file.h"
#include "report/summary.h"
#include "run/command_line.h"

// The diagnostic load pulse of generator mode, in the working directory.
inline const std::string loadPulseFileName = "cur.txt";

struct RunOutputs {
  AtomicFile table;
  AtomicFile droopMap;      // --droop-map
  AtomicFile report;        // --report
  AtomicFile netlist;       // --export-spice
  AtomicFile generatedGrid; // generator mode: the new grid file
  AtomicFile loadPulse;     // generator mode: cur.txt
  AtomicFile npz;           // --npz
  bool wantDroopMap = false;
  bool wantReport = false;
  bool wantNetlist = false;
  bool generating = false;
  bool wantNpz = false;
};

// Refuses an output under the name of an input or of another output, then
// opens the temporary file of the table and of every optional output, so a
// location that cannot be written is reported before any simulation time is
// spent. The generated grid file and cur.txt are opened by the generation,
// once the parameters are known to fit.
void openRunOutputs(RunOutputs& outputs, const RunOptions& options);

// Opens the generator mode's outputs: the grid file and cur.txt.
void openGeneratorOutputs(RunOutputs& outputs, const RunOptions& options);

// Puts every complete output in place together: each one, the generated
// grid file and cur.txt included, is flushed and checked before the first
// rename (commitAtomicFiles), so a write error in the smallest output leaves
// every destination as it was.
void commitRunOutputs(RunOutputs& outputs);

// The outputs of the run in the order of the summary, with their sizes.
std::vector<WrittenFile> writtenFiles(const RunOutputs& outputs);
