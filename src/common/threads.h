// When a kernel shares its work among threads.
#pragma once

// Meshes (and slabs, and batches of lines) with fewer nodes than this run on
// one thread: a step's data then sits in the caches, and handing part of it
// to another core every pass costs more than it gains. Both integrators and
// the distributed run use it.
inline constexpr long long parallelMeshNodes = 40000;
