// Reading a grid file the way a run reads it, and a parameter file through
// the generator and back, for the fuzz targets and for the tests that replay
// what fuzzing found.
//
// A grid file goes through the run's own read path (readMesh): header,
// schedule, the memory check, the body-fits check, the state, the supply
// ramp, the pulse templates, the body. Only the memory the check compares
// with is a fixed budget instead of the machine's, so that a file the reader
// accepts can never ask for more than that budget, and the reading stops
// where the check would have stopped a run.
#pragma once

#include <cstdint>
#include <string>

#include "common/input_error.h"
#include "common/random.h"
#include "common/token_reader.h"
#include "grid/generator.h"
#include "grid/parameter_file.h"
#include "model/settings.h"
#include "run/mesh_reading.h"

// The memory a fuzzed file may claim: room for the 64 x 64 example with all
// its pulse shapes (about 12 MB), little enough that an input rarely takes
// more than a few milliseconds; the fuzzer's time goes to many inputs rather
// than to filling large arrays.
inline constexpr double fuzzMemoryBudget = 16.0 * 1024 * 1024;

// How far a reading got, and what it was sized from.
using GridReading = LoadedMesh;

// Reads `size` bytes of grid file text called `fileName` into `reading`;
// throws InputError wherever a run would stop with one.
inline void readGridLikeARun(GridReading& reading, const std::string& fileName, const char* text, size_t size,
                             double memoryBudget, int supplyModeValue) {
  TokenReader reader;
  openTokenReaderOnText(reader, fileName, text, size);
  RandomGenerator generator;
  MeshReadSettings settings;
  settings.memoryBudget = memoryBudget;
  settings.supplyMode = supplyModeValue;
  settings.loadSeed = [] { return std::uint32_t{20261213}; };
  try {
    readMesh(reading, reader, settings, generator);
  } catch (...) {
    closeTokenReader(reader);
    throw;
  }
  closeTokenReader(reader);
}

// The generator seed of a parameter round trip: a hash of the input bytes, so
// that a replay of an input draws the same grid.
inline std::uint32_t fuzzSeed(const unsigned char* data, size_t size) {
  std::uint32_t seed = 2166136261u;
  for (size_t k = 0; k < size; ++k) seed = (seed ^ data[k]) * 16777619u;
  return seed;
}

// Reads `size` bytes of parameter file text; throws InputError when the
// reader refuses them. A mesh of at most `largestNodes` nodes is then
// generated (segment lengths and probes drawn from `seed`) and its grid text
// read back as a run reads it. Returns what went wrong with that, or "" when
// nothing did (or the mesh was too large to try).
//
// The schedule and the memory check answer for the whole run, not for the
// file: a span of too many steps is refused there whatever wrote it, so a
// refusal there is no failure of the round trip. Every other refusal is.
inline std::string roundTripParameters(const std::string& fileName, const char* text, size_t size,
                                       std::int64_t largestNodes, std::uint32_t seed) {
  TokenReader reader;
  openTokenReaderOnText(reader, fileName, text, size);
  GridParameters p;
  try {
    p = readGridParameters(reader);
  } catch (...) {
    closeTokenReader(reader);
    throw;
  }
  closeTokenReader(reader);
  if (static_cast<std::int64_t>(p.nx) * p.ny > largestNodes) return "";

  std::string grid;
  RandomGenerator generator;
  generateGridText(grid, p, generator, seed);
  GridReading reading;
  try {
    readGridLikeARun(reading, "generated.grid", grid.data(), grid.size(), fuzzMemoryBudget, flatSupplyMode);
  } catch (const InputError& error) {
    if (reading.reached == GridReading::headerRead || reading.reached == GridReading::scheduled) return "";
    return error.what();
  }
  const GridHeader& h = reading.header;
  if (h.nx != p.nx || h.ny != p.ny || h.probeCount != p.probeCount)
    return "the header reads back as " + std::to_string(h.nx) + " x " + std::to_string(h.ny) + " with " +
           std::to_string(h.probeCount) + " probes";
  return "";
}
