// Fuzz target: any bytes as a grid file, read as a run reads one.
//
// Besides the sanitizers' own findings (out-of-bounds access, undefined
// arithmetic, leaks), it stops on two faults of its own:
//  - anything but InputError escaping the reader (a bad_alloc, say, means a
//    header got past the memory check and then asked for more than there is);
//  - the reading holding more memory at its peak than estimateStateBytes told
//    the memory check, which would let a run start that cannot fit.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "grid_reading.h"

namespace {

// The bytes glibc's malloc, which a run uses, takes for a request of n: a
// header word, rounded up to 16, never less than 32.
size_t blockBytes(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// Counted only on the thread that reads, only while it reads.
thread_local bool metering = false;
thread_local long long liveBytes = 0;
thread_local long long peakBytes = 0;

void onMalloc(const volatile void*, size_t size) {
  if (!metering) return;
  liveBytes += static_cast<long long>(blockBytes(size));
  peakBytes = std::max(peakBytes, liveBytes);
}

void onFree(const volatile void* pointer) {
  if (!metering) return;
  liveBytes -= static_cast<long long>(blockBytes(__sanitizer_get_allocated_size(const_cast<const void*>(pointer))));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  GridReading reading;
  liveBytes = 0;
  peakBytes = 0;
  metering = true;
  try {
    readGridLikeARun(reading, "fuzz.grid", reinterpret_cast<const char*>(data), size, fuzzMemoryBudget, 1);
  } catch (const InputError&) {
    // A clear refusal is the right answer to a bad file.
  }
  metering = false;
  if (reading.reached >= GridReading::allocated && static_cast<double>(peakBytes) > reading.estimatedBytes) {
    std::fprintf(stderr, "grid_file_fuzz: %d x %d mesh, %d probes, %d steps, dt %g: the reading held %lld bytes, "
                 "the memory check was told %.0f\n", reading.header.nx, reading.header.ny,
                 reading.header.probeCount, reading.schedule.totalSteps, reading.header.dt, peakBytes,
                 reading.estimatedBytes);
    std::abort();
  }
  return 0;
}
