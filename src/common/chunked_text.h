// Text built in memory and handed to an output file a chunk at a time, so
// that a file of gigabytes (a grid file, a long table, a droop map of a
// large mesh) never sits whole in memory.
#pragma once

#include <cstddef>
#include <string>

#include "common/atomic_file.h"

// Appended to through `text`; `out` null keeps the whole text in memory.
struct ChunkedText {
  AtomicFile* out = nullptr;
  std::string text;
  std::size_t chunkBytes = std::size_t{1} << 20;
};

// Hands the text built so far to the file once it has reached chunkBytes.
inline void flushFullChunk(ChunkedText& chunked) {
  if (chunked.out != nullptr && chunked.text.size() >= chunked.chunkBytes) {
    writeAtomicFile(*chunked.out, chunked.text);
    chunked.text.clear();
  }
}

// Hands whatever is left to the file.
inline void finishChunkedText(ChunkedText& chunked) {
  if (chunked.out == nullptr) return;
  writeAtomicFile(*chunked.out, chunked.text);
  chunked.text.clear();
}
