#include <mpi.h>

#include <csignal>

#include "run/run.h"

int meshvoltMpiMain(int argc, const char* const* argv, const RunContext& context);

// MPI calls come only from each rank's main thread; OpenMP threads compute.
int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  const int status = meshvoltMpiMain(argc, argv, systemRunContext());
  // The run is over and its files settled (committed, or removed). When the
  // ranks end with a failure, mpirun signals those still finishing as soon
  // as the first has ended: that signal has nothing left to stop, and must
  // not add a second line to the one that said what went wrong.
  if (status != 0)
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_IGN);
  MPI_Finalize();
  return status;
}
