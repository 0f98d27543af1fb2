#include "run/mpi/rank_reading.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <utility>

#include "common/token_reader.h"
#include "solver/adi/half_step_slab.h"

namespace {

using Interval = std::pair<long long, long long>;  // body tokens [first, second)

// The body tokens a slab of rows [i0, i1) holds, ascending: per column its
// x-branches lo .. min(i1, nx-1)-1, then its rows' y-branches, then per
// column the capacitances of rows lo .. hi-1 (its own and the halo rows).
std::vector<Interval> tokensOfRows(const GridBodyLayout& layout, int i0, int i1) {
  std::vector<Interval> intervals;
  const int nx = layout.nx;
  const int ny = layout.ny;
  if (i0 >= i1) return intervals;
  const int lo = std::max(i0 - 1, 0);
  const int hi = std::min(i1 + 1, nx);
  const int xEnd = std::min(i1, nx - 1);
  if (xEnd > lo)
    for (int j = 0; j < ny; ++j) {
      const long long column = layout.xBranches + 2LL * j * (nx - 1);
      intervals.emplace_back(column + 2LL * lo, column + 2LL * xEnd);
    }
  intervals.emplace_back(layout.yBranches + 2LL * i0 * (ny - 1), layout.yBranches + 2LL * i1 * (ny - 1));
  for (int j = 0; j < ny; ++j) {
    const long long column = layout.capacitances + static_cast<long long>(j) * nx;
    intervals.emplace_back(column + lo, column + hi);
  }
  return intervals;
}

// Tokens of the intervals within [from, to).
std::size_t countIn(const std::vector<Interval>& intervals, long long from, long long to) {
  long long n = 0;
  for (const Interval& interval : intervals)
    n += std::max(0LL, std::min(interval.second, to) - std::max(interval.first, from));
  return static_cast<std::size_t>(n);
}

// Calls take(token) for every token of the intervals within [from, to), in order.
template <typename Take>
void forTokensIn(const std::vector<Interval>& intervals, long long from, long long to, Take take) {
  for (const Interval& interval : intervals) {
    const long long a = std::max(interval.first, from);
    const long long b = std::min(interval.second, to);
    for (long long g = a; g < b; ++g) take(g);
  }
}

void place(SlabElements& e, const BodyToken& t, double value) {
  switch (t.kind) {
    case BodyToken::xBranch:
      (t.second ? e.lX : e.rX)(t.i, t.j) = value;
      break;
    case BodyToken::yBranch:
      (t.second ? e.lY : e.rY)(t.i, t.j) = value;
      break;
    case BodyToken::capacitance:
      e.cNode(t.i, t.j) = value;
      break;
    case BodyToken::probe:
      break;
  }
}

// The last token a rank read, for the check of a branch whose R and L two ranks read.
struct LastToken {
  double value = 0;
  long long line = 0;
  long long held = 0;  // 1 when the rank read any token
};

// Moves every rank's values to every other at once, in pieces whose counts fit an int.
void exchangeValues(const std::vector<std::vector<double>>& out, std::vector<std::vector<double>>& in, MPI_Comm comm) {
  constexpr std::size_t piece = std::size_t{1} << 30;
  std::vector<MPI_Request> requests;
  for (std::size_t q = 0; q < in.size(); ++q)
    for (std::size_t at = 0; at < in[q].size(); at += piece)
      MPI_Irecv(in[q].data() + at, static_cast<int>(std::min(piece, in[q].size() - at)), MPI_DOUBLE,
                static_cast<int>(q), 21, comm, &requests.emplace_back());
  for (std::size_t q = 0; q < out.size(); ++q)
    for (std::size_t at = 0; at < out[q].size(); at += piece)
      MPI_Isend(out[q].data() + at, static_cast<int>(std::min(piece, out[q].size() - at)), MPI_DOUBLE,
                static_cast<int>(q), 21, comm, &requests.emplace_back());
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

}  // namespace

Outcome readBodyByRanks(const World& world, const std::string& gridFile, const BodyPlan& plan, int active,
                        SlabElements& elements, std::vector<std::int32_t>& probeI, std::vector<std::int32_t>& probeJ) {
  const int ranks = world.size;
  const int rank = world.rank;
  const GridHeader& header = plan.header;
  const GridBodyLayout layout = gridBodyLayout(header);

  // Equal byte ranges of the body, counted.
  const long long bodyBytes = std::max(0LL, plan.fileSize - plan.bodyStart);
  auto rangeStart = [&](int q) {
    return plan.bodyStart + bodyBytes / ranks * q + bodyBytes % ranks * q / ranks;
  };
  TokenRangeCount mine;
  Outcome outcome =
      attempt([&] { mine = countTokenRange(gridFile, gridFile, rangeStart(rank), rangeStart(rank + 1), rank == 0); });
  outcome = agree(outcome, world);
  if (outcome.status != 0) return outcome;
  std::vector<TokenRangeCount> counts(static_cast<std::size_t>(ranks));
  MPI_Allgather(&mine, sizeof mine, MPI_BYTE, counts.data(), sizeof mine, MPI_BYTE, world.comm);
  const std::vector<TokenRangeStart> starts = tokenRangeStarts(counts, plan.line, plan.tokensOnLine);

  // The tokens each rank reads: its own up to the last the body needs; the
  // last rank reads on to the end of the file, where a short body ends.
  auto readCount = [&](int q) {
    const long long first = starts[static_cast<std::size_t>(q)].firstToken;
    const long long wanted = layout.end - first;
    return std::max(0LL, q == ranks - 1 ? wanted : std::min(counts[static_cast<std::size_t>(q)].tokens, wanted));
  };
  const long long first = starts[static_cast<std::size_t>(rank)].firstToken;
  const long long count = readCount(rank);

  // The first token alone: a message about it is final; any later one waits
  // until the branch whose R the rank before read is checked.
  std::vector<double> values;
  Outcome firstToken;
  Outcome rest;
  long firstLine = 0;
  LastToken last;
  if (count > 0) {
    TokenReader reader;
    firstToken = attempt([&] {
      const TokenRangeStart& start = starts[static_cast<std::size_t>(rank)];
      openTokenReaderAt(reader, gridFile, gridFile, counts[static_cast<std::size_t>(rank)].readFrom, start.line,
                        static_cast<int>(start.tokensOnLine));
      readGridBodyStretch(reader, header, first, 1, BodyTokenBefore{}, values);
    });
    if (firstToken.status == 0) {
      firstLine = reader.tokenLine;
      rest = attempt([&] {
        readGridBodyStretch(reader, header, first + 1, count - 1, BodyTokenBefore{true, values[0], firstLine}, values);
      });
    }
    last.value = values.empty() ? 0.0 : values.back();
    last.line = reader.tokenLine;
    last.held = 1;
    closeTokenReader(reader);
  }
  std::vector<LastToken> lasts(static_cast<std::size_t>(ranks));
  MPI_Allgather(&last, sizeof last, MPI_BYTE, lasts.data(), sizeof last, MPI_BYTE, world.comm);
  Outcome across;
  if (count > 0 && firstToken.status == 0)
    for (int q = rank - 1; q >= 0; --q)
      if (lasts[static_cast<std::size_t>(q)].held != 0) {
        const LastToken& before = lasts[static_cast<std::size_t>(q)];
        across = attempt([&] {
          checkBranchAcrossStretches(gridFile, header, first, before.value, static_cast<long>(before.line), values[0],
                                     firstLine);
        });
        break;
      }
  outcome = agree(firstToken.status != 0 ? firstToken : across.status != 0 ? across : rest, world);
  if (outcome.status != 0) return outcome;

  // The probe list, to every rank: each value read by one rank only, the
  // others adding 0 (exact).
  std::vector<double> probes(static_cast<std::size_t>(layout.xBranches), 0.0);
  for (long long g = first; g < std::min(first + count, layout.xBranches); ++g)
    probes[static_cast<std::size_t>(g)] = values[static_cast<std::size_t>(g - first)];
  if (!probes.empty())
    MPI_Allreduce(MPI_IN_PLACE, probes.data(), static_cast<int>(probes.size()), MPI_DOUBLE, MPI_SUM, world.comm);
  for (std::size_t k = 0; k < probeI.size(); ++k) {
    probeI[k] = static_cast<std::int32_t>(probes[2 * k]);
    probeJ[k] = static_cast<std::int32_t>(probes[2 * k + 1]);
  }

  // Every value to the slabs that hold it.
  auto rowsOf = [&](int q) {
    return q < active ? tokensOfRows(layout, slabFirstRow(header.nx, active, q), slabFirstRow(header.nx, active, q + 1))
                      : std::vector<Interval>{};
  };
  std::vector<std::vector<double>> out(static_cast<std::size_t>(ranks));
  for (int q = 0; q < ranks; ++q) {
    std::vector<double>& to = out[static_cast<std::size_t>(q)];
    const std::vector<Interval> theirs = rowsOf(q);
    to.reserve(countIn(theirs, first, first + count));
    forTokensIn(theirs, first, first + count,
                [&](long long g) { to.push_back(values[static_cast<std::size_t>(g - first)]); });
  }
  values = std::vector<double>{};
  const std::vector<Interval> own = rowsOf(rank);
  std::vector<std::vector<double>> in(static_cast<std::size_t>(ranks));
  for (int q = 0; q < ranks; ++q) {
    const long long from = starts[static_cast<std::size_t>(q)].firstToken;
    in[static_cast<std::size_t>(q)].resize(countIn(own, from, from + readCount(q)));
  }
  exchangeValues(out, in, world.comm);
  out.clear();
  for (int q = 0; q < ranks; ++q) {
    const long long from = starts[static_cast<std::size_t>(q)].firstToken;
    const double* next = in[static_cast<std::size_t>(q)].data();
    forTokensIn(own, from, from + readCount(q), [&](long long g) { place(elements, bodyToken(layout, g), *next++); });
    in[static_cast<std::size_t>(q)] = std::vector<double>{};
  }
  return {};
}
