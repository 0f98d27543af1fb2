// The archive's bytes depend on its arrays alone: the chunks of all members
// are deflated on however many threads the run has, in any order, and
// written in one.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "report/npz_file.h"

namespace {

TEST(NpzFile, BytesDoNotDependOnTheThreadCount) {
  // A droop map's kinds of arrays: noisy voltages (deflated at the low
  // level), a few distinct times (the higher level), NaN where no sample.
  const std::size_t nodes = 40000;
  std::vector<double> volts(nodes), times(nodes);
  std::uint32_t x = 5;
  for (std::size_t k = 0; k < nodes; ++k) {
    x = x * 1664525u + 1013904223u;
    volts[k] = 0.95 + 1e-4 * std::sin(0.001 * static_cast<double>(k)) + 1e-12 * (x >> 8);
    times[k] = k % 97 == 0 ? std::nan("") : static_cast<double>((k / 300) % 50) * 1e-12;
  }
  const std::vector<NpzArray> arrays{{"vmin", "<f8", {200, 200}, volts.data(), nodes * sizeof(double)},
                                     {"tmin", "<f8", {200, 200}, times.data(), nodes * sizeof(double)}};
  const int previous = omp_get_max_threads();
  for (const Deflater deflater : {Deflater::libdeflate, Deflater::zlib}) {
    SCOPED_TRACE(deflater == Deflater::zlib ? "zlib" : "libdeflate");
    DeflateSettings settings;
    settings.deflater = deflater;
    settings.chunkBytes = 20000;  // 16 chunks a member
    std::string first;
    for (const int threads : {1, 2, 3, 5}) {
      SCOPED_TRACE(threads);
      omp_set_num_threads(threads);
      std::string z;
      writeNpzTo([&z](const void* data, std::size_t size) { z.append(static_cast<const char*>(data), size); }, arrays,
                 "{\"seed\": 5}", settings);
      if (first.empty()) {
        first = z;
        EXPECT_LT(z.size(), 2 * nodes * sizeof(double)) << "the arrays were deflated";
      }
      EXPECT_EQ(z, first);
    }
  }
  omp_set_num_threads(previous);
}

}  // namespace
