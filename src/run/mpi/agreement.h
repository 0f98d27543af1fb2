// How the ranks of meshvolt-mpi agree on a stage's outcome: each runs its
// part, catching what meshvolt would report, then all learn the first
// failure (that of the lowest rank that failed) and stop together.
#pragma once

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "common/input_error.h"
#include "common/interrupt.h"
#include "run/command_line.h"
#include "run/run.h"

struct World {
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0;
  int size = 1;
};

// A stage's outcome on one rank: 0, or the exit status and the line to print.
struct Outcome {
  int status = 0;
  std::string message;
};

template <typename Body>
Outcome attempt(Body body) {
  try {
    body();
  } catch (const InputError& error) {
    return {1, std::string("meshvolt: error: ") + error.what() + "\n"};
  } catch (const std::bad_alloc&) {
    return {1, "meshvolt: error: out of memory\n"};
  } catch (const std::exception& error) {
    return {1, std::string("meshvolt: error: ") + error.what() + "\n"};
  }
  return {};
}

void broadcastText(std::string& text, int root, MPI_Comm comm);

// Every rank learns whether a stage failed anywhere: the outcome of the
// lowest rank that failed, or success.
Outcome agree(const Outcome& mine, const World& world);

// Thrown on every rank once the ranks agree a stage failed; carries the
// status every rank exits with.
struct Stopped {
  int status = 1;
};

// Runs a stage on every rank; when it fails on any, rank 0 prints the lowest
// failing rank's line and every rank throws Stopped with its status.
template <typename Body>
void allOrNone(const World& world, const RunContext& context, Body body) {
  const Outcome agreed = agree(attempt(body), world);
  if (agreed.status == 0) return;
  if (world.rank == 0) std::fputs(agreed.message.c_str(), context.err);
  throw Stopped{agreed.status};
}

// Before a run starts, every rank has parsed its own command line (an
// mpirun A : B launch may give the ranks different ones). All learn of the
// first rank whose command line failed (its line, named with its rank, and
// status 2); then rank 0 compares a digest of every rank's parsed options
// with its own and refuses a rank that differs with one line naming the
// first option that differs, status 2: ranks on different options would
// compute a table that is neither run's. Every rank returns the same outcome.
Outcome agreeOnCommandLine(const ParsedCommandLine& mine, const World& world);

// A signal (SIGINT, SIGTERM) stops every rank after the same step. The
// signals the ranks saw by the end of one step are combined during the next,
// so no rank waits for the others to answer.
struct AgreedStop {
  int localSignal = 0;
  int agreedSignal = 0;
  MPI_Request request = MPI_REQUEST_NULL;
};

// The step loop's stopRequested hook.
inline bool agreedStopRequested(AgreedStop& stop, MPI_Comm comm) {
  if (stop.request != MPI_REQUEST_NULL) {
    MPI_Wait(&stop.request, MPI_STATUS_IGNORE);
    if (stop.agreedSignal != 0) return true;
  }
  stop.localSignal = pendingInterrupt();
  MPI_Iallreduce(&stop.localSignal, &stop.agreedSignal, 1, MPI_INT, MPI_MAX, comm, &stop.request);
  return false;
}

// After the loop: the signal every rank stops for, or 0. A signal during the
// last steps still stops the run before its outputs appear.
inline int finishAgreedStop(AgreedStop& stop, bool loopStopped, MPI_Comm comm) {
  if (stop.request != MPI_REQUEST_NULL) MPI_Wait(&stop.request, MPI_STATUS_IGNORE);
  if (loopStopped && stop.agreedSignal != 0) return stop.agreedSignal;
  int signal = std::max(stop.agreedSignal, pendingInterrupt());
  MPI_Allreduce(MPI_IN_PLACE, &signal, 1, MPI_INT, MPI_MAX, comm);
  return signal;
}
