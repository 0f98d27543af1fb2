#include "common/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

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

// Raw deflate of the pieces into `out`; false when the result reaches
// `giveUpAt` bytes (storing is then no worse).
bool deflatePieces(const std::vector<ByteSpan>& pieces, int level, std::size_t giveUpAt, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib: deflateInit2 failed");
  std::size_t total = 0;
  for (const ByteSpan& piece : pieces) total += piece.size;
  out.resize(std::min<std::size_t>(giveUpAt, deflateBound(&z, static_cast<uLong>(std::min(total, sliceBytes))) + 64));
  std::size_t produced = 0;
  // One deflate call with room made first; false when the output may not grow.
  auto step = [&](int flush) -> int {
    if (produced == out.size()) {
      if (out.size() >= giveUpAt) return Z_BUF_ERROR;
      out.resize(std::min(giveUpAt, out.size() * 2 + 65536));
    }
    const std::size_t room = std::min(sliceBytes, out.size() - produced);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(room);
    const int status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
    produced += room - z.avail_out;
    return status;
  };
  bool fits = true;
  for (std::size_t k = 0; k < pieces.size() && fits; ++k) {
    const auto* bytes = static_cast<const Bytef*>(pieces[k].data);
    for (std::size_t done = 0; done < pieces[k].size && fits;) {
      const std::size_t n = std::min(sliceBytes, pieces[k].size - done);
      z.next_in = const_cast<Bytef*>(bytes + done);
      z.avail_in = static_cast<uInt>(n);
      while (fits && z.avail_in > 0)
        if (step(Z_NO_FLUSH) == Z_BUF_ERROR && produced == out.size() && out.size() >= giveUpAt) fits = false;
      done += n;
    }
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  while (fits) {
    const int status = step(Z_FINISH);
    if (status == Z_STREAM_END) break;
    if (produced == out.size() && out.size() >= giveUpAt) fits = false;
  }
  deflateEnd(&z);
  if (!fits) return false;
  out.resize(produced);
  return true;
}

// Whether deflating pays: the first 256 KiB are tried, and a member whose
// sample shrinks by less than a worthwhile share is stored. Arrays of
// doubles with full mantissas (voltages) barely shrink and deflate slowly;
// sample times and flat regions shrink many times over.
bool deflatePays(const std::vector<ByteSpan>& pieces, int level, double share) {
  constexpr std::size_t sampleBytes = std::size_t{256} << 10;
  std::vector<ByteSpan> sample;
  std::size_t taken = 0;
  for (const ByteSpan& piece : pieces) {
    if (taken == sampleBytes) break;
    const std::size_t n = std::min(piece.size, sampleBytes - taken);
    sample.push_back({piece.data, n});
    taken += n;
  }
  if (taken < 64) return false;
  std::string out;
  return deflatePieces(sample, level, static_cast<std::size_t>(share * static_cast<double>(taken)), out);
}

}  // namespace

PackedZipMember packZipMember(const std::string& name, const std::vector<ByteSpan>& pieces, int level,
                              double worthwhileShare) {
  PackedZipMember m;
  m.name = name;
  m.pieces = pieces;
  for (const ByteSpan& piece : pieces) m.size += piece.size;
  m.crc = crcOf(pieces);
  m.deflated = deflatePays(pieces, level, worthwhileShare) &&
               deflatePieces(pieces, level, static_cast<std::size_t>(m.size), m.packed);
  if (!m.deflated) m.packed.clear();
  return m;
}

void addZipMember(ZipWriter& zip, const std::string& name, const std::vector<ByteSpan>& pieces) {
  writeZipMember(zip, packZipMember(name, pieces, zip.level, zip.worthwhileShare));
}

void writeZipMember(ZipWriter& zip, const PackedZipMember& m) {
  ZipEntry entry;
  entry.name = m.name;
  entry.offset = zip.offset;
  entry.size = m.size;
  entry.crc = m.crc;
  entry.method = m.deflated ? 8 : 0;
  entry.compressedSize = m.deflated ? m.packed.size() : m.size;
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
    zip.write(m.packed.data(), m.packed.size());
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
