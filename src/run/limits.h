// Limits checked before any large allocation: the memory a run needs against
// what the machine can give it, and the length of the file against the body
// its header announces.
#pragma once

#include <string>

#include "common/token_reader.h"
#include "grid/grid_file.h"
#include "model/design.h"
#include "model/schedule.h"
#include "model/state.h"

// Memory the machine can give this run, in bytes: MemAvailable (else the
// physical memory), and no more than an address-space limit (ulimit -v) allows.
double availableMemoryBytes();

// Refuses (InputError naming `fileName` and `block`) a run whose state would
// need more than `budgetBytes`; returns the estimate.
double checkMemory(const std::string& fileName, const char* block, int nx, int ny, int probeCount,
                   const Schedule& schedule, double dt, double budgetBytes, StateKind kind = {});

// Refuses (InputError naming the loads file) file loads whose storage
// would not fit beside a state of `stateBytes` in `budgetBytes`; returns the
// storage's estimate. Counted before it is built: rectangles that overlap in
// many different ways make many covers (sources/file_loads.h).
double checkLoadsMemory(const std::string& fileName, const LoadSet& loads, int nx, int ny, double stateBytes,
                        double budgetBytes);

// Bytes free for an unprivileged user on the file system that will hold
// `path` (statvfs of its directory); infinity when that cannot be told.
double availableDiskBytes(const std::string& path);

// Refuses (InputError naming `fileName`) an output estimated at `bytes`
// when the file system it goes to has less free; `what` names the output.
void checkDiskSpace(const std::string& fileName, const char* what, double bytes);

// Before a large allocation, makes sure the file can hold the body its header
// announces: a header of 25 bytes naming a billion probes would otherwise
// have the run fill gigabytes before it finds the file ends.
void checkBodyFits(const TokenReader& reader, const GridHeader& header, const Schedule& schedule);
