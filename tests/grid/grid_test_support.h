// Helpers shared by the grid tests: reading a grid as a run does, and small files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/mesh_fixture.h"
#include "support/scratch_directory.h"
#include "support/test_files.h"
#include "grid/grid_file.h"
#include "model/state.h"

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct LoadedGrid {
  GridHeader header;
  SimulationState state;
};

// Reads a grid the way a run does: header, state sized from it, body. The
// reader is closed whatever happens.
inline LoadedGrid loadGridFrom(TokenReader& reader) {
  LoadedGrid grid;
  try {
    grid.header = readGridHeader(reader);
    const GridHeader& h = grid.header;
    grid.state = solver_test::allocatedMesh(h.nx, h.ny, 0, h.probeCount, 1.0, 1);
    readGridBody(reader, grid.state);
  } catch (...) {
    closeTokenReader(reader);
    throw;
  }
  closeTokenReader(reader);
  return grid;
}

inline LoadedGrid loadGrid(const std::string& fileName) {
  TokenReader reader;
  openTokenReader(reader, fileName);
  return loadGridFrom(reader);
}

// The same from text in memory, under the name `fileName`.
inline LoadedGrid loadGridText(const std::string& fileName, const std::string& text) {
  TokenReader reader;
  openTokenReaderOnText(reader, fileName, text.data(), text.size());
  return loadGridFrom(reader);
}
