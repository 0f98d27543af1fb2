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
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if MESHVOLT_HAVE_LIBDEFLATE
#include <libdeflate.h>
#include <zlib.h>
#endif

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
  DeflateSettings whole;  // as before: a member per thread, level 1, zlib's default memLevel
  whole.chunkBytes = std::size_t{1} << 40;
  whole.memoryLevel = 8;
  whole.compressibleLevel = 1;
  DeflateSettings chunks = whole;
  chunks.chunkBytes = std::size_t{1} << 20;
  DeflateSettings mem9 = chunks;
  mem9.memoryLevel = 9;
  DeflateSettings chosen;  // the defaults
  DeflateSettings times6 = chosen;
  times6.compressibleLevel = 6;
  DeflateSettings level2 = chosen;
  level2.level = 2;
  DeflateSettings stored;
  stored.worthwhileShare = 0;
  return {{"whole members, level 1, memLevel 8", whole},
          {"1 MiB chunks, level 1, memLevel 8", chunks},
          {"chunks, level 1, memLevel 9", mem9},
          {"chunks, memLevel 9, level 1; compressible level 4 (default)", chosen},
          {"chunks, memLevel 9, level 1; compressible level 6", times6},
          {"chunks, memLevel 9, level 2; compressible level 4", level2},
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

BENCHMARK(BM_NpzWrite)->DenseRange(0, 6)->ArgName("variant")->Unit(benchmark::kMillisecond)->UseRealTime();

#if MESHVOLT_HAVE_LIBDEFLATE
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

// A chunk's complete raw deflate stream (libdeflate ends it with a final
// block, anywhere in its last byte) made one that the next chunk's stream
// can follow, as zlib's sync flush leaves it: the last block's final bit
// cleared and an empty stored block appended, which ends on a byte
// boundary. Where the last block starts and the stream ends is only known
// by decoding it: zlib's inflate stops at every block's end (Z_BLOCK) and
// tells the bit. Returns the new size, 0 on a stream zlib cannot read.
std::size_t joinableDeflate(char* stream, std::size_t size, std::vector<unsigned char>& scratch) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return 0;
  z.next_in = reinterpret_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(size);
  // At each block's end inflate returns the bit after it (with 64 in
  // data_type when that block was the last, and then the stream ends there).
  std::uint64_t lastHeader = 0;  // the bit where the last block's header starts
  std::uint64_t endBit = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    status = inflate(&z, Z_BLOCK);
    if (status == Z_OK && (z.data_type & 128) != 0) {
      const std::uint64_t bit = (size - z.avail_in) * 8 - static_cast<std::uint64_t>(z.data_type & 7);
      ((z.data_type & 64) != 0 ? endBit : lastHeader) = bit;
    }
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END || endBit == 0) return 0;
  auto* bytes = reinterpret_cast<unsigned char*>(stream);
  bytes[lastHeader / 8] &= static_cast<unsigned char>(~(1u << (lastHeader % 8)));
  std::size_t n = static_cast<std::size_t>((endBit + 7) / 8);
  const unsigned used = static_cast<unsigned>(endBit % 8);
  if (used != 0) bytes[n - 1] &= static_cast<unsigned char>((1u << used) - 1);  // zero padding
  if (used == 0 || used + 3 > 8) bytes[n++] = 0;  // room for the stored block's 3 header bits
  const unsigned char emptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(bytes + n, emptyStored, 4);
  return n + 4;
}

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
      std::vector<unsigned char> scratch(chunk);
#pragma omp for schedule(dynamic, 1)
      for (long t = 0; t < n; ++t) {
        Task& task = tasks[static_cast<std::size_t>(t)];
        task.out.resize(libdeflate_deflate_compress_bound(c, task.size) + 8);
        std::size_t size = libdeflate_deflate_compress(c, task.data, task.size, task.out.data(), task.out.size());
        if (!task.last) size = joinableDeflate(task.out.data(), size, scratch);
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
#endif

}  // namespace
