// Fixed settings and physical constants of the model.
#pragma once

#ifndef MESHVOLT_REUSE_GRID_FILE
#define MESHVOLT_REUSE_GRID_FILE 1
#endif
#ifndef MESHVOLT_SUPPLY_MODE
#define MESHVOLT_SUPPLY_MODE 3
#endif

inline constexpr double timeUnit = 1e-12;    // one picosecond: output time axis, pulse widths, delays
inline constexpr double clockPeriod = 1e-9;  // loads switch on every half period of this clock

// Build-time defaults; a run may override both (RunSettings).
// reuseGridFile: nonzero reads the grid file as it is; 0 first generates it
// from the parameter file. supplyMode: 3 starts the mesh charged to vdd with a
// flat supply; any other value starts it at 0 V under a 50 ps supply ramp.
inline constexpr int reuseGridFile = MESHVOLT_REUSE_GRID_FILE;
inline constexpr int supplyMode = MESHVOLT_SUPPLY_MODE;
inline constexpr int flatSupplyMode = 3;

inline constexpr double vdd = 1.0;                 // supply voltage, volts
inline constexpr double rampTime = 50.0 * timeUnit;  // supply ramp duration, seconds
