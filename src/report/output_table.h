// The output table: probe voltages against time.
//
//   time(ps)\tV[i0][j0]\tV[i1][j1]\t\n
//   0\t1\t1\t\n
//   1\t0.999873\t1\t\n
//
// One header line and totalSteps data rows; every line ends in a tab and a
// newline. Row n holds sample n at time n * timeScale picoseconds (a product,
// not a running sum, so the axis carries no accumulated error). The sample
// taken after the last step is recorded but, as always, not written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/atomic_file.h"
#include "common/number_format.h"

// The column name of a probe: V[i][j].
std::string probeLabel(int i, int j);

int writeOutputTable(AtomicFile& out, const std::vector<std::int32_t>& probeI, const std::vector<std::int32_t>& probeJ,
                     const Array2D<double>& probeTrace, int totalSteps, double timeScale,
                     int digits = defaultDigits);
