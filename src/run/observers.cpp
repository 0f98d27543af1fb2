/*
 * Runs the per-step work beside the physics. startObservers reads the options and the schedule to
 * decide which observers run, and records the start time. observeStep hands each sample to the
 * droop map, the switching record and the progress display. stopObservers erases a status line
 * left on a terminal. Progress is shown one of two ways: a line rewritten in place on a terminal,
 * at most every 100 ms, or plain lines in a log, one per tenth of the run.
 */
#include "run/observers.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

void showProgressLine(Progress& progress, int sampleIndex) {
  // Which tenth of the run is done, e.g. sample 250 of 1000 gives 10*250/1000 = 2; the 10LL keeps
  // the product from overflowing an int, and max keeps a zero-step run from dividing by zero.
  const int tenth = static_cast<int>(10LL * sampleIndex / std::max(progress.totalSteps, 1));
  // If a step jumps past several tenths, only one line is written, for the latest tenth.
  if (tenth <= progress.linesWritten) return;
  progress.linesWritten = tenth;
  const double elapsed = std::chrono::duration<double>(Clock::now() - progress.start).count();
  const double rate = elapsed > 0 ? sampleIndex / elapsed : 0;
  // Before any time has passed the rate is 0, and the time left is reported as 0 rather than
  // divided by zero.
  const double left = rate > 0 ? (progress.totalSteps - sampleIndex) / rate : 0;
  std::fprintf(progress.err, "meshvolt: %d %% of %d time steps, %.0f steps/s, %.0f s left\n", 10 * tenth,
               progress.totalSteps, rate, left);
  std::fflush(progress.err);
}

void showProgress(Progress& progress, int sampleIndex) {
  if (!progress.terminal) {
    showProgressLine(progress, sampleIndex);
    return;
  }
  const auto now = Clock::now();
  // The first call always prints, because shown is still false.
  if (progress.shown && now - progress.lastShown < std::chrono::milliseconds(100)) return;
  progress.lastShown = now;
  progress.shown = true;
  const double elapsed = std::chrono::duration<double>(now - progress.start).count();
  const double rate = elapsed > 0 ? sampleIndex / elapsed : 0;
  const double left = rate > 0 ? (progress.totalSteps - sampleIndex) / rate : 0;
  // The carriage return and erase-line code overwrite the previous status text in place.
  std::fprintf(progress.err, "\r\033[Kmeshvolt: %5.1f%%  %.0f steps/s  %.0f s left",
               100.0 * sampleIndex / std::max(progress.totalSteps, 1), rate, left);
  std::fflush(progress.err);
}

}  // namespace

StepObservers startObservers(const RunOptions& options, std::FILE* err, bool errIsTerminal,
                             const SimulationState& state, const Schedule& schedule) {
  StepObservers o;
  o.totalSteps = schedule.totalSteps;
  o.stepsPerHalfPeriod = schedule.stepsPerPeriod / 2;
  // The droop map needs steps to fill its samples; when it runs, the initial state becomes its
  // sample 0.
  o.trackingDroop = (!options.droopMapFile.empty() || !options.npzFile.empty()) && schedule.totalSteps > 0;
  if (o.trackingDroop) {
    startDroopMap(o.droop, state.nx, state.ny);
    trackDroop(o.droop, state, 0);
  }
  o.recordingSwitching = !options.spiceFile.empty();
  // Either --progress or a terminal turns progress on, but --quiet or an empty schedule turns it
  // off.
  o.progress.enabled = !options.quiet && (options.progress || errIsTerminal) && schedule.totalSteps > 0;
  o.progress.err = err;
  o.progress.terminal = errIsTerminal;
  o.progress.totalSteps = schedule.totalSteps;
  o.progress.start = Clock::now();
  return o;
}

void observeStep(StepObservers& o, const SimulationState& state, int sampleIndex) {
  // The table has no row totalSteps, so the droop map must not name a time there.
  if (o.trackingDroop && sampleIndex < o.totalSteps) trackDroop(o.droop, state, sampleIndex);
  // The first step of a half period: the switching just drawn holds for all of it.
  if (o.recordingSwitching && (sampleIndex - 1) % o.stepsPerHalfPeriod == 0)
    recordSwitching(o.switching, state, (sampleIndex - 1) / o.stepsPerHalfPeriod);
  if (o.progress.enabled) showProgress(o.progress, sampleIndex);
}

void stopObservers(StepObservers& o) {
  // Only a terminal line needs erasing; plain log lines stay free of escape codes.
  if (o.progress.shown && o.progress.terminal) std::fputs("\r\033[K", o.progress.err);
}
