/*
 * Writes the probe-voltage table through a ChunkedText buffer, which starts with the header prefix
 * and is flushed whenever a chunk fills.
 */
#include "report/output_table.h"

#include "common/chunked_text.h"

std::string probeLabel(int i, int j) { return "V[" + std::to_string(i) + "][" + std::to_string(j) + "]"; }

int writeOutputTable(AtomicFile& out, const std::vector<std::int32_t>& probeI, const std::vector<std::int32_t>& probeJ,
                     const Array2D<double>& probeTrace, int totalSteps, double timeScale, int digits) {
  ChunkedText chunked{&out, "time(ps)\t"};
  std::string& text = chunked.text;
  for (std::size_t p = 0; p < probeI.size(); ++p) text += probeLabel(probeI[p], probeJ[p]) + '\t';
  text += '\n';
  for (int n = 0; n < totalSteps; ++n) {
    appendReal(text, static_cast<double>(n) * timeScale, digits);
    text += '\t';
    for (std::size_t p = 0; p < probeI.size(); ++p) {
      appendReal(text, probeTrace(static_cast<int>(p), n), digits);
      text += '\t';
    }
    text += '\n';
    // Checked after every row, so the buffer stays near one chunk whatever the step count.
    flushFullChunk(chunked);
  }
  finishChunkedText(chunked);
  // Always 1.
  return 1;
}
