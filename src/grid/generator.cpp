#include "grid/generator.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/atomic_file.h"
#include "common/input_error.h"
#include "common/number_format.h"

namespace {

// Text beyond this size is handed to the file before more is built, so a
// mesh of millions of nodes never holds its whole grid file in memory.
constexpr size_t chunkBytes = size_t{4} << 20;

// Receives the text built so far and empties `out`; null when the whole text
// is to stay in `out`.
struct TextSink {
  void (*write)(void* context, std::string& out) = nullptr;
  void* context = nullptr;
};

void maybeFlush(std::string& out, const TextSink& sink) {
  if (sink.write != nullptr && out.size() >= chunkBytes) sink.write(sink.context, out);
}

void appendInt(std::string& out, std::int64_t value) { out += std::to_string(value); }

// One segment length draw: the nominal length scaled by a factor from
// 0.750007629627369 (r = 0) through exactly 1 (r = 16383) to 1.250007629627369
// (r = 32767). The offset is an integer difference; the division is in double.
double segmentLengthDraw(RandomGenerator& generator, double segmentLength) {
  const int r = randomInt(generator);
  return segmentLengthFactor(r) * segmentLength;
}

void buildGridText(std::string& out, const GridParameters& p, RandomGenerator& generator, std::uint32_t seed,
                   const TextSink& sink) {
  const int nx = p.nx;
  const int ny = p.ny;
  const std::int64_t nodeCount = static_cast<std::int64_t>(nx) * ny;
  // Guards for callers that did not come through the parameter file: every
  // array below is sized from these, and the probe selection could never end
  // with more probes than nodes.
  if (nx < 2 || ny < 2 || nodeCount > INT32_MAX)
    throw InputError("grid generator: mesh of " + std::to_string(nx) + " x " + std::to_string(ny) +
                     " nodes, each side must be at least 2 and nx*ny at most 2147483647");
  if (p.probeCount < 0 || p.probeCount > nodeCount)
    throw InputError("grid generator: probeCount is " + std::to_string(p.probeCount) + ", must be in 0.." +
                     std::to_string(nodeCount));

  Array2D<double> xLength(nx - 1, ny, 0.0);
  Array2D<double> yLength(nx, ny - 1, 0.0);

  // Header, one value per line.
  appendInt(out, nx);
  out += '\n';
  appendInt(out, ny);
  out += '\n';
  appendReal(out, p.dt);
  out += '\n';
  appendReal(out, p.tEnd);
  out += '\n';
  appendInt(out, p.probeCount);
  out += '\n';

  seedRandom(generator, seed);

  // Probes: distinct nodes, each a node draw repeated until it hits a node not
  // taken yet. The bitmap keeps the distinctness test O(1) per draw.
  const int probeCount = p.probeCount;
  std::vector<std::int32_t> probeI(static_cast<size_t>(probeCount));
  std::vector<std::int32_t> probeJ(static_cast<size_t>(probeCount));
  if (probeCount > 0) {
    std::vector<unsigned char> taken(static_cast<size_t>(nodeCount), 0);
    for (int probe = 0; probe < probeCount; ++probe) {
      int k = drawNodeNumber(generator, static_cast<int>(nodeCount));
      while (taken[static_cast<size_t>(k)] != 0) k = drawNodeNumber(generator, static_cast<int>(nodeCount));
      taken[static_cast<size_t>(k)] = 1;
      probeI[static_cast<size_t>(probe)] = k / ny;
      probeJ[static_cast<size_t>(probe)] = k % ny;
    }
  }
  for (int probe = 0; probe < probeCount; ++probe) {
    appendInt(out, probeI[static_cast<size_t>(probe)]);
    out += '\n';
    appendInt(out, probeJ[static_cast<size_t>(probe)]);
    out += '\n';
    maybeFlush(out, sink);
  }

  // One segment: its length drawn around the nominal one, its R and L
  // proportional to that length, written as one "R\tL" line.
  auto segment = [&](double& length) {
    length = segmentLengthDraw(generator, p.segmentLength);
    appendReal(out, p.rPerLength * length);
    out += '\t';
    appendReal(out, p.lPerLength * length);
    out += '\n';
    maybeFlush(out, sink);
  };
  // x-segments, j outer, i inner; then y-segments, i outer, j inner.
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx - 1; ++i) segment(xLength(i, j));
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny - 1; ++j) segment(yLength(i, j));

  // Node capacitances, j outer, i inner: each node carries half of every
  // segment that meets it, summed left, right, below, above.
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      double sum = 0;
      if (i > 0) sum += xLength(i - 1, j);
      if (i < nx - 1) sum += xLength(i, j);
      if (j > 0) sum += yLength(i, j - 1);
      if (j < ny - 1) sum += yLength(i, j);
      appendReal(out, sum * p.cPerLength / 2);
      out += '\t';
    }
    out += '\n';
    maybeFlush(out, sink);
  }
}

// Hands each finished chunk of text to the output file.
void writeChunk(void* context, std::string& out) {
  writeAtomicFile(*static_cast<AtomicFile*>(context), out);
  out.clear();
}

}  // namespace

void generateGridText(std::string& out, const GridParameters& parameters, RandomGenerator& generator,
                      std::uint32_t seed) {
  buildGridText(out, parameters, generator, seed, TextSink{});
}

int generateGridFile(const GridParameters& parameters, const std::string& gridFileName, RandomGenerator& generator,
                     std::uint32_t seed) {
  // The whole file is written under a temporary name in the same directory and
  // renamed over the destination only when complete, so a failure leaves any
  // earlier grid file of that name as it was.
  AtomicFile file;
  openAtomicFile(file, gridFileName);
  writeGridFile(parameters, file, generator, seed);
  commitAtomicFile(file);
  return 1;
}

int writeGridFile(const GridParameters& parameters, AtomicFile& file, RandomGenerator& generator,
                  std::uint32_t seed) {
  const TextSink sink{writeChunk, &file};
  std::string out;
  out.reserve(chunkBytes + 4096);
  buildGridText(out, parameters, generator, seed, sink);
  writeChunk(&file, out);
  return 1;
}
