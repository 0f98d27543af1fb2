/*
 * Runs drawOwnSwitches on a helper thread that fills two alternating slots, and lets the caller
 * take each half period in turn. The shared state sits under `mutex`, and `changed` wakes
 * whichever side waits: `holding` marks which half period a full slot holds, `stopping` asks the
 * helper to quit, and `failure` carries its exception to the caller. The order is
 * startSwitchingAhead first, then takeSwitchingAhead for 0, 1, 2, ..., and stopSwitchingAhead or
 * the destructor last.
 */
#include "sources/switching_ahead.h"

namespace {

void drawAhead(SwitchingAhead& ahead, RandomGenerator generator, int halfPeriods, long long ownFirst,
               long long ownCount, int nx, int ny, double dt) {
  try {
    // Kept across half periods so its storage is reused; drawOwnSwitches reassigns it on each
    // call.
    std::vector<std::uint64_t> picked;
    for (int h = 0; h < halfPeriods; ++h) {
      // With two slots the helper runs at most two half periods ahead: it cannot draw 4 into slot
      // 0 until take(2) has freed that slot.
      const int slot = h % 2;
      {
        std::unique_lock<std::mutex> lock(ahead.mutex);
        ahead.changed.wait(lock, [&] { return ahead.stopping || ahead.holding[slot] < 0; });
        // Returning here leaves the remaining half periods undrawn.
        if (ahead.stopping) return;
      }
      // The slot is free: the caller does not touch it until it is marked full.
      drawOwnSwitches(picked, ahead.slots[slot], ownFirst, ownCount, nx, ny, dt, generator);
      {
        std::lock_guard<std::mutex> lock(ahead.mutex);
        ahead.holding[slot] = h;
      }
      ahead.changed.notify_all();
    }
  } catch (...) {
    {
      // Stored so that takeSwitchingAhead rethrows it; without the notify below, a caller already
      // waiting would never wake.
      std::lock_guard<std::mutex> lock(ahead.mutex);
      ahead.failure = std::current_exception();
    }
    ahead.changed.notify_all();
  }
}

}  // namespace

SwitchingAhead::~SwitchingAhead() { stopSwitchingAhead(*this); }

void startSwitchingAhead(SwitchingAhead& ahead, const RandomGenerator& generator, int halfPeriods,
                         long long ownFirst, long long ownCount, int nx, int ny, double dt) {
  // A previous helper must be joined before `helper` is reassigned, and before the fields below
  // are reset under it.
  stopSwitchingAhead(ahead);
  ahead.stopping = false;
  ahead.failure = nullptr;
  // Clears any slot left full by an earlier run, so a stale half period cannot match.
  ahead.holding = {-1, -1};
  ahead.helper = std::thread(drawAhead, std::ref(ahead), generator, halfPeriods, ownFirst, ownCount, nx, ny, dt);
}

void takeSwitchingAhead(SwitchingAhead& ahead, int halfPeriod, Array2D<SwitchRecord>& ownRecord,
                        Array2D<std::int32_t>& ownDelay) {
  const int slot = halfPeriod % 2;
  {
    std::unique_lock<std::mutex> lock(ahead.mutex);
    ahead.changed.wait(lock, [&] { return ahead.failure != nullptr || ahead.holding[slot] == halfPeriod; });
    // A set failure is only rethrown when the slot lacks this half period; one already drawn is
    // still applied.
    if (ahead.holding[slot] != halfPeriod) std::rethrow_exception(ahead.failure);
  }
  // The helper leaves a full slot alone until it is freed.
  applyOwnSwitches(ahead.slots[slot], ownRecord, ownDelay);
  {
    std::lock_guard<std::mutex> lock(ahead.mutex);
    // Freeing the slot lets the helper draw halfPeriod + 2 into it.
    ahead.holding[slot] = -1;
  }
  ahead.changed.notify_all();
}

void stopSwitchingAhead(SwitchingAhead& ahead) {
  // Not joinable means never started or already stopped, so the destructor after an explicit stop
  // does nothing.
  if (!ahead.helper.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(ahead.mutex);
    ahead.stopping = true;
  }
  ahead.changed.notify_all();
  // If the helper is in the middle of a draw, the join waits for that draw; the helper then exits
  // at its next wait.
  ahead.helper.join();
}
