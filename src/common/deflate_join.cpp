#include "common/deflate_join.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

std::size_t joinableDeflate(unsigned char* stream, std::size_t size, std::size_t capacity) {
  if (capacity < size + deflateJoinSlack) return 0;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return 0;
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  // The inflated bytes are not kept: inflate holds its own 32 KiB window.
  std::vector<unsigned char> scratch(std::size_t{1} << 16);
  constexpr std::size_t sliceBytes = std::size_t{1} << 30;  // zlib counts in unsigned int
  std::size_t fed = 0;
  // With Z_BLOCK inflate returns at each block's end (128 in data_type)
  // and tells, in data_type's low bits, the unused bits of the last byte it
  // took: that is the bit after the block, where the next header starts.
  // 64 in data_type: the block just ended was marked final.
  std::uint64_t lastHeader = 0;  // the last block's first bit
  std::uint64_t endBit = 0;      // the bit after the final block
  bool ended = false;
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.avail_in == 0 && fed < size) {
      const std::size_t n = std::min(sliceBytes, size - fed);
      z.next_in = stream + fed;
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    status = inflate(&z, Z_BLOCK);
    if (status == Z_OK && (z.data_type & 128) != 0) {
      const std::uint64_t bit =
          static_cast<std::uint64_t>(fed - z.avail_in) * 8 - static_cast<unsigned>(z.data_type & 7);
      if ((z.data_type & 64) != 0) {
        endBit = bit;
        ended = true;
      } else {
        lastHeader = bit;
      }
    }
  }
  if (status != Z_STREAM_END || !ended) return 0;
  stream[lastHeader / 8] &= static_cast<unsigned char>(~(1u << (lastHeader % 8)));
  std::size_t n = static_cast<std::size_t>((endBit + 7) / 8);
  const unsigned used = static_cast<unsigned>(endBit % 8);
  if (used != 0) stream[n - 1] &= static_cast<unsigned char>((1u << used) - 1);  // zero padding
  // The stored block's header is 3 zero bits (not final, type 0), then
  // padding to the byte; a new byte when the last one has no room for them.
  if (used == 0 || used + 3 > 8) stream[n++] = 0;
  const unsigned char emptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};  // length 0 and its complement
  std::memcpy(stream + n, emptyStored, sizeof emptyStored);
  return n + sizeof emptyStored;
}
