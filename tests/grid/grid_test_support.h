// Helpers shared by the grid tests: scratch directories and small files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "grid/grid_file.h"
#include "model/state.h"

// A fresh directory under the test temporary directory, removed at the end.
struct ScratchDirectory {
  std::filesystem::path path;

  ScratchDirectory() {
    std::string pattern = ::testing::TempDir() + "meshvolt-grid-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
    return names;
  }
};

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
    RandomGenerator generator;
    allocateState(grid.state, h.nx, h.ny, 3 * (h.nx - 2), 3 * (h.ny - 2), 0, 1, 0, h.probeCount, 1.0, 3, generator);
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
