/*
 * Packs a run's arrays into a NumPy .npz archive, and builds those arrays from the simulation
 * state. writeNpzTo works in three phases: each member (its .npy header plus its data, with the
 * settings text as the last member) is planned, then every chunk of every member is deflated in
 * parallel, then the members are finished and written serially in order. Exceptions from the
 * parallel phases are collected per slot and rethrown afterwards. runNpzData fills buffers that
 * runNpzArrays only points into, so a RunNpzData must outlive the members built from it until they
 * are written.
 */
#include "report/npz_file.h"

#include <cmath>
#include <exception>
#include <utility>

#include "common/zip_archive.h"
#include "model/settings.h"
#include "report/npy_array.h"

void writeNpz(AtomicFile& out, const std::vector<NpzArray>& arrays, const std::string& settings) {
  // Passes default-constructed deflate settings.
  writeNpzTo([&out](const void* data, std::size_t size) { writeAtomicBytes(out, data, size); }, arrays, settings, {});
}

void writeNpzTo(const std::function<void(const void*, std::size_t)>& write, const std::vector<NpzArray>& arrays,
                const std::string& settings, const DeflateSettings& deflate) {
  ZipWriter zip;
  zip.deflate = deflate;
  zip.write = write;
  // Deflating is the slow part. Every member is cut into chunks of a fixed
  // size, and all chunks of all members are deflated side by side on the
  // run's threads, so one large array keeps every thread busy; they are
  // written in order, and the bytes do not depend on the thread count.
  std::vector<std::string> headers;
  for (const NpzArray& a : arrays) headers.push_back(npyHeader(a.descr, a.shape));
  headers.push_back(npyText(settings));
  const int count = static_cast<int>(headers.size());
  std::vector<PackedZipMember> packed(headers.size());
  std::vector<std::exception_ptr> failures(headers.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (int k = 0; k < count; ++k) {
    const auto u = static_cast<std::size_t>(k);
    // The header and the caller's raw bytes are passed as separate pieces, so the array is never
    // copied into one buffer.
    std::vector<ByteSpan> pieces{{headers[u].data(), headers[u].size()}};
    if (u < arrays.size()) pieces.push_back({arrays[u].data, arrays[u].bytes});
    try {
      packed[u] = planZipMember(u < arrays.size() ? arrays[u].name + ".npy" : "settings.npy", pieces, zip.deflate);
    } catch (...) {
      failures[u] = std::current_exception();  // an exception may not leave the parallel loop
    }
  }
  // Failures are rethrown in member order, so the first failing member's exception wins whatever
  // the thread timing.
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // member, chunk
  for (std::size_t u = 0; u < packed.size(); ++u)
    for (std::size_t c = 0; c < zipChunkCount(packed[u]); ++c) tasks.emplace_back(u, c);
  std::vector<std::exception_ptr> chunkFailures(tasks.size());
  const long taskCount = static_cast<long>(tasks.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (long t = 0; t < taskCount; ++t) {
    const auto [u, c] = tasks[static_cast<std::size_t>(t)];
    try {
      packZipChunk(packed[u], c);
    } catch (...) {
      chunkFailures[static_cast<std::size_t>(t)] = std::current_exception();
    }
  }
  for (const std::exception_ptr& failure : chunkFailures)
    if (failure) std::rethrow_exception(failure);
  // Runs serially and only after every chunk is packed, since a member is finished from all of its
  // chunks.
  for (PackedZipMember& member : packed) finishZipMember(member);
  for (const PackedZipMember& member : packed) writeZipMember(zip, member);
  finishZip(zip);
}

RunNpzData runNpzData(const SimulationState& state, const Schedule& schedule, const DroopMap& droop) {
  RunNpzData d;
  const int rows = schedule.totalSteps;
  d.time.resize(static_cast<std::size_t>(rows));
  // The table's axis in picoseconds (a product, as there), then in seconds.
  for (int n = 0; n < rows; ++n) d.time[static_cast<std::size_t>(n)] = static_cast<double>(n) * schedule.timeScale * timeUnit;
  for (std::size_t p = 0; p < state.probeI.size(); ++p) {
    // Flattened as i, j pairs, read back as a P x 2 array.
    d.probes.push_back(state.probeI[p]);
    d.probes.push_back(state.probeJ[p]);
  }
  const std::size_t nodes = static_cast<std::size_t>(state.nx) * state.ny;
  const double nan = std::nan("");
  d.vmin.assign(nodes, nan);
  d.vmax.assign(nodes, nan);
  d.tmin.assign(nodes, nan);
  d.tmax.assign(nodes, nan);
  // A droop map of any other size, including an empty one, leaves all four arrays NaN.
  if (droop.nodes.size() == nodes)
    for (std::size_t k = 0; k < nodes; ++k) {
      const Extremes& e = droop.nodes[k];
      // A negative sample index means no sample was recorded, so that node keeps NaN.
      if (e.lowestAt >= 0) {
        d.vmin[k] = e.lowest;
        d.tmin[k] = static_cast<double>(e.lowestAt) * schedule.timeScale * timeUnit;
      }
      if (e.highestAt >= 0) {
        d.vmax[k] = e.highest;
        d.tmax[k] = static_cast<double>(e.highestAt) * schedule.timeScale * timeUnit;
      }
    }
  return d;
}

std::vector<NpzArray> runNpzArrays(const RunNpzData& d, int nx, int ny) {
  const std::vector<std::size_t> mesh{static_cast<std::size_t>(nx), static_cast<std::size_t>(ny)};
  auto doubles = [](const char* name, const std::vector<double>& v, std::vector<std::size_t> shape) {
    // Holds only a pointer into `v`, so the vector must stay alive and unresized until the member
    // is written.
    return NpzArray{name, "<f8", std::move(shape), v.data(), v.size() * sizeof(double)};
  };
  return {doubles("time", d.time, {d.time.size()}),
          NpzArray{"probes", "<i8", {d.probes.size() / 2, 2}, d.probes.data(), d.probes.size() * sizeof(std::int64_t)},
          doubles("vmin", d.vmin, mesh),
          doubles("vmax", d.vmax, mesh),
          doubles("tmin", d.tmin, mesh),
          doubles("tmax", d.tmax, mesh)};
}

std::vector<double> probeRows(const SimulationState& state, int rows) {
  const std::size_t probes = state.probeI.size();
  std::vector<double> v(static_cast<std::size_t>(rows) * probes);
  for (std::size_t p = 0; p < probes; ++p)
    for (int n = 0; n < rows; ++n) v[static_cast<std::size_t>(n) * probes + p] = state.probeTrace(static_cast<int>(p), n);
  return v;
}
