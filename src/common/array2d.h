// A two-dimensional array indexed [i][j], stored contiguously row by row
// (a large one on huge pages, see large_pages.h).
#pragma once

#include <cstddef>
#include <vector>

#include "common/large_pages.h"

template <typename T>
struct Array2D {
  int rows = 0;
  int cols = 0;
  std::vector<T, LargePageAllocator<T>> data;

  Array2D() = default;
  Array2D(int rowCount, int colCount, const T& initial)
      : rows(rowCount), cols(colCount), data(static_cast<std::size_t>(rowCount) * colCount, initial) {}

  T& operator()(int i, int j) { return data[static_cast<std::size_t>(i) * cols + j]; }
  const T& operator()(int i, int j) const { return data[static_cast<std::size_t>(i) * cols + j]; }
  T* row(int i) { return data.data() + static_cast<std::size_t>(i) * cols; }
  const T* row(int i) const { return data.data() + static_cast<std::size_t>(i) * cols; }
};
