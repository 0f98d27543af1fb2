#include "sources/pulse_templates.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

#include "model/settings.h"

namespace {

// Asks for transparent huge pages over the whole 2 MB pages of [data, data + bytes).
void adviseHugePages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Half-duration f of a pulse in whole picoseconds: three widths, truncated.
int pulseHalfDuration(double sigma) { return static_cast<int>(3.0 * sigma); }

// Gaussian height, relative to the peak, f picoseconds from the centre.
double pulseTail(int f, double sigma) { return std::exp(-(f * f) / 2.0 / (sigma * sigma)); }

// Half-width l in half-steps: the whole half-steps in f picoseconds.
int pulseHalfWidth(int f, double dt) { return static_cast<int>((2 * f) * 1e-12 / dt); }

// Unscaled sample at offset m half-steps from the centre (m <= 0): the Gaussian
// at distance m*dt/2 seconds, in square picoseconds (factor 1e24), minus the
// tail. m*m is formed exactly in integers before it becomes a double.
double loweredGaussian(int m, double dt, double sigma, double tail) {
  const double mm = static_cast<double>(static_cast<long long>(m) * m);
  return std::exp(-((mm * 1e24 * dt * dt) / 4.0) / 2.0 / (sigma * sigma)) - tail;
}

}  // namespace

int buildPulseTemplates(PulseTemplates& templates, int nx, int ny, int stepsPerPeriod, double dt,
                        RandomGenerator& generator, std::uint32_t seed) {
  const double halfPeriod = 0.5 * clockPeriod;
  const int sigmaLo = static_cast<int>(0.1 * halfPeriod / timeUnit / 3.0);
  const int sigmaHi = static_cast<int>(0.2 * halfPeriod / timeUnit / 3.0);

  templates = PulseTemplates{};
  templates.nx = nx;
  templates.ny = ny;
  templates.stepsPerPeriod = stepsPerPeriod;

  const std::size_t nodeCount =
      nx > 0 && ny > 0 ? static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) : 0;
  templates.amplitude.assign(nodeCount, 0.0);
  templates.shapeOf.assign(nodeCount, -1);

  // Every amplitude and width is drawn before any shape is computed: the
  // draws, not the shapes, fix the order of the random sequence.
  seedRandom(generator, seed);
  std::vector<int> widthDraw(nodeCount, 0);
  for (std::size_t node = 0; node < nodeCount; ++node) {
    templates.amplitude[node] = 0.0003 + (randomInt(generator) * 1.0 / 32767.0) * (0.001 - 0.0003);
    widthDraw[node] = randomInt(generator);
  }

  // A width is fixed by its draw, so nodes with the same draw share one shape.
  // Shapes are numbered in node order as their draws first come up. Their
  // half-widths come first, so that the one shape buffer is allocated once at
  // its exact size rather than grown (and copied) past it.
  std::vector<std::int32_t> shapeOfDraw(static_cast<std::size_t>(randomMax) + 1, -1);
  std::vector<int> drawOfShape;
  auto sigmaOf = [&](int r) { return sigmaLo + (r * 1.0 / 32767.0) * (sigmaHi - sigmaLo); };
  std::int64_t entries = 1;  // the shared 0.0 at the front
  for (std::size_t node = 0; node < nodeCount; ++node) {
    const int r = widthDraw[node];
    std::int32_t& shape = shapeOfDraw[static_cast<std::size_t>(r)];
    if (shape < 0) {
      const int l = pulseHalfWidth(pulseHalfDuration(sigmaOf(r)), dt);
      shape = static_cast<std::int32_t>(drawOfShape.size());
      drawOfShape.push_back(r);
      templates.halfWidth.push_back(l);
      templates.shapeStart.push_back(entries);
      entries += static_cast<std::int64_t>(l) + 1;
    }
    templates.shapeOf[node] = shape;
  }
  // The fast half-steps read these shapes scattered, once per block of
  // half-steps for every switching node: on 2 MB pages the reads miss the
  // TLB far less often. The advice is taken before the first touch.
  templates.shapeData = std::vector<double>();
  templates.shapeData.reserve(static_cast<std::size_t>(entries));
  adviseHugePages(templates.shapeData.data(), static_cast<std::size_t>(entries) * sizeof(double));
  templates.shapeData.assign(static_cast<std::size_t>(entries), 0.0);

  for (std::size_t shape = 0; shape < drawOfShape.size(); ++shape) {
    const double sigma = sigmaOf(drawOfShape[shape]);
    const int f = pulseHalfDuration(sigma);
    const double tail = pulseTail(f, sigma);
    const int l = templates.halfWidth[shape];
    double* rising = templates.shapeData.data() + templates.shapeStart[shape];
    for (int m = -l; m <= 0; ++m) rising[m + l] = loweredGaussian(m, dt, sigma, tail);
    // Entry c of the template is (e[c] / e[l]) * A; keeping e[c] / e[l] here
    // lets pulseSample's single product reproduce it bit for bit.
    const double peak = rising[l];
    for (int c = 0; c < l; ++c) rising[c] = rising[c] / peak;
    rising[l] = 1.0;
  }
  return 1;
}

void skipPulseTemplateDraws(RandomGenerator& generator, std::uint32_t seed, int nx, int ny) {
  seedRandom(generator, seed);
  const long long nodeCount = nx > 0 && ny > 0 ? static_cast<long long>(nx) * ny : 0;
  for (long long node = 0; node < nodeCount; ++node) {
    randomInt(generator);  // A
    randomInt(generator);  // the width
  }
}

std::vector<double> literalPulseTemplate(double amplitude, double sigma, int stepsPerPeriod, double dt) {
  std::vector<double> table(stepsPerPeriod > 0 ? static_cast<std::size_t>(stepsPerPeriod) : 0, 0.0);

  // Written out step by step, sharing nothing with the compact builder, so
  // that the two can be checked against each other.
  const int f = static_cast<int>(3.0 * sigma);
  const double tail = std::exp(-(f * f) / 2.0 / (sigma * sigma));
  const int l = static_cast<int>((2 * f) * 1e-12 / dt);

  // The whole pulse, 2l + 1 entries, then as much of it as the template holds.
  std::vector<double> e(2 * static_cast<std::size_t>(l) + 1, 0.0);
  for (int m = -l; m <= 0; ++m) {
    const long long mm = static_cast<long long>(m) * m;
    e[static_cast<std::size_t>(m + l)] =
        std::exp(-((static_cast<double>(mm) * 1e24 * dt * dt) / 4.0) / 2.0 / (sigma * sigma)) - tail;
  }
  for (int c = 0; c < l; ++c)
    e[static_cast<std::size_t>(c)] = e[static_cast<std::size_t>(c)] / e[static_cast<std::size_t>(l)] * amplitude;
  e[static_cast<std::size_t>(l)] = amplitude;
  for (int c = l + 1; c <= 2 * l; ++c) e[static_cast<std::size_t>(c)] = e[static_cast<std::size_t>(2 * l - c)];

  const std::size_t fits = std::min(e.size(), table.size());
  std::copy(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(fits), table.begin());
  return table;
}
