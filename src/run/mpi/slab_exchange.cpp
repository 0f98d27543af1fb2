/*
 * Moves data between the ranks that share a mesh cut into slabs of rows: the pipelined second ADI
 * half-step, the one-time copy of a slab's constant arrays, and large blocking transfers split
 * into pieces. setUpPipeline links each active rank to its neighbours and sizes the row buffers
 * before pipelinedSecondHalfStep uses them. The half-step sweeps forward down the ranks and back
 * up them one column batch at a time, so a rank can start batch b once its neighbour has finished
 * it. Each send and its matching receive must be called with the same count and tag.
 */
#include "run/mpi/slab_exchange.h"

#include <algorithm>
#include <cstdlib>

#include "solver/adi/half_step_slab.h"

namespace {

// Elements per message of a large transfer.
constexpr std::size_t kPiece = std::size_t{1} << 26;

// Tags of one second half-step: batch b's forward row b, its back row
// batches + b, the slab's last row 2 * batches.
int forwardTag(int b) { return b; }
int backTag(int b, int batches) { return batches + b; }
int lastRowTag(int batches) { return 2 * batches; }

}  // namespace

// Aims for about 16 batches per active rank, with at least 16 columns and at most ny. For example,
// ny = 10000 on 4 ranks gives ceil(10000 / 64) = 157 columns, which is 64 batches. With ny = 1000
// the computed 16 is kept as the minimum. A single rank gets one batch covering every column.
int batchWidthFor(int ny, int activeRanks) {
  if (activeRanks <= 1) return ny;
  const int perRankBatches = 16;
  const long long wanted = (static_cast<long long>(ny) + perRankBatches * activeRanks - 1) /
                           (static_cast<long long>(perRankBatches) * activeRanks);
  return static_cast<int>(std::min<long long>(ny, std::max<long long>(16, wanted)));
}

void setUpPipeline(SlabPipeline& pipeline, MPI_Comm comm, int rank, int activeRanks, const MeshSlab& slab) {
  pipeline.comm = comm;
  // Ranks at or beyond activeRanks get neither neighbour, so they exchange nothing. Rank 0 has no
  // previous rank and the last active rank has no next.
  pipeline.previous = rank > 0 && rank < activeRanks ? rank - 1 : -1;
  pipeline.next = rank + 1 < activeRanks ? rank + 1 : -1;
  pipeline.batchWidth = batchWidthFor(slab.ny, activeRanks);
  // An override for tuning on a given machine and network; the results do
  // not depend on it, only the number and size of the messages do.
  if (const char* columns = std::getenv("MESHVOLT_MPI_BATCH_COLUMNS")) {
    // An unparsable value reads as 0 and is ignored, like any non-positive one.
    const long wanted = std::strtol(columns, nullptr, 10);
    if (wanted > 0) pipeline.batchWidth = static_cast<int>(std::min<long>(wanted, slab.ny));
  }
  const auto ny = static_cast<std::size_t>(slab.ny);
  pipeline.forwardIn.assign(ny, 0.0);
  pipeline.forwardOut.assign(ny, 0.0);
  pipeline.backOut.assign(ny, 0.0);
  pipeline.lastRowOut.assign(ny, 0.0);
}

// The receiver must walk slabConstantArrays in the same order and with the same sizes, since every
// message uses tag 0.
void sendSlabConstants(MeshSlab& slab, int destination, MPI_Comm comm) {
  const double pads[2] = {slab.padDenX, slab.padDenY};
  MPI_Send(pads, 2, MPI_DOUBLE, destination, 0, comm);
  for (SlabRows* rows : slabConstantArrays(slab)) sendDoubles(rows->a.data.data(), rows->a.data.size(), destination, 0, comm);
}

void receiveSlabConstants(MeshSlab& slab, int source, MPI_Comm comm) {
  double pads[2] = {0, 0};
  MPI_Recv(pads, 2, MPI_DOUBLE, source, 0, comm, MPI_STATUS_IGNORE);
  slab.padDenX = pads[0];
  slab.padDenY = pads[1];
  for (SlabRows* rows : slabConstantArrays(slab)) receiveDoubles(rows->a.data.data(), rows->a.data.size(), source, 0, comm);
}

