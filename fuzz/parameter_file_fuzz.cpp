// Fuzz target: any bytes as a parameter file. Every small mesh the reader
// accepts is generated as grid file text and read back as a run reads it: the
// parameter reader promises that the generator's values pass the grid
// reader's checks, and this holds it to that promise.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "grid_reading.h"

namespace {

// Larger meshes only take longer; their text is made of the same few formats.
constexpr std::int64_t largestRoundTripNodes = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // The seed only picks the segment lengths and probes; taking it from the
  // input lets a finding replay the same draws.
  const std::uint32_t seed = fuzzSeed(data, size);
  std::string failure;
  try {
    failure = roundTripParameters("par.txt", reinterpret_cast<const char*>(data), size, largestRoundTripNodes, seed);
  } catch (const InputError&) {
    return 0;  // a clear refusal is the right answer to bad parameters
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "parameter_file_fuzz: parameters accepted, but the grid generated from them was not: %s\n",
                 failure.c_str());
    std::abort();
  }
  return 0;
}
