#include "common/zip_archive.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/deflate_join.h"

namespace {

// Little-endian fields, as the zip format has them.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

// 1980-01-01 00:00:00 in MS-DOS form: the earliest date the format holds.
constexpr std::uint16_t dosTime = 0;
constexpr std::uint16_t dosDate = (0 << 9) | (1 << 5) | 1;

// zlib counts in unsigned int: large pieces go in slices.
constexpr std::size_t sliceBytes = std::size_t{1} << 30;

// The bytes [from, to) of a member made of `pieces`.
std::vector<ByteSpan> slicePieces(const std::vector<ByteSpan>& pieces, std::uint64_t from, std::uint64_t to) {
  std::vector<ByteSpan> slice;
  std::uint64_t start = 0;
  for (const ByteSpan& piece : pieces) {
    const std::uint64_t end = start + piece.size;
    const std::uint64_t a = std::max(from, start);
    const std::uint64_t b = std::min(to, end);
    if (a < b) slice.push_back({static_cast<const char*>(piece.data) + (a - start), static_cast<std::size_t>(b - a)});
    start = end;
  }
  return slice;
}

std::uint32_t crcOf(const std::vector<ByteSpan>& pieces) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const ByteSpan& piece : pieces) {
    const auto* bytes = static_cast<const Bytef*>(piece.data);
    for (std::size_t done = 0; done < piece.size;) {
      const std::size_t n = std::min(sliceBytes, piece.size - done);
      crc = crc32(crc, bytes + done, static_cast<uInt>(n));
      done += n;
    }
  }
  return static_cast<std::uint32_t>(crc);
}

// zlib's raw deflate of the pieces, after `dictionary` (the input just before
// them). `last`: the stream ends here; otherwise it is left open on a byte
// boundary, ready for the next chunk's blocks.
std::string zlibDeflateChunk(const std::vector<ByteSpan>& pieces, int level, int memoryLevel,
                             const std::string& dictionary, bool last) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, memoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib: deflateInit2 failed");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  if (!dictionary.empty() &&
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size())) !=
          Z_OK)
    throw std::runtime_error("zlib: deflateSetDictionary failed");
  std::size_t total = 0;
  for (const ByteSpan& piece : pieces) total += piece.size;
  std::string out(deflateBound(&z, static_cast<uLong>(std::min(total, sliceBytes))) + 64, '\0');
  std::size_t produced = 0;
  auto step = [&](int flush) -> int {
    if (out.size() - produced < 64) out.resize(out.size() * 2);
    const std::size_t room = std::min(sliceBytes, out.size() - produced);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    const int status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
    produced += room - z.avail_out;
    return status;
  };
  for (const ByteSpan& piece : pieces) {
    const auto* bytes = static_cast<const Bytef*>(piece.data);
    for (std::size_t done = 0; done < piece.size;) {
      const std::size_t n = std::min(sliceBytes, piece.size - done);
      z.next_in = const_cast<Bytef*>(bytes + done);
      z.avail_in = static_cast<uInt>(n);
      while (z.avail_in > 0) step(Z_NO_FLUSH);
      done += n;
    }
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  if (last) {
    while (step(Z_FINISH) != Z_STREAM_END) {
    }
  } else {
    // A sync flush is done once deflate leaves output room unused.
    do step(Z_SYNC_FLUSH);
    while (z.avail_out == 0);
  }
  out.resize(produced);
  return out;
}

// A libdeflate compressor per level on each thread, made on first use and
// kept for the thread's later chunks (it holds its hash tables).
libdeflate_compressor* libdeflateCompressor(int level) {
  struct Compressors {
    std::array<libdeflate_compressor*, 13> byLevel{};
    ~Compressors() {
      for (libdeflate_compressor* c : byLevel) libdeflate_free_compressor(c);
    }
  };
  thread_local Compressors compressors;
  if (level < 1 || level >= static_cast<int>(compressors.byLevel.size()))
    throw std::runtime_error("libdeflate: no level " + std::to_string(level));
  libdeflate_compressor*& c = compressors.byLevel[static_cast<std::size_t>(level)];
  if (c == nullptr) c = libdeflate_alloc_compressor(level);
  if (c == nullptr) throw std::runtime_error("libdeflate: cannot allocate a compressor");
  return c;
}

