// The instruction-set attributes of the kernels, in one place.
//
// A kernel built with MESHVOLT_VECTOR_CLONES or MESHVOLT_STEP_CLONES is also
// built for AVX2 and picked at load time when the processor has it: wider
// vectors (eight floats or four doubles instead of four or two), mainly for
// the divisions and the sweeps. The arithmetic is the same IEEE operations
// lane by lane (no FMA: contraction stays off, CMakeLists.txt), so the
// results do not depend on which version runs. MESHVOLT_STEP_CLONES also
// flattens: the row routines a pass calls are inlined into each version.
//
// MESHVOLT_HAVE_AVX2_INTRINSICS: <immintrin.h> and functions built with
// MESHVOLT_AVX2_TARGET can be written (an explicit AVX2 form beside the
// scalar one, picked at run time by __builtin_cpu_supports).
//
// MESHVOLT_INLINE: always inlined, so that each clone of a caller gets its
// own vectorised copy of a row piece.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define MESHVOLT_HAVE_AVX2_INTRINSICS 1
#define MESHVOLT_AVX2_TARGET __attribute__((target("avx2")))
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MESHVOLT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define MESHVOLT_STEP_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define MESHVOLT_VECTOR_CLONES
#define MESHVOLT_STEP_CLONES
#endif

#define MESHVOLT_INLINE inline __attribute__((always_inline))
