// How the ranks of meshvolt-mpi agree on a stage's outcome: each runs its
// part, catching what meshvolt would report, then all learn the first
// failure (that of the lowest rank that failed) and stop together.
#pragma once

#include <mpi.h>

#include <new>
#include <stdexcept>
#include <string>

#include "common/input_error.h"
#include "run/command_line.h"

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

// Before a run starts, every rank has parsed its own command line (an
// mpirun A : B launch may give the ranks different ones). All learn of the
// first rank whose command line failed (its line, named with its rank, and
// status 2); then rank 0 compares a digest of every rank's parsed options
// with its own and refuses a rank that differs with one line naming the
// first option that differs, status 2: ranks on different options would
// compute a table that is neither run's. Every rank returns the same outcome.
Outcome agreeOnCommandLine(const ParsedCommandLine& mine, const World& world);
