#include "solver/adi/assembly.h"

namespace {

// Coupling of a row's node to one neighbour through the branch with
// denominator den; c is the capacitance of the row's own node.
double coupling(double dt, double den, double c) { return lineCoupling(dt, den, c); }

}  // namespace

int assembleLineSystems(LineFamily& jLineSystems, LineFamily& iLineSystems, int nx, int ny,
                        const Array2D<double>& rX, const Array2D<double>& lX, const Array2D<double>& rY,
                        const Array2D<double>& lY, const Array2D<double>& cNode, double dt) {
  // Lines of constant i, coupled through the y-branches. Line 0 starts at
  // node (0,1) when it leaves out the supply pad (one row short): its first
  // row's lower entry is then the coupling to the pad.
  for (int i = 0; i < nx; ++i) {
    const LineView line = lineSystem(jLineSystems, i, nx);
    const int firstJ = ny - line.n;
    for (int j = firstJ; j < ny; ++j) {
      const int r = j - firstJ;
      const double c = cNode(i, j);
      const double up = j <= ny - 2 ? coupling(dt, denY(lY, rY, i, j, dt), c) : 0.0;
      const double low = j >= 1 ? coupling(dt, denY(lY, rY, i, j - 1, dt), c) : 0.0;
      if (j <= ny - 2) line.upper[r] = up;
      if (j >= 1) line.lower[r] = low;
      line.diag[r] = (1.0 - up) - low;
    }
  }
  // Lines of constant j, coupled through the x-branches. Line 0 starts at
  // node (1,0), coupled to the supply pad through x-branch (0,0).
  for (int j = 0; j < ny; ++j) {
    const LineView line = lineSystem(iLineSystems, j, ny);
    const int firstI = nx - line.n;
    for (int i = firstI; i < nx; ++i) {
      const int r = i - firstI;
      const double c = cNode(i, j);
      const double up = i <= nx - 2 ? coupling(dt, denX(lX, rX, i, j, dt), c) : 0.0;
      const double low = i >= 1 ? coupling(dt, denX(lX, rX, i - 1, j, dt), c) : 0.0;
      if (i <= nx - 2) line.upper[r] = up;
      if (i >= 1) line.lower[r] = low;
      line.diag[r] = (1.0 - up) - low;
    }
  }
  return 1;
}

int factorLineSystems(LineFamily& jLineSystems, LineFamily& iLineSystems, int nx, int ny) {
  for (int i = 0; i < nx; ++i) {
    const LineView line = lineSystem(jLineSystems, i, nx);
    factorTriSystem(line.diag, line.lower, line.upper, line.n);
  }
  for (int j = 0; j < ny; ++j) {
    const LineView line = lineSystem(iLineSystems, j, ny);
    factorTriSystem(line.diag, line.lower, line.upper, line.n);
  }
  return 1;
}
