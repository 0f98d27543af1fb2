// The run schedule: how many steps, half periods and supply samples a run has.
#pragma once

struct Schedule {
  double halfPeriod = 0;     // half clock period, seconds; loads are redrawn once per half period
  int stepsPerPeriod = 0;    // 2 * trunc(halfPeriod / dt): half-steps per half period, always even
  int halfPeriodCount = 0;   // floor(tEnd / halfPeriod)
  int totalSteps = 0;        // halfPeriodCount * stepsPerPeriod / 2: time steps, and output rows
  double timeScale = 0;      // dt / timeUnit: one time step in picoseconds
  int rampSteps = 0;         // trunc((rampTime + rampTime) / dt) + 1: supply samples, half a step apart
  int jInnerCount = 0;       // 3 * (nx - 2): coefficient arrays of the inner j-lines
  int iInnerCount = 0;       // 3 * (ny - 2): coefficient arrays of the inner i-lines
};

// Derives the schedule with the exact truncations of the model: plain double
// quotients, truncated toward zero (floor only for halfPeriodCount), so a
// quotient just below a whole number gives the whole number below it.
// Expects nx, ny >= 2 and dt > 0, tEnd >= 0 finite (checked by the caller);
// throws InputError naming `fileName` when a count does not fit a 32-bit int.
// A dt that came from an option instead of the header (`dtOption`, such as
// "--dt") is what makes the dt-bound counts too large: their message names
// the option, not the grid file's header.
Schedule deriveSchedule(int nx, int ny, double dt, double tEnd, const char* fileName,
                        const char* dtOption = nullptr);
