// The one pseudo-random generator of a run.
//
// A linear congruential generator with multiplier 214013 and increment 2531011
// modulo 2^32, returning bits 16..30 of the state: integers 0..32767. Every
// random choice of the model (segment lengths, probe picks, initial switching
// signs, pulse amplitudes and widths, switching counts, picks and delays) is a
// draw from this one sequence, in a fixed order, so a run is reproduced
// exactly by its seed.
#pragma once

#include <cstdint>

struct RandomGenerator {
  std::uint32_t state = 1;  // the state before any seeding
};

inline constexpr int randomMax = 32767;

// Sets the generator state to `seed`.
void seedRandom(RandomGenerator& generator, std::uint32_t seed);

// Advances the state and returns the next value in 0..32767.
int randomInt(RandomGenerator& generator);

// Draws a node number in 0..nodeCount-1.
// Up to 32768 nodes this is one draw, r mod nodeCount, as the model has
// always done. A single 15-bit draw cannot reach node numbers from 32768 up,
// so larger meshes combine two consecutive draws: (r1 * 32768 + r2) mod N.
int drawNodeNumber(RandomGenerator& generator, int nodeCount);

// Moves the state by `draws` draws without making them: forward when
// positive, back when negative, in O(log |draws|) (the generator's step is an
// affine map modulo 2^32, and so is any number of steps, or their inverse).
// jumpRandom(g, n) then leaves g as n calls of randomInt would.
void jumpRandom(RandomGenerator& generator, long long draws);
