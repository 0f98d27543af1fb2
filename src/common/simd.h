// The instruction-set attributes of the kernels, in one place.
//
// MESHVOLT_STEP_CLONES: the trapezoidal step's passes (the cycle's two, the
// conjugate gradients' direction pass and warm start, the right-hand side
// and the current update) are also built for AVX2 and picked at load time
// when the processor has it: eight floats (four doubles) per vector instead
// of four (two). The arithmetic is the same IEEE operations lane by lane (no
// FMA: contraction stays off), so the results do not depend on which version
// runs. flatten inlines the row routines they call into each version.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MESHVOLT_STEP_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define MESHVOLT_STEP_CLONES
#endif
