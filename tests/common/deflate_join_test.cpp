// Raw deflate chunks made joinable: libdeflate deflates each chunk as a
// complete stream, joinableDeflate opens all but the last, and zlib must
// inflate their concatenation as one stream back to the input, to the
// last byte and no further.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/deflate_join.h"

namespace {

std::string deflated(const std::string &data, int level) {
  libdeflate_compressor *c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()) + deflateJoinSlack, '\0');
  const std::size_t size = libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  EXPECT_GT(size, 0u);
  out.resize(size);
  return out;
}

// The stream opened for a successor; empty when joinableDeflate refused it.
std::string joinable(std::string stream) {
  const std::size_t size = stream.size();
  stream.resize(size + deflateJoinSlack);
  const std::size_t n = joinableDeflate(reinterpret_cast<unsigned char *>(stream.data()), size, stream.size());
  stream.resize(n);
  return stream;
}

// zlib's inflate of a raw stream that must end exactly at its last byte;
// `ok` false when it does not end there or does not end at all.
std::string inflateWhole(const std::string &packed, bool &ok) {
  std::string out;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  char buffer[4096];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef *>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  ok = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

std::string noise(std::size_t bytes, std::uint32_t seed) {
  std::string s;
  for (std::size_t k = 0; k < bytes; ++k) {
    seed = seed * 1664525u + 1013904223u;
    s += static_cast<char>(seed >> 24);
  }
  return s;
}

std::string text(std::size_t bytes) {
  std::string s;
  for (int k = 0; s.size() < bytes; ++k) s += std::to_string(k % 977) + (k % 7 == 0 ? "\n" : "\t");
  s.resize(bytes);
  return s;
}

std::string doubles(std::size_t count) {  // slowly varying, full mantissas: the
                                          // droop map's voltages
  std::string s;
  std::uint32_t x = 99;
  for (std::size_t k = 0; k < count; ++k) {
    x = x * 1664525u + 1013904223u;
    const double v = 1.0 - 1e-3 * static_cast<double>(k) / 6000.0 - 1e-9 * (x >> 16);
    s.append(reinterpret_cast<const char *>(&v), sizeof v);
  }
  return s;
}

struct Case {
  const char *name;
  std::vector<std::string> chunks;
};

std::vector<Case> cases() {
  std::vector<std::string> small;  // one to 40 bytes: the stream's end falls on every bit of a byte
  for (std::size_t n = 1; n <= 40; ++n) small.push_back(text(n + 3).substr(3));
  // libdeflate stores incompressible input in stored blocks of at most
  // 65535 bytes: these chunks end exactly where a block ends, on a byte.
  return {{"small text chunks", small},
          {"an empty chunk first, between and last", {"", text(5000), "", "", doubles(700), ""}},
          {"only empty chunks", {"", "", ""}},
          {"incompressible, ending at stored-block boundaries", {noise(65535, 1), noise(2 * 65535, 2), noise(10, 3)}},
          {"incompressible between compressible", {text(100000), noise(70000, 4), doubles(20000), noise(1, 5)}},
          {"large chunks of doubles", {doubles(131072), doubles(131072), doubles(50000)}}};
}

// Every case at the levels the archive uses and libdeflate's slowest: the
// joined stream inflates to the chunks' concatenation. Both ways a stream
// can end (room for the stored header in its last byte or not) occur.
TEST(DeflateJoin, JoinedChunksInflateBackAsOneStream) {
  std::set<std::size_t> growths;
  for (const Case &c : cases()) {
    for (const int level : {1, 2, 4, 12}) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      std::string joined;
      std::string expected;
      for (std::size_t k = 0; k < c.chunks.size(); ++k) {
        const std::string stream = deflated(c.chunks[k], level);
        if (k + 1 == c.chunks.size()) {
          joined += stream;
        } else {
          const std::string open = joinable(stream);
          ASSERT_FALSE(open.empty()) << "chunk " << k;
          ASSERT_GE(open.size(), stream.size() + 4);
          growths.insert(open.size() - stream.size());
          joined += open;
        }
        expected += c.chunks[k];
      }
      bool ok = false;
      EXPECT_EQ(inflateWhole(joined, ok), expected);
      EXPECT_TRUE(ok) << "the joined stream ends at its last byte";
    }
  }
  // +4: the stored header fitted in the last byte; +5: it took a new one.
  EXPECT_EQ(growths, (std::set<std::size_t>{4, 5}));
}

// A joinable chunk alone is an open stream: zlib reads all of it and waits
// for more, which a following final chunk provides.
TEST(DeflateJoin, JoinableChunkAloneIsAnOpenStream) {
  const std::string data = doubles(3000);
  const std::string open = joinable(deflated(data, 1));
  bool ok = true;
  EXPECT_EQ(inflateWhole(open, ok), data);
  EXPECT_FALSE(ok) << "no final block";
  EXPECT_EQ(open.substr(open.size() - 4), std::string("\x00\x00\xFF\xFF", 4));
}

// What is not one complete raw deflate stream is refused, and so is a
// buffer without room for the stored block.
TEST(DeflateJoin, RefusesWhatIsNotAWholeStream) {
  const std::string whole = deflated(doubles(3000), 1);
  struct Bad {
    const char *what;
    std::string stream;
    std::size_t slack;
  };
  const std::vector<Bad> bad{{"cut short", whole.substr(0, whole.size() / 2), deflateJoinSlack},
                             {"empty", "", deflateJoinSlack},
                             {"an invalid block type", std::string("\x07\x00\x00", 3), deflateJoinSlack},
                             {"already joinable: no final block", joinable(whole), deflateJoinSlack},
                             {"no room after it", whole, deflateJoinSlack - 1}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    std::string buffer = b.stream + std::string(b.slack, '\0');
    EXPECT_EQ(joinableDeflate(reinterpret_cast<unsigned char *>(buffer.data()), b.stream.size(), buffer.size()), 0u);
  }
}

}  // namespace
