// The .npz of a run: its size against the text droop map and the speed of
// writing it, for several ways of deflating the same arrays, in one run.
//
// The arrays are a real run's: give a droop map written with --digits 17
// (it reads back equal to the bit) in MESHVOLT_NPZ_DROOP_MAP, e.g.
//
//   tools/make-uniform-grid 1000 1000 1e-12 1e-9 4 > g.txt
//   meshvolt --seed 5 --no-error-estimate --digits 17 --droop-map map17.txt g.txt out.txt
//   MESHVOLT_NPZ_DROOP_MAP=map17.txt meshvolt_bench --benchmark_filter=Npz
//
// Counters: `share_of_text`, the archive's bytes over those of the droop map
// as the default digits print it; `MBps` (bytes_per_second), the arrays'
// raw bytes written per second, deflating and CRC included, on every thread.
// BM_NpzWrite's CPU column is the whole process's, all threads together.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "common/deflate_join.h"
#include "common/number_format.h"
#include "common/zip_archive.h"
#include "report/npz_file.h"

namespace {

struct RunArrays {
  int nx = 0, ny = 0;
  std::vector<double> vmin, vmax, tmin, tmax;
  std::size_t textBytes = 0;  // of the droop map at the default digits
  bool loaded = false;
};

// The droop map's columns as runNpzData makes them: times in ps times 1e-12.
const RunArrays& runArrays() {
  static RunArrays a = [] {
    RunArrays r;
    const char* path = std::getenv("MESHVOLT_NPZ_DROOP_MAP");
    if (path == nullptr) return r;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    r.textBytes = line.size() + 1;
    int i = 0, j = 0;
    double values[4];
    while (in >> i >> j >> values[0] >> values[1] >> values[2] >> values[3]) {
      r.vmin.push_back(values[0]);
      r.tmin.push_back(values[1] * 1e-12);
      r.vmax.push_back(values[2]);
      r.tmax.push_back(values[3] * 1e-12);
      std::string text = std::to_string(i) + '\t' + std::to_string(j) + '\t';
      for (double v : values) {
        appendReal(text, v, defaultDigits);
        text += '\t';
      }
      r.textBytes += text.size() + 1;
      r.nx = i + 1;
      r.ny = j + 1;
    }
    r.loaded = !r.vmin.empty() && r.vmin.size() == static_cast<std::size_t>(r.nx) * r.ny;
    return r;
  }();
  return a;
}

std::vector<NpzArray> npzArrays(const RunArrays& a) {
  const std::vector<std::size_t> mesh{static_cast<std::size_t>(a.nx), static_cast<std::size_t>(a.ny)};
  auto f8 = [&](const char* name, const std::vector<double>& v) {
    return NpzArray{name, "<f8", mesh, v.data(), v.size() * sizeof(double)};
  };
  return {f8("vmin", a.vmin), f8("vmax", a.vmax), f8("tmin", a.tmin), f8("tmax", a.tmax)};
}

struct Variant {
  const char* label;
  DeflateSettings settings;
};

std::vector<Variant> variants() {
  DeflateSettings zlibChunks;  // the former writer: zlib, memLevel 9, level 1; 4 for times
  zlibChunks.deflater = Deflater::zlib;
  zlibChunks.compressibleLevel = 4;
  DeflateSettings zlibLevel2 = zlibChunks;
  zlibLevel2.level = 2;
  DeflateSettings chosen;  // the defaults
  DeflateSettings times2 = chosen;
  times2.compressibleLevel = 2;
  DeflateSettings times4 = chosen;
  times4.compressibleLevel = 4;
  DeflateSettings times6 = chosen;
  times6.compressibleLevel = 6;
  DeflateSettings level2 = chosen;
  level2.level = 2;
  DeflateSettings stored;
  stored.worthwhileShare = 0;
  return {{"zlib chunks, memLevel 9, level 1; compressible level 4 (before)", zlibChunks},
          {"zlib chunks, memLevel 9, level 2; compressible level 4", zlibLevel2},
          {"libdeflate chunks, level 1 throughout (default)", chosen},
          {"libdeflate chunks, level 1; compressible level 2", times2},
          {"libdeflate chunks, level 1; compressible level 4", times4},
          {"libdeflate chunks, level 1; compressible level 6", times6},
          {"libdeflate chunks, level 2; compressible level 2", level2},
          {"stored", stored}};
}

void BM_NpzWrite(benchmark::State& bench) {
  const RunArrays& a = runArrays();
  if (!a.loaded) {
    bench.SkipWithError("set MESHVOLT_NPZ_DROOP_MAP to a droop map written with --digits 17");
    return;
  }
  const Variant v = variants().at(static_cast<std::size_t>(bench.range(0)));
  bench.SetLabel(v.label);
  const std::vector<NpzArray> arrays = npzArrays(a);
  std::size_t raw = 0;
  for (const NpzArray& x : arrays) raw += x.bytes;
  std::string out;
  out.reserve(raw + (std::size_t{1} << 20));
  for (auto _ : bench) {
    out.clear();
    writeNpzTo([&out](const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); }, arrays,
               "{}", v.settings);
    benchmark::DoNotOptimize(out.data());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(raw) * bench.iterations());
  bench.counters["npz_MB"] = static_cast<double>(out.size()) / 1e6;
  bench.counters["share_of_text"] = static_cast<double>(out.size()) / static_cast<double>(a.textBytes);
}

BENCHMARK(BM_NpzWrite)
    ->DenseRange(0, static_cast<int>(variants().size()) - 1)
    ->ArgName("variant")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// libdeflate on the same 1 MiB chunks (no priming), every array at one
