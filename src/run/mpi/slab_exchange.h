// How the processes of a distributed run move rows between their slabs.
//
// Ranks 0 .. active-1 hold slabs of rows in order (rank p rows before rank
// p+1); ranks beyond the mesh's row count hold none and only follow the run.
// In every second half-step the carried rows travel in batches of columns
// (see solver/adi/half_step_slab.h): the forward sweep's row down to the next
// rank, the end-of-step voltages back up, and finally the slab's last row
// down again for the next rank's x-branch copy. Every send is non-blocking
// from its own buffer, so no rank waits for a receiver to be ready, however
// large the batches (a blocking send past the eager limit would deadlock).
#pragma once

#include <mpi.h>

#include <cstddef>
#include <vector>

#include "solver/adi/mesh_slab.h"
#include "model/state.h"

struct SlabPipeline {
  MPI_Comm comm = MPI_COMM_NULL;
  int previous = -1;  // the rank holding the rows before this slab's, or -1
  int next = -1;      // the rank holding the rows after, or -1
  int batchWidth = 0;
  std::vector<double> forwardIn, forwardOut, backOut, lastRowOut;
  std::vector<MPI_Request> forwardRequests, backRequests, sends;
};

// Columns per batch for a mesh of ny columns over `activeRanks` slabs: one
// batch on one rank; else enough batches that the pipeline fills quickly
// (about 16 per rank), each at least 16 columns, so that a message carries
// a few hundred bytes at the least.
int batchWidthFor(int ny, int activeRanks);

void setUpPipeline(SlabPipeline& pipeline, MPI_Comm comm, int rank, int activeRanks, const MeshSlab& slab);

// The slab's constant arrays (and pad couplings) from the rank that cut it
// to the rank that runs it; the receiver's slab is already shaped.
void sendSlabConstants(MeshSlab& slab, int destination, MPI_Comm comm);
void receiveSlabConstants(MeshSlab& slab, int source, MPI_Comm comm);

// The second half-step of this rank's slab, its carried rows exchanged with
// the neighbours as it goes.
void pipelinedSecondHalfStep(MeshSlab& slab, SlabPipeline& pipeline, const SimulationState& loads, int halfStepIndex);

// Blocking transfers of any number of doubles or bytes, in pieces whose
// counts fit an int.
void sendDoubles(const double* data, std::size_t count, int destination, int tag, MPI_Comm comm);
void receiveDoubles(double* data, std::size_t count, int source, int tag, MPI_Comm comm);
void sendBytes(const char* data, std::size_t count, int destination, int tag, MPI_Comm comm);
void receiveBytes(char* data, std::size_t count, int source, int tag, MPI_Comm comm);