// Raw deflate of the pieces with libdeflate, a complete stream; unless
// `last`, made joinable so that the next chunk's stream can follow.
std::string libdeflateChunk(const std::vector<ByteSpan>& pieces, int level, bool last) {
  // libdeflate takes its input in one piece: a chunk across pieces (the
  // .npy header and the start of its array) is gathered first.
  std::string gathered;
  const void* input = nullptr;
  std::size_t size = 0;
  if (pieces.size() == 1) {
    input = pieces.front().data;
    size = pieces.front().size;
  } else {
    for (const ByteSpan& piece : pieces) gathered.append(static_cast<const char*>(piece.data), piece.size);
    input = gathered.data();
    size = gathered.size();
  }
  libdeflate_compressor* c = libdeflateCompressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, size) + deflateJoinSlack, '\0');
  std::size_t produced = libdeflate_deflate_compress(c, input, size, out.data(), out.size());
  if (produced == 0) throw std::runtime_error("libdeflate: deflate failed");
  if (!last) {
    produced = joinableDeflate(reinterpret_cast<unsigned char*>(out.data()), produced, out.size());
    if (produced == 0) throw std::runtime_error("libdeflate: a deflated chunk does not read back as one stream");
  }
  out.resize(produced);
  return out;
}

// A chunk deflated as the member's settings say. `dictionary`: the input
// just before it (only zlib uses it).
std::string deflateChunk(const std::vector<ByteSpan>& pieces, Deflater deflater, int level, int memoryLevel,
                         const std::string& dictionary, bool last) {
  if (deflater == Deflater::zlib) return zlibDeflateChunk(pieces, level, memoryLevel, dictionary, last);
  return libdeflateChunk(pieces, level, last);
}

// How deflating pays, from the first 256 KiB: nothing when the sample
// shrinks by less than a worthwhile share (arrays of doubles with full
// mantissas barely shrink: the voltages), the compressible level when it
// shrinks many times over (sample times, flat regions), where zlib's extra
// effort halved the size for little time. 0: store.
int deflateLevelFor(const std::vector<ByteSpan>& pieces, const DeflateSettings& settings) {
  constexpr std::size_t sampleBytes = std::size_t{256} << 10;
  const std::vector<ByteSpan> sample = slicePieces(pieces, 0, sampleBytes);
  std::size_t taken = 0;
  for (const ByteSpan& piece : sample) taken += piece.size;
  if (taken < 64) return 0;
  const std::size_t packed =
      deflateChunk(sample, settings.deflater, settings.level, settings.memoryLevel, {}, true).size();
  const double ratio = static_cast<double>(packed) / static_cast<double>(taken);
  if (!(ratio < settings.worthwhileShare)) return 0;
  return ratio < settings.compressibleShare ? std::max(settings.level, settings.compressibleLevel) : settings.level;
}

}  // namespace

PackedZipMember planZipMember(const std::string& name, const std::vector<ByteSpan>& pieces,
                              const DeflateSettings& settings) {
  PackedZipMember m;
  m.name = name;
  m.pieces = pieces;
  for (const ByteSpan& piece : pieces) m.size += piece.size;
  m.chunkBytes = std::max<std::size_t>(settings.chunkBytes, 1);
  m.deflater = settings.deflater;
  m.memoryLevel = settings.memoryLevel;
  m.level = deflateLevelFor(pieces, settings);
  m.deflated = m.level > 0;
  const std::size_t count = zipChunkCount(m);
  m.chunks.resize(m.deflated ? count : 0);
  m.chunkCrcs.resize(count);
  return m;
}

std::size_t zipChunkCount(const PackedZipMember& m) {
  return std::max<std::size_t>(1, static_cast<std::size_t>((m.size + m.chunkBytes - 1) / m.chunkBytes));
}

void packZipChunk(PackedZipMember& m, std::size_t k) {
  const std::uint64_t from = static_cast<std::uint64_t>(k) * m.chunkBytes;
  const std::uint64_t to = std::min<std::uint64_t>(m.size, from + m.chunkBytes);
  const std::vector<ByteSpan> slice = slicePieces(m.pieces, from, to);
  m.chunkCrcs[k] = crcOf(slice);
  if (!m.deflated) return;
  std::string dictionary;
  if (m.deflater == Deflater::zlib) {
    constexpr std::uint64_t window = 32768;  // deflate's reach back
    for (const ByteSpan& piece : slicePieces(m.pieces, from - std::min(from, window), from))
      dictionary.append(static_cast<const char*>(piece.data), piece.size);
  }
  m.chunks[k] = deflateChunk(slice, m.deflater, m.level, m.memoryLevel, dictionary, k + 1 == m.chunks.size());
}

void finishZipMember(PackedZipMember& m) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::size_t count = m.chunkCrcs.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t from = static_cast<std::uint64_t>(k) * m.chunkBytes;
    const std::uint64_t length = std::min<std::uint64_t>(m.size, from + m.chunkBytes) - std::min(m.size, from);
    crc = crc32_combine(crc, m.chunkCrcs[k], static_cast<z_off_t>(length));
  }
  m.crc = static_cast<std::uint32_t>(crc);
  m.packedSize = 0;
  for (const std::string& chunk : m.chunks) m.packedSize += chunk.size();
  if (m.deflated && m.packedSize >= m.size) {
    m.deflated = false;
    m.chunks.clear();
  }
  if (!m.deflated) m.packedSize = m.size;
}