// level, side by side: its size and speed for comparison with zlib's.
void BM_NpzLibdeflate(benchmark::State& bench) {
  const RunArrays& a = runArrays();
  if (!a.loaded) {
    bench.SkipWithError("set MESHVOLT_NPZ_DROOP_MAP to a droop map written with --digits 17");
    return;
  }
  const int level = static_cast<int>(bench.range(0));
  const std::vector<const std::vector<double>*> arrays{&a.vmin, &a.vmax, &a.tmin, &a.tmax};
  constexpr std::size_t chunk = std::size_t{1} << 20;
  std::vector<std::pair<const char*, std::size_t>> tasks;
  for (const auto* x : arrays)
    for (std::size_t at = 0; at < x->size() * 8; at += chunk)
      tasks.emplace_back(reinterpret_cast<const char*>(x->data()) + at, std::min(chunk, x->size() * 8 - at));
  std::size_t raw = 0;
  for (const auto* x : arrays) raw += x->size() * 8;
  std::size_t packed = 0;
  for (auto _ : bench) {
    packed = 0;
    const long n = static_cast<long>(tasks.size());
#pragma omp parallel reduction(+ : packed)
    {
      libdeflate_compressor* c = libdeflate_alloc_compressor(level);
      std::vector<char> out(libdeflate_deflate_compress_bound(c, chunk));
#pragma omp for schedule(dynamic, 1)
      for (long t = 0; t < n; ++t) {
        const auto& [data, size] = tasks[static_cast<std::size_t>(t)];
        packed += libdeflate_deflate_compress(c, data, size, out.data(), out.size());
      }
      libdeflate_free_compressor(c);
    }
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(raw) * bench.iterations());
  bench.counters["npz_MB"] = static_cast<double>(packed) / 1e6;
  bench.counters["share_of_text"] = static_cast<double>(packed) / static_cast<double>(a.textBytes);
}

BENCHMARK(BM_NpzLibdeflate)->Arg(1)->Arg(4)->Arg(6)->Arg(12)->ArgName("level")->Unit(benchmark::kMillisecond)->UseRealTime();

// libdeflate on the same 1 MiB chunks, each made joinable into one stream
// a member, with the CRCs: the whole cost of writing the arrays so, the
// joined streams inflated afterwards (untimed) to check they are valid.
void BM_NpzLibdeflateJoined(benchmark::State& bench) {
  const RunArrays& a = runArrays();
  if (!a.loaded) {
    bench.SkipWithError("set MESHVOLT_NPZ_DROOP_MAP to a droop map written with --digits 17");
    return;
  }
  const int level = static_cast<int>(bench.range(0));
  const std::vector<const std::vector<double>*> arrays{&a.vmin, &a.vmax, &a.tmin, &a.tmax};
  constexpr std::size_t chunk = std::size_t{1} << 20;
  struct Task {
    const char* data;
    std::size_t size;
    bool last;
    std::string out;
    std::uint32_t crc;
  };
  std::vector<Task> tasks;
  std::vector<std::pair<std::size_t, std::size_t>> members;  // first task, tasks
  for (const auto* x : arrays) {
    const std::size_t bytes = x->size() * 8;
    members.emplace_back(tasks.size(), (bytes + chunk - 1) / chunk);
    for (std::size_t at = 0; at < bytes; at += chunk)
      tasks.push_back({reinterpret_cast<const char*>(x->data()) + at, std::min(chunk, bytes - at), at + chunk >= bytes,
                       {}, 0});
  }
  std::size_t raw = 0;
  for (const auto* x : arrays) raw += x->size() * 8;
  bool valid = true;
  for (auto _ : bench) {
    const long n = static_cast<long>(tasks.size());
#pragma omp parallel
    {
      libdeflate_compressor* c = libdeflate_alloc_compressor(level);
#pragma omp for schedule(dynamic, 1)
      for (long t = 0; t < n; ++t) {
        Task& task = tasks[static_cast<std::size_t>(t)];
        task.out.resize(libdeflate_deflate_compress_bound(c, task.size) + deflateJoinSlack);
        std::size_t size = libdeflate_deflate_compress(c, task.data, task.size, task.out.data(), task.out.size());
        if (!task.last)
          size = joinableDeflate(reinterpret_cast<unsigned char*>(task.out.data()), size, task.out.size());
        if (size == 0) valid = false;
        task.out.resize(size);
        task.crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(task.data),
                                                    static_cast<uInt>(task.size)));
      }
      libdeflate_free_compressor(c);
    }
  }
  std::size_t packed = 0;
  for (const Task& t : tasks) packed += t.out.size();
  for (std::size_t m = 0; m < members.size() && valid; ++m) {
    std::string joined;
    for (std::size_t t = members[m].first; t < members[m].first + members[m].second; ++t) joined += tasks[t].out;
    std::vector<double> back(arrays[m]->size() + 1);
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(joined.data());
    z.avail_in = static_cast<uInt>(joined.size());
    z.next_out = reinterpret_cast<Bytef*>(back.data());
    z.avail_out = static_cast<uInt>(back.size() * 8);
    const int status = inflate(&z, Z_FINISH);
    valid = status == Z_STREAM_END && z.total_out == arrays[m]->size() * 8 &&
            std::memcmp(back.data(), arrays[m]->data(), z.total_out) == 0;
    inflateEnd(&z);
  }
  if (!valid) bench.SkipWithError("a joined stream does not inflate to its array");
  bench.SetBytesProcessed(static_cast<std::int64_t>(raw) * bench.iterations());
  bench.counters["npz_MB"] = static_cast<double>(packed) / 1e6;
  bench.counters["share_of_text"] = static_cast<double>(packed) / static_cast<double>(a.textBytes);
}

BENCHMARK(BM_NpzLibdeflateJoined)->Arg(1)->Arg(2)->Arg(4)->ArgName("level")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
