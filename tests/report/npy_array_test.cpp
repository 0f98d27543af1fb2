// The .npy header: magic, version, length, the dictionary numpy parses, and
// the 64-byte alignment of the data for every rank of shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/npy_array.h"

namespace {

// Each case builds a header and checks it from the outside in. The first 8 bytes are the magic and
// version. Bytes 8 and 9 hold the dictionary's length, and adding the 10 bytes before it gives the
// whole header. The total is a multiple of 64, so the array data that follows starts aligned.
// After the dictionary come only spaces and one closing newline.
TEST(NpyArray, HeaderNamesTypeAndShapeAndAlignsTheData) {
  const struct {
    std::string descr;
    std::vector<std::size_t> shape;
    std::string dictionary;
  } cases[] = {
      {"<f8", {}, "{'descr': '<f8', 'fortran_order': False, 'shape': (), }"},
      {"<f8", {7}, "{'descr': '<f8', 'fortran_order': False, 'shape': (7,), }"},
      {"<i8", {0, 2}, "{'descr': '<i8', 'fortran_order': False, 'shape': (0, 2), }"},
      {"<f8", {1000, 1000, 3}, "{'descr': '<f8', 'fortran_order': False, 'shape': (1000, 1000, 3), }"},
  };
  for (const auto& c : cases) {
    const std::string h = npyHeader(c.descr, c.shape);
    SCOPED_TRACE(c.dictionary);
    EXPECT_EQ(h.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    EXPECT_EQ(h.size() % 64, 0u);
    // The length is read little-endian: the low byte first, then the high byte shifted up 8 bits.
    const std::size_t length = static_cast<unsigned char>(h[8]) | static_cast<unsigned char>(h[9]) << 8;
    EXPECT_EQ(length + 10, h.size());
    EXPECT_EQ(h.substr(10, c.dictionary.size()), c.dictionary);
    EXPECT_EQ(h.back(), '\n');
    EXPECT_EQ(h.find_first_not_of(' ', 10 + c.dictionary.size()), h.size() - 1) << "spaces pad to the newline";
  }
}

TEST(NpyArray, TextIsAZeroDimensionalUnicodeArray) {
  const std::string t = npyText("{\"a\":1}");
  const std::string h = npyHeader("<U7", {});
  ASSERT_EQ(t.substr(0, h.size()), h);
  // A "<U7" array stores seven characters of four little-endian bytes each. So the 7-character
  // text becomes 28 bytes: each ASCII character followed by three zero bytes.
  EXPECT_EQ(t.substr(h.size()), std::string("{\0\0\0\"\0\0\0a\0\0\0\"\0\0\0:\0\0\0" "1\0\0\0}\0\0\0", 28));
}

}  // namespace
