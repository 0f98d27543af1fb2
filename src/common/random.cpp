#include "common/random.h"

void seedRandom(RandomGenerator& generator, std::uint32_t seed) { generator.state = seed; }

int randomInt(RandomGenerator& generator) {
  generator.state = generator.state * 214013u + 2531011u;  // wraps modulo 2^32
  return static_cast<int>((generator.state >> 16) & 0x7fffu);
}

int drawNodeNumber(RandomGenerator& generator, int nodeCount) {
  if (nodeCount <= randomMax + 1) return randomInt(generator) % nodeCount;
  const long long high = randomInt(generator);
  const long long low = randomInt(generator);
  return static_cast<int>((high * (randomMax + 1) + low) % nodeCount);
}

void jumpRandom(RandomGenerator& generator, long long draws) {
  std::uint32_t multiplier = 214013u;
  std::uint32_t increment = 2531011u;
  if (draws < 0) {
    // x = a y + c undone: y = a^-1 x - a^-1 c. a is odd, so it has an inverse
    // modulo 2^32; each Newton step doubles the bits it gets right.
    std::uint32_t inverse = multiplier;
    for (int k = 0; k < 5; ++k) inverse *= 2u - multiplier * inverse;
    increment = 0u - inverse * increment;
    multiplier = inverse;
    draws = -draws;
  }
  // Square and compose: (a, c) applied twice is (a*a, a*c + c).
  std::uint32_t jumpMultiplier = 1u;
  std::uint32_t jumpIncrement = 0u;
  for (auto left = static_cast<unsigned long long>(draws); left != 0; left >>= 1) {
    if ((left & 1u) != 0) {
      jumpMultiplier = jumpMultiplier * multiplier;
      jumpIncrement = jumpIncrement * multiplier + increment;
    }
    increment = (multiplier + 1u) * increment;
    multiplier = multiplier * multiplier;
  }
  generator.state = jumpMultiplier * generator.state + jumpIncrement;
}
