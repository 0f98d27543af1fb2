/*
 * Writes a distributed run's droop map and finds its worst node; every rank must call each
 * function here in the same order, since each is built on collectives. writeDroopMapByRanks lets
 * rank 0 decide between two writers: one where every rank writes its formatted rows at computed
 * byte offsets in a temporary file, and one that relays text to rank 0. Both writers format rows
 * through formatRows and settle failures through agree, so every rank returns the same Outcome.
 * worstDroopOverRanks and gatherDroopMap bring candidates or raw rows to rank 0.
 */
#include "run/mpi/droop_writing.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/input_error.h"
#include "run/mpi/slab_exchange.h"

namespace {

// Tag of the relay messages; gatherDroopMap sends its rows under its own tag.
constexpr int droopTextTag = 14;

// MPI_Error_string reports the text's length, so the string is built from exactly that many
// characters.
std::string mpiErrorText(int code) {
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  MPI_Error_string(code, text, &length);
  return std::string(text, static_cast<std::size_t>(length));
}

// The rows' text through `take`, nothing on a rank without rows.
template <typename Take>
void formatRows(const std::vector<Extremes>& rows, int i0, int i1, int ny, double timeScale, int digits, Take take) {
  // With i1 <= i0 the rank produces no text, so it counts 0 bytes and writes nothing.
  if (i1 > i0) formatDroopMapRows(rows.data(), i0, i1, ny, timeScale, digits, take);
}

// One rank's writes into the shared temporary file, closed however they end.
struct RankFile {
  MPI_File file = MPI_FILE_NULL;
  // Used only to word errors; it refers to writeAtOffsets' broadcast name, which outlives the
  // file.
  const std::string& destination;
  ~RankFile() {
    if (file != MPI_FILE_NULL) MPI_File_close(&file);
  }
  // Either an MPI error or fewer characters written than asked becomes an InputError naming the
  // destination.
  void write(const char* data, std::size_t count, MPI_Offset at) {
    MPI_Status status;
    const int code = MPI_File_write_at(file, at, data, static_cast<int>(count), MPI_CHAR, &status);
    int written = 0;
    if (code == MPI_SUCCESS) MPI_Get_count(&status, MPI_CHAR, &written);
    if (code != MPI_SUCCESS || written != static_cast<int>(count))
      throw InputError(destination + ": write failed: " +
                       (code != MPI_SUCCESS ? mpiErrorText(code) : std::string("short write")));
  }
};

// Each rank writes its rows at its offset.
Outcome writeAtOffsets(AtomicFile& out, const std::vector<Extremes>& rows, int i0, int i1, int ny, double timeScale,
                       int digits, const World& world) {
  // Only rank 0 knows both names; every rank needs the path to open and the destination to word
  // its errors.
  const bool root = world.rank == 0;
  std::string destination = root ? out.destination : std::string();
  std::string path = root ? out.temporary : std::string();
  broadcastText(destination, 0, world.comm);
  broadcastText(path, 0, world.comm);

  // First pass: the text is formatted only to count its bytes, nothing is written.
  long long mine = 0;
  Outcome outcome = attempt([&] {
    formatRows(rows, i0, i1, ny, timeScale, digits,
               [&mine](const std::string& text) { mine += static_cast<long long>(text.size()); });
  });
  // A formatting failure anywhere stops every rank before the scan and reduce below.
  outcome = agree(outcome, world);
  if (outcome.status != 0) return outcome;
  long long before = 0;  // the bytes of the rows of every rank before this one
  // For ranks with 100, 50 and 70 bytes, before becomes 0, 100 and 150.
  MPI_Exscan(&mine, &before, 1, MPI_LONG_LONG, MPI_SUM, world.comm);
  if (root) before = 0;  // MPI_Exscan leaves rank 0's undefined
  long long total = 0;
  MPI_Reduce(&mine, &total, 1, MPI_LONG_LONG, MPI_SUM, 0, world.comm);

  // The heading is a character array; its terminating zero is not written.
  const std::size_t headingBytes = sizeof droopMapHeading - 1;
  outcome = attempt([&] {
    RankFile file{MPI_FILE_NULL, destination};
    // Each rank opens the file alone: a failure on one rank cannot leave the
    // others inside a collective call.
    const int code =
        MPI_File_open(MPI_COMM_SELF, path.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL, &file.file);
    if (code != MPI_SUCCESS) {
      // A failed open leaves no file to close, so the destructor must not try.
      file.file = MPI_FILE_NULL;
      throw InputError(destination + ": cannot open the output's temporary file on rank " +
                       std::to_string(world.rank) + ": " + mpiErrorText(code));
    }
    if (root) file.write(droopMapHeading, headingBytes, 0);
    // With a 30-byte heading, the rank whose before is 100 writes from byte 130.
    MPI_Offset at = static_cast<MPI_Offset>(headingBytes) + before;
    // Second pass: the text must match the counted one byte for byte, as every later rank's offset
    // rests on these counts.
    formatRows(rows, i0, i1, ny, timeScale, digits, [&](const std::string& text) {
      file.write(text.data(), text.size(), at);
      at += static_cast<MPI_Offset>(text.size());
    });
    // Closing here reports a close error, which the destructor would drop; MPI_File_close resets
    // the handle to MPI_FILE_NULL, so the destructor then does nothing.
    const int closed = MPI_File_close(&file.file);
    if (closed != MPI_SUCCESS) throw InputError(destination + ": write failed: " + mpiErrorText(closed));
  });
  // Heading plus every rank's rows, the sum rank 0 received from MPI_Reduce.
  if (root) out.bytesWritten = static_cast<double>(headingBytes) + static_cast<double>(total);
  return agree(outcome, world);
}

// A destination written in place: the ranks' text to rank 0 in row order.
Outcome relayToRankZero(AtomicFile& out, const std::vector<Extremes>& rows, int i0, int i1, int ny,
                        double timeScale, int digits, const World& world) {
  Outcome outcome;
  // Rank 0 writes its own rows first, then takes ranks 1, 2, … in turn, which is row order.
  if (world.rank == 0) {
    outcome = attempt([&] {
      writeAtomicFile(out, droopMapHeading);
      formatRows(rows, i0, i1, ny, timeScale, digits, [&out](const std::string& text) { writeAtomicFile(out, text); });
    });
    // Every rank's text is taken, written or not, so that no sender waits.
    std::string text;
    for (int p = 1; p < world.size; ++p)
      for (;;) {
        MPI_Status status;
        // Probing sizes the buffer to each message; a zero-length message ends that rank's text.
        MPI_Probe(p, droopTextTag, world.comm, &status);
        int count = 0;
        MPI_Get_count(&status, MPI_CHAR, &count);
        text.resize(static_cast<std::size_t>(count));
        MPI_Recv(text.data(), count, MPI_CHAR, p, droopTextTag, world.comm, MPI_STATUS_IGNORE);
        if (count == 0) break;  // the rank's end
        // After a failed write the rest is still received but no longer written, and the first
        // failure is kept.
        if (outcome.status == 0) outcome = attempt([&] { writeAtomicFile(out, text); });
      }
  } else {
    outcome = attempt([&] {
      formatRows(rows, i0, i1, ny, timeScale, digits, [&world](const std::string& text) {
        MPI_Send(text.data(), static_cast<int>(text.size()), MPI_CHAR, 0, droopTextTag, world.comm);
      });
    });
    // Sent even when formatting threw, so rank 0's loop for this rank always ends.
    MPI_Send(nullptr, 0, MPI_CHAR, 0, droopTextTag, world.comm);
  }
  return agree(outcome, world);
}

}  // namespace

