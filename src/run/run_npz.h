// --npz: a run's outputs as NumPy arrays, with its options as JSON text.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "report/droop_map.h"
#include "run/command_line.h"
#include "run/mesh_reading.h"

// The run's options as a JSON object (ASCII), with the seed the loads drew
// from and the mesh's size; `extra` members are added as they are.
std::string runSettingsJson(const RunOptions& options, const LoadedMesh& mesh, const nlohmann::json& extra = {});

// One run's arrays: time, probes, vmin, vmax, tmin, tmax, v and settings.
void writeSingleRunNpz(AtomicFile& out, const RunOptions& options, const LoadedMesh& mesh, const DroopMap& droop);
