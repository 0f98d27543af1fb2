// A zip archive written member by member to a byte sink, as the container
// of a NumPy .npz: each member is deflated (raw deflate) when that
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

// Which compressor deflates the chunks. libdeflate is about twice as fast
// as zlib at level 1 for a few percent more bytes; zlib is the former
// writer's, kept for the benchmark to compare against.
enum class Deflater { libdeflate, zlib };

// How members are deflated. The defaults are the measured best of size and
// speed on a run's arrays (bench/npz_bench.cpp, docs/scenarios-and-npz.md).
struct DeflateSettings {
  Deflater deflater = Deflater::libdeflate;
  int level = 1;                   // level of members that shrink little (full-mantissa doubles)
  double worthwhileShare = 0.9;    // deflate only when the sample shrinks below this share
  double compressibleShare = 0.25; // a sample shrinking below this share ...
  int compressibleLevel = 1;       // ... takes at least this level (sample times, flat regions);
                                   // with libdeflate a higher one costs more time than its bytes save
  int memoryLevel = 9;             // zlib's memLevel (zlib only): larger hash table and blocks
  std::size_t chunkBytes = std::size_t{1} << 20;  // a member is deflated in pieces of this many bytes
};

struct ZipWriter {
  std::function<void(const void*, std::size_t)> write;  // throws on failure
  DeflateSettings deflate;
  std::uint64_t zip64From = 0xFFFFFFFFu;  // sizes and offsets from here on take ZIP64 fields (lower only to test)
  std::uint64_t offset = 0;     // bytes written so far
  std::vector<ZipEntry> entries;
};

// A member made ready to write: its CRC, and its deflated bytes when
// deflating pays. Independent of the archive, so members can be packed on
// several threads at once and written in order after.
//
// A deflated member is one raw deflate stream cut into chunks of a fixed
// size: each chunk is deflated on its own and all but the last end on a
// byte boundary with an empty stored block (common/deflate_join.h); their
// concatenation is then a single valid stream. (zlib's chunks are primed
// with the 32 KiB of input before them, so matches reach back across the
// cut; libdeflate takes no such dictionary, and a 1 MiB chunk loses little
// by starting afresh.) The chunks can be deflated on any threads in
// any order and the bytes stay the same, since the cuts depend only on the
// member's size.
struct PackedZipMember {
  std::string name;
  std::vector<ByteSpan> pieces;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool deflated = false;
  Deflater deflater = Deflater::libdeflate;
  int level = 1;                      // level of its chunks
  int memoryLevel = 9;
  std::size_t chunkBytes = 0;
  std::vector<std::string> chunks;    // deflated chunks, in order
  std::vector<std::uint32_t> chunkCrcs;
  std::uint64_t packedSize = 0;       // of the chunks together, once finished
};

// Decides how a member is packed (stored, or deflated and at what level,
// from a sample of its start) and makes room for its chunks; nothing is
// deflated yet.
PackedZipMember planZipMember(const std::string& name, const std::vector<ByteSpan>& pieces,
                              const DeflateSettings& settings);

// Chunks of a planned member (at least one, also for an empty member).
std::size_t zipChunkCount(const PackedZipMember& member);

// Deflates chunk `k` and takes its CRC. Different chunks of one member may
// be packed on different threads at the same time.
void packZipChunk(PackedZipMember& member, std::size_t k);

// Joins the chunks' CRCs; a member whose deflated chunks came out no
// smaller than its bytes is stored after all.
void finishZipMember(PackedZipMember& member);

// planZipMember, every chunk, finishZipMember.
PackedZipMember packZipMember(const std::string& name, const std::vector<ByteSpan>& pieces,
                              const DeflateSettings& settings);

// Appends a packed member (its pieces must still be alive).
void writeZipMember(ZipWriter& zip, const PackedZipMember& member);

// Appends one member named `name` (ASCII) made of `pieces`.
void addZipMember(ZipWriter& zip, const std::string& name, const std::vector<ByteSpan>& pieces);

// Writes the central directory and the end records; the archive is then whole.
void finishZip(ZipWriter& zip);
