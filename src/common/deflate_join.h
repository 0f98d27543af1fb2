// Raw deflate streams made to follow one another. A zip member is a single
// deflate stream, but it is deflated in chunks on several threads, each by
// a compressor that ends its stream with a block marked final. Such a
// chunk becomes one that the next chunk's blocks can follow (as zlib's
// sync flush leaves a stream): the final bit of its last block cleared and
// an empty stored block appended, which ends on a byte boundary. The
// chunks then concatenate into one valid stream; the last one is left as
// it is, final.
#pragma once

#include <cstddef>

// Bytes a joinable chunk may need beyond its stream: a byte for the stored
// block's header bits and its four length bytes.
constexpr std::size_t deflateJoinSlack = 5;

// Makes the complete raw deflate stream stream[0, size) joinable, in place;
// `capacity` (at least size + deflateJoinSlack) is the room there. Where
// the last block starts and where the stream ends are only known by
// decoding it, which zlib's inflate does block by block. Returns the new
// size, or 0 when the bytes are not one complete raw deflate stream.
std::size_t joinableDeflate(unsigned char* stream, std::size_t size, std::size_t capacity);
