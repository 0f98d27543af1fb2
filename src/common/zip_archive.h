// A zip archive written member by member to a byte sink, as the container
// of a NumPy .npz: each member is deflated (zlib, raw deflate) when that
// makes it smaller by a worthwhile share, and stored otherwise; a member or
// an archive past 4 GiB takes the ZIP64 extensions. Every member carries
// the same fixed date (1980-01-01), so an archive's bytes depend on its
// content alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A piece of a member's bytes; a member is the concatenation of its pieces.
struct ByteSpan {
  const void* data = nullptr;
  std::size_t size = 0;
};

// How a member was written, for the central directory.
struct ZipEntry {
  std::string name;
  std::uint64_t offset = 0;  // of its local header
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
};

struct ZipWriter {
  std::function<void(const void*, std::size_t)> write;  // throws on failure
  int level = 1;                // zlib level of deflated members
  double worthwhileShare = 0.9; // deflate only when the sample shrinks below this share
  std::uint64_t zip64From = 0xFFFFFFFFu;  // sizes and offsets from here on take ZIP64 fields (lower only to test)
  std::uint64_t offset = 0;     // bytes written so far
  std::vector<ZipEntry> entries;
};

// A member made ready to write: its CRC, and its deflated bytes when
// deflating pays. Independent of the archive, so members can be packed on
// several threads at once and written in order after.
struct PackedZipMember {
  std::string name;
  std::vector<ByteSpan> pieces;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool deflated = false;
  std::string packed;
};

PackedZipMember packZipMember(const std::string& name, const std::vector<ByteSpan>& pieces, int level,
                              double worthwhileShare);

// Appends a packed member (its pieces must still be alive).
void writeZipMember(ZipWriter& zip, const PackedZipMember& member);

// Appends one member named `name` (ASCII) made of `pieces`.
void addZipMember(ZipWriter& zip, const std::string& name, const std::vector<ByteSpan>& pieces);

// Writes the central directory and the end records; the archive is then whole.
void finishZip(ZipWriter& zip);