// Forward elimination runs down the ranks and back substitution runs up them. The slab's last row
// then goes down once more for the next rank's x-branch.
void pipelinedSecondHalfStep(MeshSlab& slab, SlabPipeline& pipeline, const SimulationState& loads, int halfStepIndex) {
  const int ny = slab.ny;
  const int width = pipeline.batchWidth;
  const int batches = (ny + width - 1) / width;
  const MPI_Comm comm = pipeline.comm;
  const bool hasPrevious = pipeline.previous >= 0;
  const bool hasNext = pipeline.next >= 0;
  pipeline.forwardRequests.assign(static_cast<std::size_t>(batches), MPI_REQUEST_NULL);
  pipeline.backRequests.assign(static_cast<std::size_t>(batches), MPI_REQUEST_NULL);
  pipeline.sends.clear();
  // The last batch may be narrower. For example, ny = 100 with width 30 gives batches of 30, 30,
  // 30 and 10.
  auto columns = [&](int b) { return std::min(ny, (b + 1) * width) - b * width; };

  // Every receive of the half-step is posted first. The end-of-step voltages
  // from below land straight in the halo row, where the back substitution
  // and the next step read them.
  for (int b = 0; b < batches; ++b) {
    const int j0 = b * width;
    if (hasPrevious)
      MPI_Irecv(pipeline.forwardIn.data() + j0, columns(b), MPI_DOUBLE, pipeline.previous, forwardTag(b), comm,
                &pipeline.forwardRequests[static_cast<std::size_t>(b)]);
    if (hasNext)
      MPI_Irecv(slab.v.row(slab.i1) + j0, columns(b), MPI_DOUBLE, pipeline.next, backTag(b, batches), comm,
                &pipeline.backRequests[static_cast<std::size_t>(b)]);
  }
  auto send = [&](const double* data, int count, int to, int tag) {
    pipeline.sends.emplace_back();
    MPI_Isend(data, count, MPI_DOUBLE, to, tag, comm, &pipeline.sends.back());
  };
  // At most one forward send and one back send per batch, plus the last row.
  pipeline.sends.reserve(static_cast<std::size_t>(2 * batches) + 1);

  for (int b = 0; b < batches; ++b) {
    const int j0 = b * width;
    const int j1 = j0 + columns(b);
    if (hasPrevious) MPI_Wait(&pipeline.forwardRequests[static_cast<std::size_t>(b)], MPI_STATUS_IGNORE);
    slabSecondForward(slab, loads, halfStepIndex, j0, j1, pipeline.forwardIn.data() + j0);
    if (hasNext) {
      // The row is copied out because an Isend buffer must stay unchanged until the Waitall, while
      // the back substitution rewrites the slab's rows.
      const double* swept = slab.v.row(slab.i1 - 1);
      std::copy(swept + j0, swept + j1, pipeline.forwardOut.begin() + j0);
      send(pipeline.forwardOut.data() + j0, j1 - j0, pipeline.next, forwardTag(b));
    }
  }
  for (int b = 0; b < batches; ++b) {
    const int j0 = b * width;
    const int j1 = j0 + columns(b);
    // Batch b's back row from the next rank fills the halo row that slabSecondBack reads.
    if (hasNext) MPI_Wait(&pipeline.backRequests[static_cast<std::size_t>(b)], MPI_STATUS_IGNORE);
    slabSecondBack(slab, j0, j1);
    if (hasPrevious) {
      const double* solved = slab.v.row(slab.i0);
      std::copy(solved + j0, solved + j1, pipeline.backOut.begin() + j0);
      send(pipeline.backOut.data() + j0, j1 - j0, pipeline.previous, backTag(b, batches));
    }
  }
  // The slab's last row, whole, for the next rank's copy of the x-branch
  // between the two slabs.
  if (hasNext) {
    const double* last = slab.v.row(slab.i1 - 1);
    std::copy(last, last + ny, pipeline.lastRowOut.begin());
    send(pipeline.lastRowOut.data(), ny, pipeline.next, lastRowTag(batches));
  }
  if (hasPrevious) {
    // This arrives into the halo row above the slab, after which slabLowerBranchEnd can finish the
    // branch between the two slabs.
    MPI_Recv(slab.v.row(slab.i0 - 1), ny, MPI_DOUBLE, pipeline.previous, lastRowTag(batches), comm, MPI_STATUS_IGNORE);
    slabLowerBranchEnd(slab);
  }
  // The send buffers belong to the pipeline and are refilled next half-step, so every send must
  // complete first.
  MPI_Waitall(static_cast<int>(pipeline.sends.size()), pipeline.sends.data(), MPI_STATUSES_IGNORE);
}

namespace {

// Blocking transfers in pieces of at most kPiece elements, whose counts fit an int.
template <typename T>
void sendPieces(const T* data, std::size_t count, MPI_Datatype type, int destination, int tag, MPI_Comm comm) {
  // For example, 150,000,000 doubles go as 67,108,864, 67,108,864 and 15,782,272. A count of 0
  // sends nothing, so the receiver must also expect 0.
  for (std::size_t done = 0; done < count; done += kPiece)
    MPI_Send(data + done, static_cast<int>(std::min(kPiece, count - done)), type, destination, tag, comm);
}

template <typename T>
void receivePieces(T* data, std::size_t count, MPI_Datatype type, int source, int tag, MPI_Comm comm) {
  for (std::size_t done = 0; done < count; done += kPiece)
    MPI_Recv(data + done, static_cast<int>(std::min(kPiece, count - done)), type, source, tag, comm,
             MPI_STATUS_IGNORE);
}

}  // namespace

void sendDoubles(const double* data, std::size_t count, int destination, int tag, MPI_Comm comm) {
  sendPieces(data, count, MPI_DOUBLE, destination, tag, comm);
}

void receiveDoubles(double* data, std::size_t count, int source, int tag, MPI_Comm comm) {
  receivePieces(data, count, MPI_DOUBLE, source, tag, comm);
}

void sendBytes(const char* data, std::size_t count, int destination, int tag, MPI_Comm comm) {
  sendPieces(data, count, MPI_CHAR, destination, tag, comm);
}

void receiveBytes(char* data, std::size_t count, int source, int tag, MPI_Comm comm) {
  receivePieces(data, count, MPI_CHAR, source, tag, comm);
}
