// Fuzz target: any bytes as a pads file (--pads), read as a run reads one
// and checked for what the reader promises (fuzz/design_reading.h). Besides
// the sanitizers' findings it stops on anything but InputError escaping the
// reader and on an accepted file that a run could not use.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "design_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string trouble;
  try {
    trouble = readDesignAndCheck("fuzz.pads", std::string(reinterpret_cast<const char*>(data), size));
  } catch (const InputError&) {
    return 0;  // a clear refusal is the right answer to a bad file
  }
  if (!trouble.empty()) {
    std::fprintf(stderr, "pads_file_fuzz: accepted, but %s\n", trouble.c_str());
    std::abort();
  }
  return 0;
}
