// The switching of the own rows, drawn on a helper thread ahead of its use.
//
// A process that holds some rows of the mesh still replays the draws of the
// whole mesh's switching every half period (drawOwnSwitches), a pass over a
// bitset of every node whose cost grows with the mesh, not with the own rows.
// A helper thread draws the next half periods while the caller steps the
// current one: it fills two slots in turn, each with one half period's own
// switches, and waits while both are full. The caller takes half period h
// from its slot (waiting only if the helper is behind), applies it to the
// own records and frees the slot. The draws are the one sequential stream in
// its one order, so the records are those of drawSwitchingOfRows, bit for
// bit, whatever the threads.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/array2d.h"
#include "common/random.h"
#include "model/load_current.h"
#include "sources/switching.h"

struct SwitchingAhead {
  std::thread helper;
  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::vector<OwnSwitch>, 2> slots;  // half period h in slot h % 2
  std::array<int, 2> holding{-1, -1};           // the half period a slot holds, -1 when free
  bool stopping = false;
  std::exception_ptr failure;  // what stopped the helper early (out of memory)

  SwitchingAhead() = default;
  SwitchingAhead(const SwitchingAhead&) = delete;
  SwitchingAhead& operator=(const SwitchingAhead&) = delete;
  ~SwitchingAhead();  // stops and joins the helper
};

// Starts the helper on half periods 0 .. halfPeriods-1 of the own nodes
// [ownFirst, ownFirst + ownCount), from `generator`'s state (the helper
// draws on a copy).
void startSwitchingAhead(SwitchingAhead& ahead, const RandomGenerator& generator, int halfPeriods,
                         long long ownFirst, long long ownCount, int nx, int ny, double dt);

// Waits for half period `halfPeriod` (taken in order from 0) and applies it
// to the own records and delays, as drawSwitchingOfRows would have; rethrows
// the helper's failure.
void takeSwitchingAhead(SwitchingAhead& ahead, int halfPeriod, Array2D<SwitchRecord>& ownRecord,
                        Array2D<std::int32_t>& ownDelay);

// Stops the helper wherever it is and joins it (a run that ends early).
void stopSwitchingAhead(SwitchingAhead& ahead);
