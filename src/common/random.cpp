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
