#include <mpi.h>

#include "run/run.h"

int meshvoltMpiMain(int argc, const char* const* argv, const RunContext& context);

// MPI calls come only from each rank's main thread; OpenMP threads compute.
int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  const int status = meshvoltMpiMain(argc, argv, systemRunContext());
  MPI_Finalize();
  return status;
}