PackedZipMember packZipMember(const std::string& name, const std::vector<ByteSpan>& pieces,
                              const DeflateSettings& settings) {
  PackedZipMember m = planZipMember(name, pieces, settings);
  for (std::size_t k = 0; k < zipChunkCount(m); ++k) packZipChunk(m, k);
  finishZipMember(m);
  return m;
}

void addZipMember(ZipWriter& zip, const std::string& name, const std::vector<ByteSpan>& pieces) {
  writeZipMember(zip, packZipMember(name, pieces, zip.deflate));
}

void writeZipMember(ZipWriter& zip, const PackedZipMember& m) {
  ZipEntry entry;
  entry.name = m.name;
  entry.offset = zip.offset;
  entry.size = m.size;
  entry.crc = m.crc;
  entry.method = m.deflated ? 8 : 0;
  entry.compressedSize = m.deflated ? m.packedSize : m.size;
  const std::string& name = m.name;
  // A local header's sizes past 4 GiB go in its ZIP64 field; readers take
  // them from the central directory, which has them too.
  const bool large = entry.size >= zip.zip64From || entry.compressedSize >= zip.zip64From;
  std::string header;
  put32(header, 0x04034b50);
  put16(header, large ? 45 : 20);
  put16(header, 0);  // flags
  put16(header, entry.method);
  put16(header, dosTime);
  put16(header, dosDate);
  put32(header, entry.crc);
  put32(header, large ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.compressedSize));
  put32(header, large ? 0xFFFFFFFFu : static_cast<std::uint32_t>(entry.size));
  put16(header, static_cast<std::uint32_t>(name.size()));
  put16(header, large ? 20 : 0);
  header += name;
  if (large) {
    put16(header, 0x0001);
    put16(header, 16);
    put64(header, entry.size);
    put64(header, entry.compressedSize);
  }
  zip.write(header.data(), header.size());
  if (m.deflated) {
    for (const std::string& chunk : m.chunks) zip.write(chunk.data(), chunk.size());
  } else {
    for (const ByteSpan& piece : m.pieces) zip.write(piece.data, piece.size);
  }
  zip.offset += header.size() + entry.compressedSize;
  zip.entries.push_back(std::move(entry));
}

void finishZip(ZipWriter& zip) {
  const std::uint64_t directoryStart = zip.offset;
  std::string directory;
  for (const ZipEntry& e : zip.entries) {
    const bool bigSize = e.size >= zip.zip64From || e.compressedSize >= zip.zip64From;
    const bool bigOffset = e.offset >= zip.zip64From;
    std::string extra;
    if (bigSize) {
      put64(extra, e.size);
      put64(extra, e.compressedSize);
    }
    if (bigOffset) put64(extra, e.offset);
    put32(directory, 0x02014b50);
    put16(directory, (3 << 8) | 45);  // made by: Unix, version 4.5
    put16(directory, (bigSize || bigOffset) ? 45 : 20);
    put16(directory, 0);
    put16(directory, e.method);
    put16(directory, dosTime);
    put16(directory, dosDate);
    put32(directory, e.crc);
    put32(directory, bigSize ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.compressedSize));
    put32(directory, bigSize ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.size));
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, extra.empty() ? 0 : static_cast<std::uint32_t>(extra.size() + 4));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0100644u << 16);  // a regular file, rw-r--r--
    put32(directory, bigOffset ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.offset));
    directory += e.name;
    if (!extra.empty()) {
      put16(directory, 0x0001);
      put16(directory, static_cast<std::uint32_t>(extra.size()));
      directory += extra;
    }
  }
  const std::uint64_t directoryEnd = directoryStart + directory.size();
  const std::uint64_t count = zip.entries.size();
  const bool zip64 = count >= 0xFFFF || directoryStart >= zip.zip64From || directory.size() >= zip.zip64From;
  if (zip64) {
    put32(directory, 0x06064b50);  // ZIP64 end of central directory record
    put64(directory, 44);
    put16(directory, (3 << 8) | 45);
    put16(directory, 45);
    put32(directory, 0);
    put32(directory, 0);
    put64(directory, count);
    put64(directory, count);
    put64(directory, directoryEnd - directoryStart);
    put64(directory, directoryStart);
    put32(directory, 0x07064b50);  // its locator
    put32(directory, 0);
    put64(directory, directoryEnd);
    put32(directory, 1);
  }
  put32(directory, 0x06054b50);
  put16(directory, 0);
  put16(directory, 0);
  put16(directory, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(directory, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(directory, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directoryEnd - directoryStart));
  put32(directory, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(directoryStart));
  put16(directory, 0);
  zip.write(directory.data(), directory.size());
  zip.offset += directory.size();
}
