// NumPy's .npy format (version 1.0): a header that names the element type,
// the order and the shape, padded so that the data start on a 64-byte
// boundary, then the elements in C order, little-endian. An .npz is a zip
// archive of such members ("name.npy"), which numpy.load opens as a
// dictionary of arrays, no pickling involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The header of an array of `shape` (empty: a 0-d array) whose elements
// have NumPy type `descr` ("<f8", "<i8", "<U12"), C order.
std::string npyHeader(const std::string& descr, const std::vector<std::size_t>& shape);

// A 0-d unicode array holding `text` (ASCII): header and UTF-32 data.
std::string npyText(const std::string& text);
