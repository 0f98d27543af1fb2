/*
 * Opens, lists and commits the run's atomic output files. openRunOutputs refuses clashing names
 * before it opens anything, then opens the table and each requested optional file. openedOutputs
 * rebuilds the list from the want flags and from generating. This lets commitRunOutputs and
 * writtenFiles see the same files in the same order.
 */
#include "run/outputs.h"

#include <vector>

#include "common/file_identity.h"

void openRunOutputs(RunOutputs& outputs, const RunOptions& options) {
  const std::string& gridFile = options.files[0];
  // A reuseGridFile of 0 means generator mode: the grid file named first is written, not read.
  outputs.generating = options.reuseGridFile == 0;
  outputs.wantDroopMap = !options.droopMapFile.empty();
  outputs.wantReport = !options.reportFile.empty();
  outputs.wantNetlist = !options.spiceFile.empty();
  outputs.wantNpz = !options.npzFile.empty();

  // An output under the name of an input would destroy it, and two outputs
  // under one name would leave only the last: refuse before touching anything.
  std::vector<FileRole> inputs;
  std::vector<FileRole> names;
  // In generator mode the parameter file is the input, and the grid file and cur.txt join the
  // outputs that must not clash.
  if (outputs.generating) {
    inputs.push_back({"parameter file", options.parameterFile});
    names.push_back({"generated grid file", gridFile});
    names.push_back({"load pulse file", loadPulseFileName});
  } else {
    inputs.push_back({"grid file", gridFile});
  }
  if (!options.padsFile.empty()) inputs.push_back({"pads file", options.padsFile});
  if (!options.loadsFile.empty()) inputs.push_back({"loads file", options.loadsFile});
  names.push_back({"output table", options.files[1]});
  if (outputs.wantDroopMap) names.push_back({"droop map", options.droopMapFile});
  if (outputs.wantReport) names.push_back({"report", options.reportFile});
  if (outputs.wantNetlist) names.push_back({"netlist", options.spiceFile});
  if (outputs.wantNpz) names.push_back({"npz file", options.npzFile});
  checkOutputsDistinct(inputs, names);

  // The table is always written, so it is opened unconditionally, after the clash check has
  // passed.
  openAtomicFile(outputs.table, options.files[1]);
  if (outputs.wantDroopMap) openAtomicFile(outputs.droopMap, options.droopMapFile);
  if (outputs.wantReport) openAtomicFile(outputs.report, options.reportFile);
  if (outputs.wantNetlist) openAtomicFile(outputs.netlist, options.spiceFile);
  if (outputs.wantNpz) openAtomicFile(outputs.npz, options.npzFile);
}

void openGeneratorOutputs(RunOutputs& outputs, const RunOptions& options) {
  // Only committed if openRunOutputs set generating, since openedOutputs lists these two files
  // under that flag alone.
  openAtomicFile(outputs.generatedGrid, options.files[0]);
  openAtomicFile(outputs.loadPulse, loadPulseFileName);
}

namespace {

std::vector<AtomicFile*> openedOutputs(RunOutputs& outputs) {
  // The table comes first, then the optional outputs, then the generator's files; this order is
  // the summary's order.
  std::vector<AtomicFile*> files{&outputs.table};
  if (outputs.wantDroopMap) files.push_back(&outputs.droopMap);
  if (outputs.wantReport) files.push_back(&outputs.report);
  if (outputs.wantNetlist) files.push_back(&outputs.netlist);
  if (outputs.wantNpz) files.push_back(&outputs.npz);
  if (outputs.generating) {
    files.push_back(&outputs.generatedGrid);
    files.push_back(&outputs.loadPulse);
  }
  return files;
}

}  // namespace

void commitRunOutputs(RunOutputs& outputs) { commitAtomicFiles(openedOutputs(outputs)); }

std::vector<WrittenFile> writtenFiles(const RunOutputs& outputs) {
  std::vector<WrittenFile> files;
  // openedOutputs takes a non-const reference, so const is cast away; the files are only read
  // here.
  for (const AtomicFile* f : openedOutputs(const_cast<RunOutputs&>(outputs)))
    files.push_back({f->destination, f->bytesWritten});
  return files;
}