Outcome writeDroopMapByRanks(AtomicFile& out, const std::vector<Extremes>& rows, int i0, int i1, int ny,
                             double timeScale, int digits, const World& world) {
  // Only rank 0 holds `out`; an empty temporary name means the destination is written in place.
  int inPlace = world.rank == 0 && out.temporary.empty() ? 1 : 0;
  // Every rank must take the same branch, as both are collective.
  MPI_Bcast(&inPlace, 1, MPI_INT, 0, world.comm);
  return inPlace != 0 ? relayToRankZero(out, rows, i0, i1, ny, timeScale, digits, world)
                      : writeAtOffsets(out, rows, i0, i1, ny, timeScale, digits, world);
}

DroopNode worstDroopOverRanks(const std::vector<Extremes>& rows, int i0, int ny, const World& world) {
  struct Candidate {
    int held = 0;
    DroopNode node;
  };
  Candidate mine;
  if (!rows.empty()) {
    mine.held = 1;
    // Offsetting by i0 * ny gives the node its index in the whole map.
    mine.node = worstDroopOf(rows.data(), rows.size(), static_cast<std::size_t>(i0) * ny);
  }
  // Only rank 0 gathers; elsewhere `all` stays empty and a default DroopNode is returned.
  std::vector<Candidate> all(world.rank == 0 ? static_cast<std::size_t>(world.size) : 0);
  MPI_Gather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, 0, world.comm);
  // The ranks' rows follow one another in node order.
  Candidate worst;
  for (const Candidate& c : all)
    if (c.held != 0 && (worst.held == 0 || worseDroop(c.node.extremes, worst.node.extremes))) worst = c;
  return worst.node;
}

void gatherDroopMap(std::vector<Extremes>& whole, const std::vector<Extremes>& rows, int i0, int i1, int nx, int ny,
                    const World& world) {
  constexpr int rowsTag = 17;
  const int mine[2] = {i0, i1};
  std::vector<int> ranges(world.rank == 0 ? 2 * static_cast<std::size_t>(world.size) : 0);
  // Rank 0 learns where each rank's rows go and how many bytes to receive from it.
  MPI_Gather(mine, 2, MPI_INT, ranges.data(), 2, MPI_INT, 0, world.comm);
  if (world.rank != 0) {
    // A rank without rows sends nothing, and rank 0 skips it by the same test.
    if (i1 > i0)
      sendBytes(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(Extremes), 0, rowsTag, world.comm);
    return;
  }
  try {
    whole.assign(static_cast<std::size_t>(nx) * ny, Extremes{});
  } catch (const std::bad_alloc&) {
    std::fputs("meshvolt: error: out of memory\n", stderr);
    // Ends the whole job, since the other ranks may already be blocked sending their rows.
    MPI_Abort(world.comm, 1);
  }
  const std::size_t rowNodes = static_cast<std::size_t>(ny);
  // Rank 0's own rows start at node i0 * ny.
  std::copy(rows.begin(), rows.end(), whole.begin() + static_cast<std::ptrdiff_t>(i0 * rowNodes));
  for (int p = 1; p < world.size; ++p) {
    const int first = ranges[2 * static_cast<std::size_t>(p)];
    const int last = ranges[2 * static_cast<std::size_t>(p) + 1];
    if (last > first)
      receiveBytes(reinterpret_cast<char*>(whole.data() + first * rowNodes),
                   static_cast<std::size_t>(last - first) * rowNodes * sizeof(Extremes), p, rowsTag, world.comm);
  }
}
