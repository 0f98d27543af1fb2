// The zip container of .npz files, read back field by field: local headers,
// central directory, end records, CRCs, and the deflated data inflated again;
// and the ZIP64 fields, forced on small members.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/zip_archive.h"

namespace {

std::uint64_t field(const std::string& z, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int k = bytes - 1; k >= 0; --k) value = value << 8 | static_cast<unsigned char>(z.at(at + k));
  return value;
}

std::string inflateRaw(const std::string& packed, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_out, 0u);
  inflateEnd(&z);
  return out;
}

struct Member {
  std::string name;
  std::string data;
};

// A sample of each kind: repetitive (deflated), pseudo-random (stored), empty.
std::vector<Member> members() {
  std::string repetitive;
  for (int k = 0; k < 50000; ++k) repetitive += "0.125\t";
  std::string noise;
  std::uint32_t x = 12345;
  for (int k = 0; k < 40000; ++k) {
    x = x * 1664525u + 1013904223u;
    noise += static_cast<char>(x >> 24);
  }
  return {{"repetitive.npy", repetitive}, {"noise.npy", noise}, {"empty.npy", ""}};
}

std::string archive(std::uint64_t zip64From) {
  std::string z;
  ZipWriter zip;
  zip.zip64From = zip64From;
  zip.write = [&z](const void* data, std::size_t size) { z.append(static_cast<const char*>(data), size); };
  for (const Member& m : members()) {
    // In two pieces, as a header and its array are given.
    const std::size_t half = m.data.size() / 2;
    addZipMember(zip, m.name, {{m.data.data(), half}, {m.data.data() + half, m.data.size() - half}});
  }
  finishZip(zip);
  EXPECT_EQ(zip.offset, z.size());
  return z;
}

TEST(ZipArchive, MembersReadBackFromTheCentralDirectoryWithAndWithoutZip64) {
  for (const std::uint64_t zip64From : {std::uint64_t{0xFFFFFFFFu}, std::uint64_t{0}}) {
    SCOPED_TRACE(zip64From);
    const bool zip64 = zip64From == 0;
    const std::string z = archive(zip64From);
    // The end record, and before it the ZIP64 record and locator when forced.
    const std::size_t end = z.size() - 22;
    ASSERT_EQ(field(z, end, 4), 0x06054b50u);
    std::uint64_t count = field(z, end + 10, 2);
    std::uint64_t directory = field(z, end + 16, 4);
    if (zip64) {
      ASSERT_EQ(field(z, end - 20, 4), 0x07064b50u);
      const std::size_t record = field(z, end - 20 + 8, 8);
      ASSERT_EQ(field(z, record, 4), 0x06064b50u);
      EXPECT_EQ(count, 0xFFFFu);
      count = field(z, record + 32, 8);
      directory = field(z, record + 48, 8);
    }
    ASSERT_EQ(count, 3u);
    std::size_t at = directory;
    const std::vector<Member> expected = members();
    for (const Member& m : expected) {
      ASSERT_EQ(field(z, at, 4), 0x02014b50u);
      const std::uint64_t method = field(z, at + 10, 2);
      const std::uint32_t crc = static_cast<std::uint32_t>(field(z, at + 16, 4));
      std::uint64_t packedSize = field(z, at + 20, 4);
      std::uint64_t size = field(z, at + 24, 4);
      const std::size_t nameLength = field(z, at + 28, 2);
      const std::size_t extraLength = field(z, at + 30, 2);
      std::uint64_t offset = field(z, at + 42, 4);
      EXPECT_EQ(z.substr(at + 46, nameLength), m.name);
      if (zip64) {
        const std::size_t extra = at + 46 + nameLength;
        ASSERT_EQ(field(z, extra, 2), 1u);
        EXPECT_EQ(packedSize, 0xFFFFFFFFu);
        size = field(z, extra + 4, 8);
        packedSize = field(z, extra + 12, 8);
        offset = field(z, extra + 20, 8);
      }
      EXPECT_EQ(size, m.data.size());
      EXPECT_EQ(crc, crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
      // The local header names the member too; its data follow its extra field.
      ASSERT_EQ(field(z, offset, 4), 0x04034b50u);
      EXPECT_EQ(field(z, offset + 8, 2), method);
      const std::size_t dataAt = offset + 30 + field(z, offset + 26, 2) + field(z, offset + 28, 2);
      const std::string packed = z.substr(dataAt, packedSize);
      if (m.name == "repetitive.npy") {
        EXPECT_EQ(method, 8u) << "a repetitive member is deflated";
      } else {
        EXPECT_EQ(method, 0u) << "noise and empty members are stored";
      }
      EXPECT_EQ(method == 8 ? inflateRaw(packed, size) : packed, m.data);
      at += 46 + nameLength + extraLength + field(z, at + 32, 2);
    }
    EXPECT_EQ(at, zip64 ? z.size() - 22 - 20 - 56 : z.size() - 22);
  }
}

}  // namespace

namespace {

// A member cut into many small chunks, some chunk boundaries inside a piece
// and one piece boundary inside a chunk: the chunks, packed in any order,
// join into one deflate stream that inflates to the member, with its CRC;
// and the bytes do not depend on the order the chunks were packed in.
TEST(ZipArchive, ChunkedMemberIsOneStreamWhateverTheOrderOfPacking) {
  std::string data;
  std::uint32_t x = 777;
  for (int k = 0; k < 6000; ++k) {  // slowly varying doubles: deflated, with matches across chunk cuts
    x = x * 1664525u + 1013904223u;
    const double v = 1.0 - 1e-3 * k / 6000.0 - 1e-9 * (x >> 16);
    data.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  const std::vector<ByteSpan> pieces{{data.data(), 1234}, {data.data() + 1234, data.size() - 1234}};
  for (const Deflater deflater : {Deflater::libdeflate, Deflater::zlib}) {
    for (const std::size_t chunkBytes : {std::size_t{1000}, std::size_t{4096}, data.size() - 1, data.size() * 2}) {
      SCOPED_TRACE(std::to_string(chunkBytes) + (deflater == Deflater::zlib ? " bytes, zlib" : " bytes, libdeflate"));
      DeflateSettings settings;
      settings.deflater = deflater;
      settings.chunkBytes = chunkBytes;
      const PackedZipMember forward = packZipMember("a.npy", pieces, settings);
      PackedZipMember backward = planZipMember("a.npy", pieces, settings);
      for (std::size_t k = zipChunkCount(backward); k-- > 0;) packZipChunk(backward, k);
      finishZipMember(backward);
      ASSERT_TRUE(forward.deflated);
      EXPECT_EQ(zipChunkCount(forward), (data.size() + chunkBytes - 1) / chunkBytes);
      EXPECT_EQ(forward.crc, crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
      std::string packed;
      for (const std::string& chunk : forward.chunks) packed += chunk;
      EXPECT_EQ(packed.size(), forward.packedSize);
      EXPECT_EQ(inflateRaw(packed, data.size()), data);
      EXPECT_EQ(backward.chunks, forward.chunks);
      EXPECT_EQ(backward.crc, forward.crc);
    }
  }
}

}  // namespace
