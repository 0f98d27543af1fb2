// The arrays of a run as a NumPy .npz: a zip archive of .npy members, one
// per array, deflated where that pays (common/zip_archive.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/zip_archive.h"
#include "model/schedule.h"
#include "model/state.h"
#include "report/droop_map.h"

// One member: its name without ".npy", NumPy type, shape and raw elements.
struct NpzArray {
  std::string name;
  std::string descr;  // "<f8", "<i8"
  std::vector<std::size_t> shape;
  const void* data = nullptr;
  std::size_t bytes = 0;
};

// Writes `arrays`, then `settings` as the 0-d text array "settings".
void writeNpz(AtomicFile& out, const std::vector<NpzArray>& arrays, const std::string& settings);

// The same to any byte sink, deflated as `deflate` says (to measure other settings).
void writeNpzTo(const std::function<void(const void*, std::size_t)>& write, const std::vector<NpzArray>& arrays,
                const std::string& settings, const DeflateSettings& deflate);

// The arrays every run has, kept alive while they are written.
struct RunNpzData {
  std::vector<double> time;           // T: row n at n * timeScale ps, in seconds
  std::vector<std::int64_t> probes;   // P x 2: i, j
  std::vector<double> vmin, vmax, tmin, tmax;  // nx x ny; nan where no sample was seen
};

// The time axis of the table's rows (seconds), the probes' positions and
// the droop map's four columns (times in seconds).
RunNpzData runNpzData(const SimulationState& state, const Schedule& schedule, const DroopMap& droop);

// Members for them, with `nx` x `ny` node arrays.
std::vector<NpzArray> runNpzArrays(const RunNpzData& data, int nx, int ny);

// The table's samples as a T x P array (row n, probe p).
std::vector<double> probeRows(const SimulationState& state, int rows);
